/*
 * Turns one --fault value into the simulator's fault records, and holds the help text that
 * describes its forms. The value is split at colons. "full:<sessions>" gives one Busy fault on the
 * welcome. Every other form gives a fault on ".CLP" files, and a leading "retr:" moves it from
 * uploads to downloads. An upload fault comes back twice, once for STOR and once for APPE. Bad
 * values write their reason into *pError and return nullopt.
 */
#include "outside/rix/RixSimFaultOption.h"

#include <cstdint>
#include <limits>

namespace rixsim
{

const char kRixSimFaultUsage[] =
    "  --fault       what the next STOR and the next APPE of a clip (.CLP) each meet, an empty upload\n"
    "                as much as any, or the next RETR of one, or new sessions; may be repeated:\n"
    "                  refuse:<code>:<bytes>  the clip keeps <bytes>, the data connection closes and\n"
    "                                         the reply is <code> (452, 426 or 550) with its text\n"
    "                  reset:<bytes>          the data connection is reset (RST) after <bytes>; 426\n"
    "                                         follows\n"
    "                  close-control:<bytes>  the control connection closes after <bytes>\n"
    "                  stall:<bytes>:<ms>     after <bytes> the whole server answers nothing for <ms>\n"
    "                                         milliseconds (control, data, new connections)\n"
    "                  hold-end:<ms>          the end reply (226) is held for <ms> milliseconds, or\n"
    "                                         until ABOR\n"
    "                <bytes> may be \"end\": the fault meets the upload's end, as it meets the end of an\n"
    "                upload that ends before <bytes>.\n"
    "                retr:<fault>           any of the forms above, met by the next RETR of a clip\n"
    "                                         instead: <bytes> count what the server has sent, and\n"
    "                                         \"end\" is after the last byte, before the end reply\n"
    "                full:<sessions>        the next <sessions> connections are answered\n"
    "                                         \"421 The server is full\" in place of the welcome,\n"
    "                                         and closed\n";

namespace
{
std::optional<uint64_t> Number(const std::string& sz, bool bEnd)
{
    // "end" becomes the largest uint64_t, a count no transfer reaches, so the fault meets the
    // transfer's end instead of a byte position.
    if (bEnd && sz == "end")
        return std::numeric_limits<uint64_t>::max();
    // The 19-digit cap keeps stoull from throwing: any 19 digits stay below the uint64_t maximum,
    // which has 20.
    if (sz.empty() || sz.size() > 19 || sz.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(sz);
}

// Splits at every colon and keeps empty pieces, so "stall:10:" gives {"stall", "10", ""}. An empty
// value gives {""}, so parts[0] always exists for the caller.
std::vector<std::string> Parts(const std::string& sz)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t colon = sz.find(':', at);
        parts.push_back(sz.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos)
            return parts;
        at = colon + 1;
    }
}
}  // namespace

std::optional<std::vector<RixSimFault>> ParseRixSimFaultOption(const std::string& szValue, std::string* pError)
{
    // pError must point somewhere; the message names the option and the whole value, as in
    // "--fault stall:0:5: ...".
    auto fail = [&](const std::string& szWhy) {
        *pError = "--fault " + szValue + ": " + szWhy;
        return std::nullopt;
    };
    std::vector<std::string> parts = Parts(szValue);
    RixSimFault fault;
    // Only exactly two parts count here; "full" alone or "full:3:4" falls to the form error at the
    // end.
    if (parts[0] == "full" && parts.size() == 2) {
        // A server that takes no more sessions says so in place of its welcome.
        const auto sessions = Number(parts[1], false);
        if (!sessions || *sessions == 0 || *sessions > 1000000)
            return fail("<sessions> is 1 to 1000000");
        fault._szCommand = "WELCOME";
        fault._eKind = RixSimFaultKind::Busy;
        fault._nCode = 421;
        fault._szText = "The server is full";
        fault._nTimes = int32_t(*sessions);
        return std::vector<RixSimFault>{fault};
    }
    // A bare "retr" is not taken as a prefix; it stays in parts[0] and meets the form error. After
    // the erase, the inner form is parsed as if it stood alone.
    const bool bRetrieve = parts[0] == "retr" && parts.size() > 1;
    if (bRetrieve)
        parts.erase(parts.begin());
    fault._szFile = ".CLP";
    std::optional<uint64_t> bytes;
    if (parts[0] == "refuse" && parts.size() == 3) {
        fault._eKind = RixSimFaultKind::RefuseData;
        // Matching the whole string rejects variants such as "0452" that a numeric parse would
        // accept.
        fault._nCode = parts[1] == "452" ? 452 : parts[1] == "426" ? 426 : parts[1] == "550" ? 550 : 0;
        if (fault._nCode == 0)
            return fail("the reply code is 452, 426 or 550");
        fault._szText = fault._nCode == 452   ? "Insufficient storage space"
                        : fault._nCode == 426 ? "Connection closed; transfer aborted"
                                              : "Permission denied";
        bytes = Number(parts[2], true);
    } else if ((parts[0] == "reset" || parts[0] == "close-control") && parts.size() == 2) {
        fault._eKind = parts[0] == "reset" ? RixSimFaultKind::ResetData : RixSimFaultKind::CloseControl;
        bytes = Number(parts[1], true);
    } else if (parts[0] == "stall" && parts.size() == 3) {
        fault._eKind = RixSimFaultKind::Freeze;
        bytes = Number(parts[1], true);
        const auto ms = Number(parts[2], false);
        if (!ms || *ms == 0 || *ms > 3600000)
            return fail("the stall lasts 1 to 3600000 milliseconds");
        fault._nDelayMs = uint32_t(*ms);
    } else if (parts[0] == "hold-end" && parts.size() == 2) {
        fault._eKind = RixSimFaultKind::HoldReply;
        // hold-end takes no byte count, so the hold always meets the transfer's end.
        bytes = std::numeric_limits<uint64_t>::max();
        const auto ms = Number(parts[1], false);
        if (!ms || *ms == 0 || *ms > 3600000)
            return fail("the hold lasts 1 to 3600000 milliseconds");
        fault._nDelayMs = uint32_t(*ms);
    } else {
        return fail(
            "not refuse:<code>:<bytes>, reset:<bytes>, close-control:<bytes>, stall:<bytes>:<ms>, hold-end:<ms>, "
            "one of them after retr:, or full:<sessions>");
    }
    // One check covers the byte count of refuse, reset, close-control and stall. Their kinds are
    // already set, but nothing is returned on failure.
    if (!bytes)
        return fail("<bytes> is a number of bytes or \"end\"");
    fault._nAfterBytes = *bytes;
    if (bRetrieve) {
        fault._szCommand = "RETR";
        return std::vector<RixSimFault>{fault};
    }
    std::vector<RixSimFault> faults;
    // Each copy keeps _nTimes at 1, so the next STOR and the next APPE each meet the fault once,
    // independently of each other.
    for (const char* verb : {"STOR", "APPE"}) {
        fault._szCommand = verb;
        faults.push_back(fault);
    }
    return faults;
}

}  // namespace rixsim
