#include "families/iq2/engine/iq2_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "transport/answer_owed.hpp"
#include "transport/serial_line.hpp"
#include "transport/socket_base.hpp"
#include "transport/tcp_socket.hpp"

namespace velkor::iq2 {

using velkor::transport::TimedOut;
using clock = std::chrono::steady_clock;

namespace {

void pause_for(double secs) {
    if (secs > 0) std::this_thread::sleep_for(velkor::proto::span_of(secs));
}

// Whether the socket has something to read within `secs` (0: now), without
// the cost of an exception for the common "not yet" of the drain.
bool ready_within(const velkor::transport::TcpSocket &sock, double secs) {
    return sock.use("poll").ready(POLLIN, secs < 0 ? 0.0 : secs);
}

double left(clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - clock::now()).count();
}

bool is_reset(const std::system_error &e) { return e.code().value() == ECONNRESET; }

// The longest telegram: its length byte and 255 bytes.
constexpr std::size_t kMaxTelegram = 256;

// Appends one receive of at most `max` bytes to `buf`: at once when bytes
// wait (as they do after the pause), otherwise once they come within `secs`.
// False when nothing came in time; `buf` unchanged means the master closed.
bool receive_within(velkor::transport::TcpSocket &sock, std::string &buf, std::size_t max, double secs) {
    {
        auto u = sock.use("recv");
        std::size_t had = buf.size();
        buf.resize(had + max);
        ssize_t n = ::recv(u.fd(), buf.data() + had, max, MSG_DONTWAIT);
        int err = errno;
        buf.resize(n > 0 ? had + std::size_t(n) : had);
        if (n >= 0) return true;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            throw std::system_error(err, std::generic_category(), "recv");
    }
    if (!ready_within(sock, secs)) return false;
    buf += sock.recv(max);
    return true;
}

}  // namespace

// Receives that do not wait: nothing waiting costs one system call.
bool tcp_drain(velkor::transport::TcpSocket &sock) {
    if (!sock.is_open()) return true;
    auto u = sock.use("recv");
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(u.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) {
            u.check_open("recv");  // a socket closed meanwhile reads as the end of the stream
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == ECONNRESET) return true;
        velkor::transport::throw_errno("recv");
    }
}

namespace {

TcpReceive receive(velkor::transport::TcpSocket &sock, int attempts, double timeout, double pause, bool pauseFirst);

}  // namespace

TcpReceive tcp_receive(velkor::transport::TcpSocket &sock, int attempts, double timeout, double pause,
                       bool pauseFirst) {
    try {
        return receive(sock, attempts, timeout, pause, pauseFirst);
    } catch (const std::system_error &e) {
        if (!is_reset(e)) throw;
        TcpReceive out;
        out.status = TcpReceive::Closed;
        return out;
    }
}

namespace {

TcpReceive receive(velkor::transport::TcpSocket &sock, int attempts, double timeout, double pause, bool pauseFirst) {
    TcpReceive out;
    // What came and is not used yet: one receive takes what waits, up to a
    // whole telegram; bytes behind the reply are dropped with it, as the
    // next exchange would drop them before its request.
    std::string buf;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 || pauseFirst) pause_for(pause);
        if (buf.empty()) {
            if (!receive_within(sock, buf, kMaxTelegram, timeout)) {
                out.status = TcpReceive::TimedOut;
                return out;
            }
            if (buf.empty()) {
                out.status = TcpReceive::Closed;
                return out;
            }
        }
        std::size_t want = std::uint8_t(buf[0]) + std::size_t(1);
        if (want == 1) {
            buf.erase(0, 1);
            continue;
        }
        auto deadline = velkor::proto::deadline_after(clock::now(), timeout);
        while (buf.size() < want) {
            std::size_t had = buf.size();
            if (!receive_within(sock, buf, want - had, left(deadline))) {
                out.status = TcpReceive::TimedOut;
                return out;
            }
            if (buf.size() == had) {
                out.status = TcpReceive::Closed;
                return out;
            }
        }
        buf.resize(want);
        out.status = TcpReceive::Ok;
        out.reply = std::move(buf);
        out.attempt = attempt;
        return out;
    }
    out.status = TcpReceive::NoReply;
    return out;
}

}  // namespace

SerialExchange serial_exchange(velkor::transport::SerialLine &line, const std::uint8_t *telegram,
                               std::size_t size, int attempts, double timeout, double wait,
                               const std::function<void()> &beforeWrite) {
    SerialExchange out;
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(velkor::proto::span_of(timeout));
    std::size_t announced = 0;
    std::vector<std::uint8_t> body;
    // Whether a read ran out of time: its answer may still come after the
    // exchange (within it, a late answer answers the same request again).
    // An attempt cut in any way leaves the line marked as a time-out does.
    bool late = false;
    velkor::transport::AnswerOwed owed([&line, limit] { line.mark_late_answer(limit); });
    if (attempts < 1) attempts = 1;
    for (;;) {
        if (beforeWrite) beforeWrite();
        try {
            line.settle();
            while (!line.read(4096, std::chrono::microseconds(0)).empty()) {
            }
            owed.sent();
            line.write(telegram, size);
        } catch (const std::system_error &e) {
            out.status = SerialExchange::WriteFailed;
            out.error = e.code().value();
            return out;
        }
        pause_for(wait);
        std::vector<std::uint8_t> head = line.read(1, limit);
        body.clear();
        if (!head.empty()) {
            announced = head[0];
            if (announced > 0) body = line.read(announced, limit);
        }
        if (head.empty() || body.size() < head[0]) late = true;
        if (!late) owed.answered();
        if (!body.empty() && announced != 0) {
            out.status = SerialExchange::Ok;
            out.reply.reserve(body.size() + 1);
            out.reply.push_back(std::uint8_t(announced));
            out.reply.insert(out.reply.end(), body.begin(), body.end());
            return out;
        }
        if (++out.failures >= attempts) break;
    }
    out.status = announced == 0 ? SerialExchange::InvalidSize : SerialExchange::TimedOut;
    return out;
}

}  // namespace velkor::iq2
