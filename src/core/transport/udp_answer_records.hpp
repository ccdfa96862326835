// What the exchanges with the masters on a shared UDP socket know about the
// answers still on their way, per socket and master address.
//
// A master answers its requests in order, but an answer names its request
// only in part (a TMG answer names its command and port, an Aerwin reply
// its command, an ISDU reply its index): an answer owed to an attempt that
// an exchange gave up on (it timed out, or sent its request again), or a
// second copy of an answer on a link that duplicates, can have the bytes of
// the next request's answer.  No bytes tell them apart; the order does.  A
// request whose answer no other request gives (the settle request of each
// protocol) is sent ahead of the next request while answers are owed: its
// answer comes after everything the master sent before it, which has then
// come or is lost.  On a clean link nothing is owed and no settle is sent.
//
// A datagram of the master that nothing is owed for is a stray: the link
// duplicates, or delivers far out of order.  The first one of a spell is
// reported once; for kStrayTime after the latest one every exchange settles
// first and, before anything goes out, waits until no copy of what the
// master sent before can still come: the copy time after the latest
// datagram of the master that was no stray (what comes meanwhile is read
// and judged as stale).  So no answer an exchange takes can be such a copy,
// whatever its bytes: one-byte answers of equal values included.  A stray
// that came later after its bytes than the copy time then was is counted
// apart (a copy no wait could have kept out).  An answer is taken only when
// no copy can have its bytes: when
// no datagram with those bytes arrived within the link's copy time before
// it, other than the request's own answers (an answer taken for another
// request, or one judged stale, whose request is not known); else the
// request is sent again once that time is over, what came meanwhile read
// and judged first (the request's own answer may be among it: it is owed).
// A copy can come later than any wait (a link that holds it back until
// the next request went out, ahead of that request's answer): an answer
// with the bytes of the latest datagram of the master that had them, which
// answered another request however long ago, may be such a copy; an answer
// of other bytes behind it within the answer time (below) is the request's,
// else it is taken (a copy so told is a stray, not timed), unless that one has the
// bytes of a later such datagram: the link releases the copies of the
// latest answer, so that one is the copy, come later than any wait.  The
// request's own answer comes within the answer time after the request went
// out, and (the link releases the copies ahead of it) after the copies it
// released came: twice the longest of the latest round trips of a request
// and its answer, at least kLeastAnswerTime (a scheduler's pause of the
// master or the link), at most kMostCopyTime.  The read behind a held
// answer ends then, whatever the copy time: how late copies come after
// their originals tells nothing of how soon an answer comes.  Every time is the
// datagram's arrival (its receive time stamp), not the time an exchange
// read it: a pause of the driver between the two makes no copy later.
//
// The copy time fits the delays the link shows: half as long again as the
// longest the latest kDelays strays arrived after the latest datagram of
// the master with their bytes (copies of settle answers timed from the
// settle answers), at most kMostCopyTime, and at least the longest of the
// latest round trips of a request and its answer (a copy later than that
// comes after the next send, where it is held or doubted), that floor no
// more than kLeastCopyTime (kLeastCopyTime before any round trip).  A copy
// later than the copy time then widens it at once.  A stray judged stale answers the
// request of its original when it came within twice the copy time of it.
//
// An answer names its request in part: by its code (TMG) or command
// (Aerwin).  An exchange that gives up on an answer whose code it knows
// records the codes it may have; for kGivenUpTime after, a datagram whose
// code the asking request's answers cannot have, but such an answer can,
// is that late answer, however late it came; one with the bytes of a
// datagram taken for another request within kMostCopyTime is a copy.
// Either is stale, never the answer of the request that met it (on a link
// that gave no cause for doubt, an answer of another code is the
// request's own, as an error).
//
// A settle answer that comes while answers are still owed says they are
// lost, or that the network put them behind it (a reorder by more than an
// attempt).  On a link that never delivered an answer after its exchange
// gave up, they are lost: nothing is owed any more, and the next exchange
// sends its request alone (a lossy link pays one settle per loss).  Within
// kStrayTime of an answer that came late (owed, or behind a settle answer),
// they may still come, in any place among the answers after it: until they
// could have, nothing goes out (what comes meanwhile is read and judged as
// stale), so none is taken for a request it does not answer.
//
// An exchange asks these questions through its AnswerJudge
// (transport/udp_answer_judge), which puts those of one decision under one
// lock; each public question here takes the lock on its own.
//
// Plain C++ without Python; thread-safe.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/udp_socket.hpp"

namespace velkor::transport {

class AnswerRecords {
public:
    using Clock = std::chrono::steady_clock;

    static AnswerRecords &of();

    // What an exchange with the master does before and while it waits.
    struct Plan {
        bool settle = false;  // answers may still come: settle before the request
        bool strict = false;  // strays came lately: take no answer a copy could be
    };
    Plan plan(const UdpSocket &s, const std::string &address);

    // The exchange gave up on `answers` answers of its request and on
    // `settles` answers of settle requests; they may still come until `until`.
    void owe(const UdpSocket &s, const std::string &address, int answers, int settles, Clock::time_point until);

    // A datagram of the master that answers nothing its exchange waits for
    // (met ahead of the request, or before the settle answer; `settle`: it
    // is a settle answer), which arrived at `arrived`: one that is owed, or
    // a stray (true).
    bool stale(const UdpSocket &s, const std::string &address, const std::string &datagram, bool settle,
               Clock::time_point arrived);

    // A settle answer came: every answer owed before it has come or is lost.
    // `answer`, arrived at `arrived`, is what its copies are timed from.
    void settled(const UdpSocket &s, const std::string &address, const std::string &answer = {},
                 Clock::time_point arrived = {});

    // An answer of the master came `trip` after its request went out.
    void round_trip(const UdpSocket &s, const std::string &address, Clock::duration trip);

    // Answers are owed (the exchange before this one gave up on attempts).
    bool owing(const UdpSocket &s, const std::string &address);

    // Answers of settle requests are owed.
    bool owing_settles(const UdpSocket &s, const std::string &address);

    // The end of the wait before a send: while strays come, the copy time
    // after the latest datagram of the master that was no stray; while
    // answers a settle answer overtook may still come, the end of their
    // time.  None: neither.
    std::optional<Clock::time_point> quiet_until(const UdpSocket &s, const std::string &address);

    // While strays come: `answer` to `request`, arrived at `arrived`, could
    // be the copy of a datagram with those bytes that arrived within the
    // copy time before it (an answer taken for another request, or one
    // judged stale); then the end of the time
    // its copy may still come, and the request's own answer is owed until
    // `owedUntil`.
    std::optional<Clock::time_point> doubtful(const UdpSocket &s, const std::string &address,
                                              const std::string &request, const std::string &answer,
                                              Clock::time_point arrived, Clock::time_point owedUntil);

    // While strays come, past `doubtful`: `answer` to `request`, arrived at
    // `arrived`, has the bytes of the latest datagram of the master with
    // them, which answered another request (or one not known) however long
    // ago: it could be that one's copy, held back until the request went
    // out (at `sent`), ahead of the request's answer.  Then the end of the
    // time within which an answer behind it is that answer (the answer time
    // after `sent`, or after `arrived` if later); meanwhile it counts as the
    // request's answer (its copies are timed from it), until `held_copy`
    // says otherwise.
    std::optional<Clock::time_point> held_back(const UdpSocket &s, const std::string &address,
                                               const std::string &request, const std::string &answer,
                                               Clock::time_point arrived, Clock::time_point sent);

    // Behind `held` (held back by `held_back`, arrived at `heldAt`) came
    // `behind`, of other bytes, arrived at `behindAt`.  Where `behind` has
    // the bytes of a datagram of the master that answered another request
    // later than the latest one with the bytes of `held`, it is the copy
    // (true): a link releases the copies it held back as a request goes
    // out, of the latest answer before it, ahead of the request's answer;
    // a copy behind the answer is one later than any wait.  It is then a
    // stray, timed, and `held` is the request's answer.
    bool later_copy(const UdpSocket &s, const std::string &address, const std::string &request,
                    const std::string &held, Clock::time_point heldAt, const std::string &behind,
                    Clock::time_point behindAt);

    // `datagram`, arrived at `arrived`, was a copy held back (an answer
    // came behind it within the copy time): a stray, not timed (a copy that
    // waits for a request tells nothing of how late copies come).  With
    // `sibling`, it has the bytes of one still held: a stray timed from it.
    void held_copy(const UdpSocket &s, const std::string &address, const std::string &datagram,
                   Clock::time_point arrived, bool sibling = false);

    // While strays come: `datagram`, arrived at `arrived`, has the bytes of
    // a datagram of the master taken within the copy time before it (it can
    // be that one's copy: an answer that several datagrams give, such as an
    // upload's chunks, takes no datagram twice).
    bool repeats(const UdpSocket &s, const std::string &address, const std::string &datagram,
                 Clock::time_point arrived);

    // `answer`, arrived at `arrived`, taken for `request`.
    void took(const UdpSocket &s, const std::string &address, const std::string &request, const std::string &answer,
              Clock::time_point arrived);

    // The codes an answer can have (an answer's code or command byte).
    using Codes = std::bitset<256>;

    // The exchange gave up on `answers` answers of a request whose answers
    // have one of `codes`.
    void gave_up(const UdpSocket &s, const std::string &address, const Codes &codes, int answers);

    // `datagram`, of code `code`, arrived at `arrived` while `request` (none:
    // any) was asked, whose answers cannot have that code: the late answer
    // of a request given up on lately (no longer waited for), or the copy
    // of a datagram taken for another request lately; then it is judged
    // stale (true).  Else it is the request's own.
    bool another_answer(const UdpSocket &s, const std::string &address, int code, const std::string &request,
                        const std::string &datagram, Clock::time_point arrived);

    // The strays met since the last call, and whether a spell of them began
    // (reported once per spell).
    struct Strays {
        long count = 0;
        bool began = false;
        long late = 0;  // of them, copies later after their bytes than the copy time then
    };
    Strays take_strays(const UdpSocket &s, const std::string &address);

    // How long after the latest stray every exchange settles; how long after
    // an answer its copy may come.
    static constexpr std::chrono::seconds kStrayTime{5};
    static constexpr std::chrono::milliseconds kLeastCopyTime{20};
    static constexpr std::chrono::milliseconds kLeastAnswerTime{10};
    static constexpr std::size_t kDelays = 32;
    static constexpr std::chrono::seconds kMostCopyTime{1};
    static constexpr std::chrono::seconds kGivenUpTime{30};

private:
    friend class AnswerJudge;

    // A datagram of the master as it arrived: an answer taken for
    // `request` or doubted as its answer, or one judged stale (the request
    // of its original if it is a copy, else none).
    struct Seen {
        std::string request, answer;
        Clock::time_point at;
        bool stray = false;  // a copy (no copy of it comes): it moves no wait and doubts no answer
        int copies = 0;      // strays timed after it
    };
    struct Record {
        int owed = 0, owedSettles = 0;
        int behind = 0;  // owed answers a settle answer overtook (or lost)
        Clock::time_point owedUntil{}, strayUntil{}, behindUntil{};
        Clock::time_point lateUntil{};  // answers came late lately: a settle answer may overtake owed ones
        long strays = 0, late = 0;
        Clock::time_point lastAnswer{};  // the latest arrival of a datagram of the master that was no stray
        std::vector<Clock::duration> delays;  // how late the latest strays came after their bytes (the oldest first)
        std::vector<Clock::duration> trips;   // the latest round trips of requests and their answers
        bool spellBegan = false;
        std::vector<Seen> seen;  // the oldest arrival first
        std::vector<Seen> settleAnswers;  // the latest settle answers, the oldest first
        struct GivenUp {
            Codes codes;
            Clock::time_point at;
        };
        std::vector<GivenUp> givenUp;  // answers given up on lately, the oldest first
    };
    static constexpr std::size_t kGivenUp = 16;
    // The latest datagrams of a master are kept this many, and this long:
    // a copy held back until the next request is told by the answer it
    // copies however long the caller paused since (the time windows of the
    // other questions are their own).
    static constexpr std::size_t kSeen = 64, kSettleAnswers = 8;
    static constexpr std::chrono::seconds kSeenTime{kGivenUpTime};
    // Records of sockets long closed stay behind: past a bound, those of the
    // oldest sockets go.
    static constexpr std::size_t kRecords = 1024;
    using Key = std::pair<std::uint64_t, std::string>;
    Record &record(const UdpSocket &s, const std::string &address);
    // `ask` with the record of (s, address) and the time, under the lock.
    template <typename Ask>
    auto locked(const UdpSocket &s, const std::string &address, Ask &&ask) {
        std::lock_guard<std::mutex> hold(m_);
        return ask(record(s, address), Clock::now());
    }
    // The questions above on one record at `now`, the lock held.
    Plan plan(Record &r, Clock::time_point now);
    void owe(Record &r, Clock::time_point now, int answers, int settles, Clock::time_point until);
    bool stale(Record &r, Clock::time_point now, const std::string &datagram, bool settle, Clock::time_point arrived);
    void settled(Record &r, Clock::time_point now, const std::string &answer = {}, Clock::time_point arrived = {});
    void round_trip(Record &r, Clock::duration trip);
    bool owing(Record &r, Clock::time_point now);
    bool owing_settles(Record &r, Clock::time_point now);
    std::optional<Clock::time_point> quiet_until(Record &r, Clock::time_point now);
    std::optional<Clock::time_point> doubtful(Record &r, Clock::time_point now, const std::string &request,
                                              const std::string &answer, Clock::time_point arrived,
                                              Clock::time_point owedUntil);
    std::optional<Clock::time_point> held_back(Record &r, Clock::time_point now, const std::string &request,
                                               const std::string &answer, Clock::time_point arrived,
                                               Clock::time_point sent);
    bool later_copy(Record &r, Clock::time_point now, const std::string &request, const std::string &held,
                    Clock::time_point heldAt, const std::string &behind, Clock::time_point behindAt);
    void held_copy(Record &r, Clock::time_point now, const std::string &datagram, Clock::time_point arrived,
                   bool sibling);
    bool repeats(Record &r, Clock::time_point now, const std::string &datagram, Clock::time_point arrived);
    void took(Record &r, Clock::time_point now, const std::string &request, const std::string &answer,
              Clock::time_point arrived);
    // `datagram`, arrived at `arrived`, has the bytes of a datagram taken
    // within kMostCopyTime before it (for a request other than `notOf`, if
    // named): a stray, timed (true); else nothing is recorded (an upload's
    // chunk left by a failed upload tells nothing of the link).
    bool copy_of_taken(Record &r, Clock::time_point now, const std::string &datagram, Clock::time_point arrived,
                       const std::string &notOf = {});
    void gave_up(Record &r, Clock::time_point now, const Codes &codes, int answers);
    bool another_answer(Record &r, Clock::time_point now, int code, const std::string &request,
                        const std::string &datagram, Clock::time_point arrived);
    void expire(Record &r, Clock::time_point now);
    void stray(Record &r, const std::string &datagram, bool settle, Clock::time_point now, Clock::time_point arrived,
               bool timed = true);
    static void arrived_(Record &r, Seen x);
    static void settle_answer(Record &r, const std::string &answer, Clock::time_point arrived);
    // The latest datagram with the bytes of `datagram` that arrived before
    // it, within twice the copy time (else its copy is not taken for one).
    static const Seen *original(const Record &r, const std::string &datagram, Clock::time_point arrived);
    // A datagram judged stale: a copy answers the request of its original.
    static void judged(Record &r, const std::string &datagram, Clock::time_point arrived, bool stray = false);
    static Clock::duration copy_time(const Record &r);
    static Clock::duration answer_time(const Record &r);

    std::mutex m_;
    std::map<Key, Record> records_;
};

}  // namespace velkor::transport
