#include "ftp/CFtpOwedReplies.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace
{
bool IsOneOf(int code, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The completions and intermediate replies a command can get, as the protocol gives them and servers answer; a
// refusal (4xx, 5xx) can answer any command. False for a verb not listed: it may get any.
bool KnownAnswers(const std::string& verb, int code, bool* pFits)
{
    struct Answers {
        const char* verb;
        std::initializer_list<int> codes;
    };
    static const Answers kAnswers[] = {
        {"USER", {230, 331, 332}}, {"PASS", {230, 202, 332}}, {"CWD", {250, 200}},  {"CDUP", {250, 200}},
        {"PWD", {257}},            {"MKD", {257, 250}},       {"MKDIR", {257, 250}}, {"RMD", {250}},
        {"DELE", {250, 200}},      {"RNFR", {350}},           {"RNTO", {250}},      {"SIZE", {213}},
        {"MDTM", {213}},           {"STAT", {211, 212, 213}}, {"NOOP", {200}},      {"TYPE", {200}},
        {"PASV", {227}},           {"EPSV", {229}},           {"PORT", {200}},      {"EPRT", {200}},
        {"REST", {350}},           {"ABOR", {225, 226}},      {"QUIT", {221}},      {"SYST", {215}},
        {"FEAT", {211}},
    };
    for (const Answers& answers : kAnswers) {
        if (verb == answers.verb) {
            *pFits = IsOneOf(code, answers.codes);
            return true;
        }
    }
    return false;
}

// A transfer's end once its data flowed: the server has the whole file (226, 250), or it ended the transfer
// otherwise: the data connection went (425, 426), the server's storage failed or is full (451, 452, 552), the file
// is not to be had (550, 551, 553), the session ends (421). A refusal of any other code (450, 500, 501, 502, ...) is a
// command's, not a transfer's end.
bool IsTransferEnd(int code)
{
    switch (code) {
        case 226:
        case 250:
        case 421:
        case 425:
        case 426:
        case 451:
        case 452:
        case 550:
        case 551:
        case 552:
        case 553:
            return true;
        default:
            return false;
    }
}
}  // namespace

std::string CFtpOwedReplies::VerbOf(std::string_view line)
{
    auto word = [](std::string_view text) {
        const size_t end = text.find_first_of(" \r\n");
        std::string verb(text.substr(0, end));
        for (char& c : verb)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return verb;
    };
    std::string verb = word(line);
    if (verb == "SITE") {
        const size_t space = line.find(' ');
        if (space != std::string_view::npos)
            verb += " " + word(line.substr(space + 1));
    }
    return verb;
}

bool CFtpOwedReplies::IsTransferVerb(const std::string& verb)
{
    return verb == "STOR" || verb == "RETR" || verb == "APPE" || verb == "STOU" || verb == "LIST" || verb == "NLST";
}

CFtpOwedReplies::Ticket CFtpOwedReplies::Add(std::string verb, Kind kind)
{
    Owed owed;
    owed.nTicket = _nNext++;
    owed.szVerb = std::move(verb);
    owed.eKind = kind;
    _owed.push_back(owed);
    return owed.nTicket;
}

CFtpOwedReplies::Ticket CFtpOwedReplies::Push(std::string_view text)
{
    Ticket last = 0;
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        if (line.empty())
            continue;
        std::string verb = VerbOf(line);
        const Kind kind = IsTransferVerb(verb) ? Kind::Transfer : verb == "ABOR" ? Kind::Abort : Kind::Plain;
        last = Add(std::move(verb), kind);
    }
    return last;
}

CFtpOwedReplies::Ticket CFtpOwedReplies::PushWelcome()
{
    return Add("welcome", Kind::Welcome);
}

bool CFtpOwedReplies::Fits(const Owed& owed, int code)
{
    if (code >= 400)
        return true;
    switch (owed.eKind) {
        case Kind::Welcome:
            return code == 220 || code == 120;
        case Kind::Transfer:
            return code < 200 || code == 226 || code == 250;
        default:
            break;
    }
    if (code < 200)
        return false;
    bool fits = true;
    KnownAnswers(owed.szVerb, code, &fits);
    return fits;
}

CFtpOwedReplies::Pairing CFtpOwedReplies::Pair(int code)
{
    Pairing pairing;
    const auto answer = [&](size_t index, bool final) {
        pairing.ticket = _owed[index].nTicket;
        pairing.szVerb = _owed[index].szVerb;
        pairing.bFinal = final;
        if (final)
            _owed.erase(_owed.begin() + static_cast<std::ptrdiff_t>(index));
        return pairing;
    };
    while (!_owed.empty()) {
        Owed& head = _owed.front();
        if (head.eKind == Kind::Abort && head.bMaybeAnswered) {
            // The abort's own reply, if it sends one besides the transfer's end, comes before any other.
            if (code == 225 || code == 226)
                return answer(0, true);
            _owed.pop_front();
            continue;
        }
        if (head.eKind == Kind::Transfer) {
            if (code < 200) {
                // A second preliminary reply (not a restart mark) is the transfer's end as a server gives it with
                // the code it opened with: Pure-FTPd so ends a download the client closed early.
                const bool ends = head.bPreliminary && code != 110;
                head.bPreliminary = true;
                return answer(0, ends);
            }
            if (!head.bPreliminary || _owed.size() == 1)
                return answer(0, true);
            Owed& next = _owed[1];
            if (next.eKind == Kind::Abort) {
                // A transfer's end comes before the abort's reply; a 2xx may be the abort's only one.
                if (code < 300)
                    next.bMaybeAnswered = true;
                return answer(0, true);
            }
            // A command sent during the transfer: a server that reads it then answers it before the end. The code
            // tells which: a transfer never ends with the command's completions nor with a refusal of a command, and
            // the command never gets a transfer's end.
            if (!IsTransferEnd(code) && Fits(next, code)) {
                pairing.bToLater = true;
                return answer(1, true);
            }
            return answer(0, true);
        }
        if (code < 200 && head.eKind != Kind::Welcome)
            return answer(0, false);  // a mark some servers give ahead of a completion
        if (!Fits(head, code)) {
            // Its reply never came if a later command can get this one.
            const auto later = std::find_if(_owed.begin() + 1, _owed.end(), [&](const Owed& o) { return Fits(o, code); });
            if (later != _owed.end()) {
                for (auto it = _owed.begin(); it != later; ++it)
                    pairing.skipped.push_back(it->szVerb);
                _owed.erase(_owed.begin(), later);
                continue;
            }
        }
        return answer(0, code >= 200 || head.eKind != Kind::Welcome);
    }
    return pairing;
}

bool CFtpOwedReplies::IsOwed(Ticket ticket) const
{
    return std::any_of(_owed.begin(), _owed.end(), [ticket](const Owed& o) { return o.nTicket == ticket; });
}

bool CFtpOwedReplies::HasPreliminary(Ticket ticket) const
{
    return std::any_of(_owed.begin(), _owed.end(),
                       [ticket](const Owed& o) { return o.nTicket == ticket && o.bPreliminary; });
}

bool CFtpOwedReplies::IsSettled(Ticket ticket) const
{
    return std::none_of(_owed.begin(), _owed.end(),
                        [ticket](const Owed& o) { return o.nTicket == ticket && !o.bMaybeAnswered; });
}
