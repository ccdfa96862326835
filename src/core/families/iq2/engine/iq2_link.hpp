// Carrying one IQI telegram over a link, without Python: the receive loop of
// the TCP master and the write-and-read attempts of the serial master.
// Callers release the GIL around these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velkor::transport {
class TcpSocket;
class SerialLine;
}  // namespace velkor::transport

namespace velkor::iq2 {

// ---- TCP

// Drops whatever the master sent before the next request (a late reply of
// an earlier exchange).  True when the master has closed the connection or
// the socket is closed (a reopening failed while the master was away): the
// link is to be opened again.
bool tcp_drain(velkor::transport::TcpSocket &sock);

struct TcpReceive {
    enum Status {
        Ok,        // reply complete: the length byte and that many bytes
        TimedOut,  // nothing within the time-out (the bytes so far dropped)
        Closed,    // the master closed the connection
        NoReply,   // every attempt brought a length byte 0
    } status = NoReply;
    std::string reply;  // Ok: the length byte first
    int attempt = 0;    // Ok: the attempt that completed the reply, from 0
};

// At most `attempts` receive attempts, each after `pause` seconds: a length
// byte (waiting at most `timeout`), then the body until the length byte is
// satisfied or `timeout` has passed since the body began.  A length byte 0
// asks for no body: the next attempt reads a new length byte.  Without
// `pauseFirst` the first attempt starts at once (its caller has paused).
TcpReceive tcp_receive(velkor::transport::TcpSocket &sock, int attempts, double timeout, double pause,
                       bool pauseFirst = true);

// ---- serial line

struct SerialExchange {
    enum Status {
        Ok,
        WriteFailed,  // emptying the line or writing failed: `error` holds the errno
        InvalidSize,  // the last length byte was 0, or none arrived
        TimedOut,     // a length byte came, its body did not
    } status = InvalidSize;
    std::vector<std::uint8_t> reply;  // Ok: the length byte first
    int failures = 0;                 // failed attempts before the result
    int error = 0;
};

// Up to `attempts` attempts: empty the line, write the telegram, pause
// `wait` seconds, read the length byte and the body (each read bounded by
// the line's time-out `timeout`).  `beforeWrite`, when given, runs before
// each write.  A read that fails throws std::system_error.  An exchange
// with a read that ran out of time marks the line, and the next exchange
// lets it fall quiet before it empties it (SerialLine::settle), so that an
// answer within `timeout` of the failure is dropped, not taken.
SerialExchange serial_exchange(velkor::transport::SerialLine &line, const std::uint8_t *telegram,
                               std::size_t size, int attempts, double timeout, double wait,
                               const std::function<void()> &beforeWrite = {});

}  // namespace velkor::iq2
