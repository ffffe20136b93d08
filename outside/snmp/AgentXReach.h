#pragma once

// Why an AgentX master cannot be reached: net-snmp's own warning leaves the reason empty.

#include <cstdint>
#include <string>

namespace snmphost
{

// Connects to the address the way the host dials it (tcp:HOST:PORT, HOST:PORT, tcp6:[HOST]:PORT, unix:PATH or an
// absolute PATH) and closes again; the reason it failed ("Connection refused", "No such file or directory", "no
// answer within 1000 ms", "cannot resolve the host"), empty when it connected.
std::string AgentXUnreachableReason(const std::string& address, uint32_t timeoutMs);

}  // namespace snmphost
