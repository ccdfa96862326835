#include "families/iq2/engine/iq2_link.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "transport/serial_line.hpp"
#include "transport/socket_base.hpp"
#include "transport/tcp_socket.hpp"

namespace velkor::iq2 {

using velkor::transport::TimedOut;
using clock = std::chrono::steady_clock;

namespace {

void pause_for(double secs) {
    if (secs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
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

}  // namespace

bool tcp_drain(velkor::transport::TcpSocket &sock) {
    try {
        while (ready_within(sock, 0.0)) {
            if (sock.recv(4096).empty()) return true;
        }
    } catch (const std::system_error &e) {
        if (is_reset(e)) return true;
        throw;
    }
    return false;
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
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 || pauseFirst) pause_for(pause);
        if (!ready_within(sock, timeout)) {
            out.status = TcpReceive::TimedOut;
            return out;
        }
        std::string head = sock.recv(1);
        if (head.empty()) {
            out.status = TcpReceive::Closed;
            return out;
        }
        std::size_t want = std::uint8_t(head[0]);
        if (want == 0) continue;
        std::string reply = head;
        auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
        while (reply.size() < want + 1) {
            if (!ready_within(sock, left(deadline))) {
                out.status = TcpReceive::TimedOut;
                return out;
            }
            std::string more = sock.recv(want + 1 - reply.size());
            if (more.empty()) {
                out.status = TcpReceive::Closed;
                return out;
            }
            reply += more;
        }
        out.status = TcpReceive::Ok;
        out.reply = std::move(reply);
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
    auto limit = std::chrono::microseconds(std::int64_t(timeout * 1e6));
    std::size_t announced = 0;
    std::vector<std::uint8_t> body;
    if (attempts < 1) attempts = 1;
    for (;;) {
        if (beforeWrite) beforeWrite();
        try {
            while (!line.read(4096, std::chrono::microseconds(0)).empty()) {
            }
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
