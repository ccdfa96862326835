// The TMG telegram exchange over UDP: one socket shared by every master of a
// base driver, masters told apart by their IP address.
//
// Masters send unasked on the same socket: events (format 0x02, code 0x04)
// and process-data stream frames (code 0x20).  An answer can also come from
// another master than the one waited for (a late answer of an earlier
// exchange).  The receive hands all of these to a route callback and keeps
// waiting for the asked master's answer; before each send the datagrams
// still pending from the asked master are dropped, so a stale answer never
// answers a new request.
//
// A stream stop is sent without waiting for its answer (code 0x1E): the
// stopping thread reads it later with the stream's last frames, while other
// threads may exchange with the same master.  An exchange of any other
// request therefore routes a stream answer it meets (into the stream queue
// the stop reads), and a stream reader leaves the socket to the exchanges
// with its master that run beside it.
//
// Plain C++ without Python: the caller releases the GIL; the callbacks take
// it when they need it.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "families/tmg/engine/tmg_datagram.hpp"
#include "transport/udp_socket.hpp"

namespace velkor::transport {
class AnswerJudge;
}

namespace velkor::families::tmg {

// ---- the exchange

struct Datagram {
    std::string data;
    std::string sender;  // dotted IPv4 address
    // when the system received it (its receive time stamp)
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// A datagram that the receive does not return: an event, a stream frame
// nobody asked for, or an answer of another master (Other).
using Route = std::function<void(DatagramKind kind, Datagram datagram)>;

// Watchers of the traffic (traces); empty ones cost nothing.
struct Trace {
    std::function<void()> sent;                        // before each send of the request
    std::function<void(const std::string &)> settleSent;  // before each send of the settle request
    std::function<void(const std::string &)> received;  // every datagram read
};

struct UdpReadStat {
    double seconds = 0;  // since the receive began
    int repeat = 0;      // reads of its cycle that timed out before it
};

// Reads whose statistics a receive or an exchange keeps at most: under a
// flood the newest read takes the place of the one before, so the read of
// the answer (the last) is always among them.
constexpr std::size_t kReadStats = 256;

// Adds `read` to `reads`, within kReadStats.
void keep_read(std::vector<UdpReadStat> &reads, const UdpReadStat &read);

struct ReceivePlan {
    std::string address;      // the master waited for; empty: any sender
    // A stream reader: a stream frame ends the wait too; another answer of
    // the asked master than a stream answer belongs to an exchange on
    // another thread, which repeats its request, and is dropped.
    bool readStream = false;
    int retries = 2;          // reads of one cycle (at least 1)
    bool wait = true;         // false: take what is pending, never wait
    // The asked master's stream answers are routed, not returned (the
    // receive of an exchange whose request is no stream start or stop).
    bool routeStreamControl = false;
    // The asked master's data-storage chunks (code 0x16) are dropped: they
    // answer only an upload, and one that failed may leave chunks coming
    // after it (the receive of an exchange whose request is no upload).
    bool dropChunks = false;
    // The receive takes the asked master's stream answer to a request sent
    // on its own (a stream reader's, the receive of a stop's answer): like a
    // routed one, it is recorded as an answer taken (the next send waits out
    // its copies) and, while strays come, one with the bytes of a stream
    // answer taken within the copy time is dropped as its copy.
    bool streamAnswer = false;
    // The receive of an upload's chunks (code 0x16): the asked master's
    // other answers are dropped while answers are owed or strays come
    // (AnswerJudge); a settle answer always is.  The chunks taken are
    // recorded as answers (the next send waits out their copies); while
    // strays come, one with the bytes of a chunk taken within the copy time
    // is dropped as its copy.
    bool chunks = false;
    // Looked at between short waits: true ends the wait with Nothing (what
    // the receive waits for has come by another road, such as a stream
    // queue that an exchange on another thread filled).
    std::function<bool()> elsewhere;
    // A stream reader without the exchange lock: while an exchange with the
    // asked master runs, the socket is left to it (it routes the master's
    // frames and stream answers, so `elsewhere` learns of them).
    bool besideExchanges = false;
    // The end of the receive's time (none: `retries` socket time-outs after
    // it began); an exchange gives each attempt's end.
    std::optional<std::chrono::steady_clock::time_point> until;    // The judge of the asked master's datagrams: an exchange's own (none:
    // the receive's).
    velkor::transport::AnswerJudge *judge = nullptr;
};

struct UdpReceived {
    enum class Kind {
        Answer,    // `datagram` is the answer
        Timeout,   // a whole cycle timed out, or the receive's time ran out
        Nothing,   // nothing pending (a receive that does not wait), or `elsewhere` said so
        TooShort,  // the asked master (or, without an address, anyone) sent fewer than 4 bytes
    };
    Kind kind = Kind::Timeout;
    Datagram datagram;
    bool heard = false;  // the asked address sent something
    std::vector<UdpReadStat> reads;  // at most kReadStats
};

// One receive.  Each read waits the socket's time-out T; a cycle ends after
// `retries` reads without data.  A routed datagram starts a fresh cycle, but
// the receive as a whole gives up `retries` x T after it began (or at
// `until`), however many datagrams keep coming, so datagrams of other
// masters or a flood never keep it going for ever: a receive that waits then
// times out, one that does not wait finds Nothing.  Short datagrams of other
// senders are dropped.  Socket errors other than the time-out are thrown
// (std::system_error); so are the callbacks' own exceptions.
UdpReceived receive(velkor::transport::UdpSocket &socket, const ReceivePlan &limits, const Route &route,
                 const Trace &trace = {});

struct ExchangePlan {
    std::string address;
    unsigned short port = 1999;
    std::string request;
    int sendRetries = 4;
    int recvRetries = 2;
    double wait = 0;  // seconds; the answer is taken no earlier than this after its send
    // The codes the request's answers have besides an error answer's
    // (0x02); none: not known.  Where known, an answer of another code met
    // where the link gives cause (an answer given up on lately, a copy of
    // another request's answer) is stale (AnswerJudge),
    // and the answers given up on are recorded with them.
    std::bitset<256> answerCodes;
};

struct Exchanged {
    enum class Kind { Answer, Timeout, TooShort };
    Kind kind = Kind::Timeout;
    Datagram datagram;
    int sendRepeat = 0;       // the send attempt that was answered
    double seconds = 0;       // from the first send to the answer
    int timedOutCycles = 0;   // cycles that ended without an answer
    bool heard = false;       // the address sent something
    std::vector<UdpReadStat> reads;  // at most kReadStats
};

// The request/answer exchange: up to `sendRetries` sends of the unchanged
// request, each followed by a receive; before each send the datagrams
// pending on the socket are taken: those of the asked master (stale answers)
// are dropped, the rest routed.  Unless the request is itself a stream start
// or stop, stream answers of the asked master are routed, before the send
// and while the answer is awaited; unless it is an upload, its data-storage
// chunks are dropped while the answer is awaited.  An attempt, the taking of
// pending datagrams included (at most one socket time-out of it), lasts at
// most `recvRetries` socket time-outs: with a silent master or under a flood
// the exchange ends after sendRetries x recvRetries time-outs.
//
// An answer names no request beyond its command and port: the master's
// order tells them.  While answers of attempts given up are owed
// (AnswerJudge), the settle request (master information, code 0x67, whose
// answer no other request gives) goes first and its answer ends what came
// before; an answered settle costs no attempt.  While strays come, every
// exchange settles first, and an answer that could be a copy or an owed
// answer sends the request again (an attempt).  On a clean link: one send,
// one answer.
Exchanged exchange(velkor::transport::UdpSocket &socket, const ExchangePlan &limits, const Route &route,
                   const Trace &trace = {});

// The settle request (master information of port 0) and its answer.
const std::string &settle_request();
bool is_settle_answer(const std::string &datagram);
// A master error answer of port 0 (06 00 02 02 00 e): a master that refuses
// the settle request answers so, and its answer settles as well.
bool is_master_error_of_port0(const std::string &datagram);

// Before a request sent on its own (an upload's, whose chunks a receive
// takes): the settle exchange of one attempt, when answers are owed or
// strays come.
void settle(velkor::transport::UdpSocket &socket, const std::string &address, unsigned short port, int recvRetries,
            const Route &route, const Trace &trace = {});

// Takes every datagram pending on the socket without waiting: those of
// `dropFrom` that are not events, stream frames or (unless
// `dropStreamControl`: the next request is itself a stream start or stop)
// stream answers are dropped, the others are routed (short ones dropped).
// It stops at `until` (none: one socket time-out after it began; a socket
// without time-out: when nothing is pending), so that a flood cannot keep it
// going.
void drain(velkor::transport::UdpSocket &socket, const std::string &dropFrom, const Route &route,
           const Trace &trace = {}, bool dropStreamControl = false,
           std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// While strays come (a link that duplicates), waits until no copy of what
// `address` sent before can still come, and while answers a settle answer
// overtook may still come, until their time is over, taking what comes
// meanwhile as drain() does (an owed answer among it moves the wait on).
// True: it waited.
bool wait_for_quiet(velkor::transport::UdpSocket &socket, const std::string &address, const Route &route,
                    const Trace &trace = {}, bool dropStreamControl = false);

// The request is a stream start or stop (its answer is a stream answer).
bool is_stream_control(const std::string &request);

// The datagram is a data-storage read (is_upload_datagram).
bool is_upload(const std::string &datagram);

// An exchange with `address` runs on the socket (on any thread).
bool exchange_running(const velkor::transport::UdpSocket &socket, const std::string &address);

// An exchange with `address` runs on the socket on another thread than the
// caller's.
bool exchange_running_elsewhere(const velkor::transport::UdpSocket &socket, const std::string &address);

// Counts as an exchange with `address` running on the socket on the calling
// thread while it lives.  Every exchange holds one; so does an operation
// whose answers follow one request over several receives (an upload's
// chunks), so that a stream reader beside it leaves them to it.
class ExchangeRunning {
public:
    ExchangeRunning(const velkor::transport::UdpSocket &socket, const std::string &address);
    ~ExchangeRunning();
    ExchangeRunning(const ExchangeRunning &) = delete;
    ExchangeRunning &operator=(const ExchangeRunning &) = delete;

private:
    const velkor::transport::UdpSocket &s_;
    std::string address_;
};

// One datagram without waiting, nullopt when none is pending.
std::optional<Datagram> try_read(velkor::transport::UdpSocket &socket);

// Sends one datagram to (host, port).
void send_datagram(velkor::transport::UdpSocket &socket, const std::string &data, const std::string &host,
                   unsigned short port);

// Sleeps until `until` (an absolute-deadline sleep; a time already past
// returns at once).
void pause_until(std::chrono::steady_clock::time_point until);

}  // namespace velkor::families::tmg
