// One exchange on the UDP socket that all Aerwin network masters share:
// drop what is stale, send the request, and read datagrams until the answer
// of the master arrives, dispatching everything else on the way.  Plain C++,
// no Python: the caller releases the GIL around exchange() and replays the
// notes (traces, debug lines, events, process data, parked replies) in their
// order: a batch whenever kNoteBatch notes wait (so a flood is handled as it
// comes and nothing of it is kept), the rest after the exchange.
//
// Dispatch of one datagram:
//   * a sender that is not port 5010 of an address requests went to: dropped
//     (a discovery answer from such a sender is noted for a later unicast);
//   * too short for the bytes read (an event frame too), from any master:
//     dropped with a debug line, also where the stream request would end;
//   * event frame (5, 7): noted for the event path, whoever sent it;
//   * another master's process data is routed, its discovery answer ignored,
//     its reply parked (the newer replacing the older);
//   * the master's own datagram: the stream-request answer (a process-data
//     frame among them still routed), its process data
//     (latest input, or decimated into its stream), its reply checked against
//     the awaited command and ISDU address.  A reply names its command (an
//     ISDU reply its index too), not its request: while replies of attempts
//     given up are owed, or strays come, the settle request (command 32,
//     the serial number) goes first, and what comes before its reply is
//     stale; while strays come, a reply a copy could be sends the request
//     again once what came meanwhile is read and judged as stale
//     (transport/udp_answer_judge).
// A receive window ends one socket time-out after it began, whatever arrived.
// The drop of stale datagrams ahead of the first send belongs to the first
// window: however long a flood lasts, an exchange ends within attempts x
// windows socket time-outs, the time a silent master takes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transport/udp_socket.hpp"

namespace velkor::aerwin {

struct StreamRoute {
    long discard = 0;   // frames still to drop before the next sample
    long sampleMs = 0;  // the stream's sample time
    std::function<void(std::string)> put;  // queues one sample (thread-safe)
};

struct Note {
    enum Kind {
        Send,           // trace of the request sent (bytes)
        Recv,           // trace of a datagram (sender, bytes)
        Debug,          // debug line (text)
        Discard,        // a process-data frame dropped by decimation (sender, bytes)
        Event,          // an event frame (sender, bytes)
        PdIn,           // latest process input data of a master (sender, bytes)
        Parked,         // a reply of another master (sender, bytes)
        DiscoverySeen,  // a discovery answer of an address not asked yet (sender)
    } kind;
    std::string sender;
    std::string bytes;
    std::string text;
};

// Notes waiting at most before they are handed to the caller's replay.
constexpr std::size_t kNoteBatch = 64;

struct ChannelCall {
    std::string address;      // the master; empty: none (every sender is its own)
    unsigned short port = 5010;
    std::string request;      // the frame to send; empty: receive only
    long stopRet = -1;        // awaited command number; -1: none (stream read)
    bool isdu = false;        // the reply is an ISDU reply for index/subIdx
    long index = 0, subIdx = 0;
    bool readStream = false;  // stream read: a sample, or nothing, ends it
    int attempts = 1;         // send attempts
    int windows = 1;          // receive windows per attempt
    std::set<std::string> known;  // addresses requests went to
    std::map<std::string, StreamRoute> streams;  // masters that stream
    // Which notes the caller's logger takes: the send and receive traces,
    // the debug lines, the discarded process data; the others are not made.
    bool traces = true, debugLines = true, periodicLines = true;
    // Replays the notes of a full batch while the exchange goes on (they are
    // dropped afterwards); false ends the exchange at once (Stopped).  Empty:
    // every note waits for the end of the exchange.
    std::function<bool(std::vector<Note> &)> replay;
};

struct ChannelResult {
    enum Kind { Reply, IsduData, IoLink, StreamData, StreamEmpty, TimedOut, SendFailed, Unresolved, Stopped } kind = TimedOut;
    std::string data;    // Reply: the frame; IsduData, StreamData: the data; Unresolved: the resolver's text
    long code = 0;       // IoLink: the ISDU error; SendFailed: errno; Unresolved: the resolver's error (EAI_*)
    int attempt = 0;     // 0-based send attempt of the answer
    int window = 0;      // 0-based receive window of the answer
    double sendReceive = 0;  // seconds since the start of the call
    double receive = 0;      // seconds since the start of the answered receive
    std::vector<Note> notes;  // not replayed yet (fewer than kNoteBatch with a replay)
    std::map<std::string, long> discard;  // decimation counters after the call
};

// Runs one exchange.  The socket's time-out is the length of one window; it
// is the same after the call as before.
ChannelResult exchange(velkor::transport::UdpSocket &sock, ChannelCall &call);

}  // namespace velkor::aerwin
