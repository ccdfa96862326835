// One exchange's judgement of its master's datagrams on a shared UDP
// socket, over what the link knows (AnswerRecords, whose rules it applies).
//
// An exchange asks it two things, each one decision under the records'
// lock: before each send, what to wait for and whether the settle request
// goes instead of the request (`before_send`); for each datagram of its
// master it reads, what the datagram is (`judge`).  What the exchange knows
// of itself lives here: its plan (made before its first send, from the link
// as the drop of pending datagrams left it), whether it settles, an answer
// held back, the answers it took, doubted or found wrong and the attempts
// it gave up on, which `end` records for the exchanges after it.
//
// Every time is the datagram's arrival or the `now` given (the time of the
// question), so that a decision can be replayed at any time.  One exchange,
// one thread; exchanges on other threads have judges of their own.
// Plain C++ without Python.
#pragma once

#include <optional>
#include <string>

#include "transport/udp_answer_records.hpp"
#include "transport/udp_socket.hpp"

namespace velkor::transport {

class AnswerJudge {
public:
    using Clock = AnswerRecords::Clock;
    using Codes = AnswerRecords::Codes;

    // What the exchange is.
    struct Exchange {
        std::string request;        // empty: the answers of a request sent on its own (an upload's)
        bool judges = true;         // its master's answers are judged (else taken as they come)
        bool waits = true;          // before each send, it waits out what may still come
        bool selfSettling = false;  // the request's answer is a settle answer: it settles itself
        // A master's refusal of the settle request (TMG: its error of port
        // 0) can also be this request's own answer (a request of port 0).
        bool ownRefusal = true;
        Codes answerCodes;              // the codes of its answers besides an error's; none: not known
        std::optional<double> timeout;  // seconds of one read (none: answers given up on are not owed)
        int reads = 1;                  // reads of one attempt
    };

    AnswerJudge(const UdpSocket &socket, std::string address, Exchange exchange,
                AnswerRecords &records = AnswerRecords::of());

    struct BeforeSend {
        // Read and judge what comes until then, then ask again (none: send).
        std::optional<Clock::time_point> waitUntil;
        bool settle = false;  // the settle request goes instead of the request
    };
    // Before a send: at most kQuietRounds waits an attempt.
    BeforeSend before_send(Clock::time_point now = Clock::now());
    static constexpr int kQuietRounds = 4;

    // The settle request goes next (as the latest question left it).
    bool settles() const { return !settled_; }
    // It went at `now` (`settles()` says which): the plan is made, and its
    // answer's round trip is timed from then.
    void sent(Clock::time_point now = Clock::now());
    // The settle request is the one out.
    bool settling() const { return settling_; }
    // Requests sent (settle requests apart).
    int sends() const { return sends_; }

    // Where a datagram was read.
    enum class Road {
        Answer,       // the exchange's answer (after its send)
        Drain,        // ahead of a send: whatever it answers, it is stale
        Chunk,        // one of the several datagrams of an answer to a request sent on its own (an upload's chunk)
        Stream,       // a stream answer to a request sent on its own, taken by its reader
        StreamQueue,  // a stream answer met on the way, for the stream's queue
        UploadOther,  // another answer met while an upload's chunks are read
        LeftChunk,    // an upload's chunk met after another request went out: dropped (a copy of one taken is timed)
    };
    struct Datagram {
        Road road = Road::Answer;
        const std::string &bytes;
        Clock::time_point arrived;
        bool settleCode = false;  // it has the settle answer's code (on the drain: one that settles)
        bool refusal = false;     // a master's refusal of the settle request has its bytes
        int code = -1;            // its code; -1: none, or one any request's answer may have (an error's)
        // Its tests by the exchange's protocol (after the settle): failed,
        // or passed where no copy can have its bytes (an ISDU reply names
        // its index).
        enum Checks { Unchecked, Wrong, Sure } checks = Unchecked;
        // A datagram of a request sent on its own (Chunk, Stream, StreamQueue).
        const std::string *request = nullptr;
    };
    enum class Verdict {
        Take,      // the answer (its arrival recorded as taken)
        Stale,     // dropped: owed, a copy, an earlier settle's answer or another request's
        Settled,   // the settle answer came (or nothing is owed any more): send the request
        Hold,      // a copy held back could be: read on until `until`, an answer behind it is the one
        Again,     // a copy could be: ask again once `until` is over
        TakeHeld,  // the held answer is the one (`held()`), the datagram was a late copy
        Route,     // no answer of the exchange: for the stream's queue
        Wrong,     // the master's own answer, wrong (it answered)
    };
    struct Judged {
        Verdict verdict = Verdict::Take;
        Clock::time_point until{};  // Hold, Again
        bool tested = false;        // decided by the protocol's tests (Wrong; Stale: an owed one)
    };
    Judged judge(const Datagram &d, Clock::time_point now = Clock::now());

    // An answer held back (Hold), until its time is over.
    struct Held {
        std::string bytes;
        Clock::time_point arrived{}, until{};
    };
    const std::optional<Held> &held() const { return held_; }
    // Nothing came behind the held answer in its time: it is the one.
    Held take_held(Clock::time_point now = Clock::now());

    // The exchange ends: the answers of the attempts it gave up on (sent
    // again, or not answered) are owed for two attempts' time, with the
    // codes they have.
    void end(Clock::time_point now = Clock::now());

private:
    using Record = AnswerRecords::Record;
    Clock::time_point owed_until(Clock::time_point now) const;
    bool another_request(Record &r, Clock::time_point now, const Codes &codes,
                         const std::string &request, const Datagram &d);
    Judged answer(Record &r, Clock::time_point now, const Datagram &d);

    AnswerRecords &records_;
    const UdpSocket &socket_;
    const std::string address_;
    const Exchange x_;
    AnswerRecords::Plan plan_;
    bool planned_ = false, settled_ = true, settling_ = false;
    int rounds_ = 0;  // waits before this attempt's send
    Clock::time_point sentAt_{};  // the latest send
    std::optional<Held> held_;
    int sends_ = 0, settles_ = 0, answered_ = 0, settleAnswers_ = 0;
};

}  // namespace velkor::transport
