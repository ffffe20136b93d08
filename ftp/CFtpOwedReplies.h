#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The commands a control connection has sent and whose replies are still owed, in the order they were sent, and
// the rule that gives each reply read to the command it answers. Replies come in the order of their commands,
// save that a server that reads commands during a transfer answers them before the transfer's end, and one that
// does not answers them after it: a reply behind an open transfer goes by its code to the one of the two that can
// get it (a transfer ends with 226, 250 or a transfer's failure, 426, 451, 452, 550 and the like; a command sent
// during it gets its completion or a command's refusal, 450, 500, 502 and the like). A command that cannot get the
// code, while one sent after it can, never got its reply (a server dropped it); a reply that comes while nothing is
// owed answers no command.
class CFtpOwedReplies
{
public:
    using Ticket = uint64_t;  // 0: none

    // One owed command per line (CR LF ends each) of what went out in one write; the ticket of the last line.
    Ticket Push(std::string_view text);
    // The server's welcome, owed to the connection itself.
    Ticket PushWelcome();
    // The connection went: nothing owed comes any more.
    void Clear() { _owed.clear(); }

    // What the pairing of one reply found.
    struct Pairing {
        Ticket ticket = 0;          // the command it answers; 0 when it answers none
        std::string szVerb;         // that command's verb ("STOR", "STAT", ...)
        bool bFinal = false;        // false for a transfer's preliminary reply (1xx)
        std::vector<std::string> skipped;  // commands before it whose reply never came, by verb
        bool bToLater = false;      // a reply given to a command sent during the transfer, ahead of its end
    };
    // Pairs a reply of this code.
    Pairing Pair(int code);

    bool IsOwed(Ticket ticket) const;
    // Whether the transfer command's preliminary reply (1xx) came; false once it is no longer owed.
    bool HasPreliminary(Ticket ticket) const;
    // Whether an ABOR is settled: no longer owed, or its only reply may have come already (the transfer's own 2xx,
    // as a server answers the abort of a transfer with one reply): a next command can then go, and a 225 or 226
    // that comes before that command's reply is still the abort's.
    bool IsSettled(Ticket ticket) const;
    Ticket Newest() const { return _owed.empty() ? 0 : _owed.back().nTicket; }
    bool Empty() const { return _owed.empty(); }
    size_t Count() const { return _owed.size(); }

    // The verb of a command line, upper case, with SITE's own word ("SITE SEEK").
    static std::string VerbOf(std::string_view line);
    static bool IsTransferVerb(const std::string& verb);

private:
    enum class Kind { Plain, Transfer, Abort, Welcome };
    struct Owed {
        Ticket nTicket = 0;
        std::string szVerb;
        Kind eKind = Kind::Plain;
        bool bPreliminary = false;  // a transfer's 1xx came
        bool bMaybeAnswered = false;  // an ABOR whose transfer ended with a 2xx: that may have been its one reply
    };
    // Whether the command can be answered with the code.
    static bool Fits(const Owed& owed, int code);
    Ticket Add(std::string verb, Kind kind);

    std::deque<Owed> _owed;
    Ticket _nNext = 1;
};
