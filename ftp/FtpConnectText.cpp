/*
 * Turns the outcome of a failed FTP connect, and raw FTP replies, into one-line texts for an
 * operator. FtpConnectFailureText picks its wording from the connect result code. For socket codes
 * it does not phrase itself it falls back to SocketErrorText, and it prefers the client's recorded
 * failure text where there is one. OneLineReply flattens a multi-line reply for quoting.
 */
#include "ftp/FtpConnectText.h"

#include "common/FormatText.h"
#include "ftp/CKorvoFtpClient.h"
#include "platform/Socket.h"

std::string SocketErrorText(int code)
{
    switch (code) {
        case platform::kWsaConnectionRefused:
            return "connection refused";
        case platform::kWsaTimedOut:
            return "timed out";
        case platform::kWsaHostUnreachable:
            return "host unreachable";
        case platform::kWsaNetUnreachable:
            return "network unreachable";
        case platform::kWsaConnectionReset:
            return "connection reset";
        case platform::kWsaConnectionAborted:
            return "connection aborted";
        case platform::kWsaHostNotFound:
            return "host not found";
        default:
            // Unlisted codes keep their number, so 12345 gives "socket error 12345".
            return "socket error " + std::to_string(code);
    }
}

std::string FtpConnectFailureText(const FtpServerEntry& server, int result, int socketError, const std::string& failure)
{
    const char* host = server.szHost.c_str();
    const unsigned port = server.nPort;
    // The switch reads result as follows: 2 a name that did not resolve, 10 no answer to a ping, 4
    // a failed socket connect, 5 no welcome line. Any other value is worded as the server not
    // accepting the user.
    switch (result) {
        case 2:
            return FormatText("the server name %s does not resolve", host);
        case 10:
            return FormatText("%s does not answer a ping", host);
        case 4:
            if (socketError == platform::kWsaConnectionRefused)
                return FormatText("%s:%u refused the connection: no FTP server listens there", host, port);
            if (socketError == platform::kWsaTimedOut)
                return FormatText("the connection to %s:%u timed out", host, port);
            return FormatText("cannot connect to %s:%u [%s]", host, port, SocketErrorText(socketError).c_str());
        case 5:
            // The client's own words name the server and what it sent instead of a welcome.
            if (!failure.empty())
                return failure;
            return FormatText("%s:%u sent no welcome line", host, port);
        default:
            if (!failure.empty())
                return failure;
            return FormatText("%s:%u did not accept %s", host, port, server.szUser.c_str());
    }
}

std::string OneLineReply(const std::string& reply)
{
    std::string line;
    line.reserve(reply.size());
    size_t start = 0;
    // The loop runs once more with start equal to the size so the last segment is taken, and empty
    // segments are skipped. So "220-a\r\n220 b\r\n" gives "220-a / 220 b": the empty span between
    // each \r and \n adds nothing.
    while (start <= reply.size()) {
        size_t end = reply.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = reply.size();
        if (end > start) {
            if (!line.empty())
                line += " / ";
            line.append(reply, start, end - start);
        }
        start = end + 1;
    }
    return line;
}
