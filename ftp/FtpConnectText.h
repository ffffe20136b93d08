#pragma once

#include <string>

struct FtpServerEntry;

// A socket error in words, for texts that name the cause.
std::string SocketErrorText(int code);

// A server's reply as a text quotes it: on one line, a multi-line reply's lines joined by " / ".
std::string OneLineReply(const std::string& reply);

// What went wrong when the system's FTP client could not open a session, for the operator: the name that did not
// resolve, the connection refused or timed out and where, or the server and its own refusal of the session or the
// log-in ("421 Too many connections"), as the client recorded it. result is what CKorvoFtpClient::Connect returned,
// socketError its GetConnectError, failure its GetLastFailure (its last reply is the QUIT's by then).
std::string FtpConnectFailureText(const FtpServerEntry& server, int result, int socketError,
                                  const std::string& failure);
