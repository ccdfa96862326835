#include "families/tmg/engine/tmg_udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "transport/sample_clock.hpp"
#include "transport/fork_child.hpp"

namespace velkor::families::tmg {

using velkor::proto::deadline_after;
using velkor::transport::UdpSocket;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exchanges running, per socket and asked master.  A stream reader beside
// them (a stream's stop, which reads without the exchange lock) leaves the
// socket to them: they route that master's frames and stream answers into
// its queue, and an answer of theirs is never taken by the reader.
class RunningExchanges {
public:
    static RunningExchanges &of() {
        // Never freed: exchanges may still end while the process exits.
        static auto *all = new RunningExchanges;
        return *all;
    }
    void add(const UdpSocket &s, const std::string &address, int delta) {
        adopt();
        std::lock_guard<std::mutex> hold(m_);
        auto key = std::make_pair(&s, address);
        if ((counts_[key] += delta) <= 0) counts_.erase(key);
    }
    bool any(const UdpSocket &s, const std::string &address) {
        adopt();
        std::lock_guard<std::mutex> hold(m_);
        return counts_.count(std::make_pair(&s, address)) != 0;
    }

private:
    // A forked child starts with none: the exchanges counted are the
    // parent's threads', which are not in the child (their entries are left).
    void adopt() noexcept {
        process_.adopt([this] {
            new (&m_) std::mutex;
            new (&counts_) decltype(counts_);
        });
    }

    std::mutex m_;
    std::map<std::pair<const UdpSocket *, std::string>, int> counts_;
    velkor::transport::ProcessLocks process_;
};

struct ExchangeRunning {
    const UdpSocket &s;
    const std::string &address;
    ExchangeRunning(const UdpSocket &s, const std::string &address) : s(s), address(address) {
        RunningExchanges::of().add(s, address, 1);
    }
    ~ExchangeRunning() { RunningExchanges::of().add(s, address, -1); }
    ExchangeRunning(const ExchangeRunning &) = delete;
    ExchangeRunning &operator=(const ExchangeRunning &) = delete;
};

// The receive leaves the socket alone for now.
bool gives_way(const UdpSocket &s, const ReceivePlan &limits) {
    return limits.besideExchanges && !limits.address.empty() && exchange_running(s, limits.address);
}

// One read waiting at most `timeout` seconds (none: without limit);
// nullopt on a time-out, or as soon as `elsewhere` says so (looked at
// every few milliseconds).
std::optional<Datagram> read_within(UdpSocket &s, const ReceivePlan &limits, std::optional<double> timeout) {
    constexpr double kSlice = 0.005, kGiveWay = 0.001;
    std::optional<Clock::time_point> end;
    if (timeout) end = deadline_after(Clock::now(), *timeout);
    for (;;) {
        const bool giveWay = gives_way(s, limits);
        if (!giveWay)
            if (auto d = try_read(s)) return d;
        if (limits.elsewhere && limits.elsewhere()) return std::nullopt;
        std::optional<double> wait;
        if (end) wait = std::max(0.0, std::chrono::duration<double>(*end - Clock::now()).count());
        if (giveWay) {
            if (wait && *wait <= 0) return std::nullopt;
            velkor::transport::sleep_until(deadline_after(Clock::now(), std::min(wait.value_or(kGiveWay), kGiveWay)));
            continue;
        }
        if (limits.elsewhere) wait = wait ? std::min(*wait, kSlice) : kSlice;
        if (!s.use("poll").ready(POLLIN, wait) && end && Clock::now() >= *end) {
            // one last look: a datagram may have come with the deadline
            return gives_way(s, limits) ? std::nullopt : try_read(s);
        }
    }
}

}  // namespace

void keep_read(std::vector<UdpReadStat> &reads, const UdpReadStat &read) {
    if (reads.size() < kReadStats)
        reads.push_back(read);
    else
        reads.back() = read;
}

bool exchange_running(const UdpSocket &s, const std::string &address) { return RunningExchanges::of().any(s, address); }

std::optional<Datagram> try_read(UdpSocket &s) {
    char buf[kDatagramSize];
    auto u = s.use("recvfrom");
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(u.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0) return Datagram{std::string(buf, std::size_t(n)), velkor::transport::address_text(from)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        velkor::transport::throw_errno("recvfrom");
    }
}

void send_datagram(UdpSocket &s, const std::string &data, const std::string &host, unsigned short port) {
    s.send_to({reinterpret_cast<const std::uint8_t *>(data.data()), data.size()}, host, port);
}

void pause_until(Clock::time_point until) {
    if (until <= Clock::now()) return;
    velkor::transport::sleep_until(until);
}

bool is_stream_control(const std::string &request) {
    return classify_datagram(reinterpret_cast<const std::uint8_t *>(request.data()), request.size()) ==
           DatagramKind::StreamControl;
}

bool is_upload(const std::string &datagram) {
    return is_upload_datagram(reinterpret_cast<const std::uint8_t *>(datagram.data()), datagram.size());
}

UdpReceived receive(UdpSocket &s, const ReceivePlan &limits, const Route &route, const Trace &trace) {
    UdpReceived r;
    const auto t = Clock::now();
    const int retries = std::max(1, limits.retries);
    const auto T = s.timeout();
    std::optional<Clock::time_point> deadline = limits.until;
    if (!deadline && T) deadline = deadline_after(t, *T * retries);
    for (bool first = true;; first = false) {
        // datagrams that keep coming end the receive when its time is over
        if (!first && deadline && Clock::now() >= *deadline) {
            r.kind = limits.wait ? UdpReceived::Kind::Timeout : UdpReceived::Kind::Nothing;
            return r;
        }
        std::optional<Datagram> dg;
        for (int j = 0;; ++j) {
            if (!limits.wait) {
                dg = gives_way(s, limits) ? std::nullopt : try_read(s);
                if (!dg) {
                    r.kind = UdpReceived::Kind::Nothing;
                    return r;
                }
            } else {
                std::optional<double> limit = T;
                if (deadline) {
                    double left = std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
                    limit = std::min(*T, left);
                }
                dg = read_within(s, limits, limit);
                if (!dg && limits.elsewhere && limits.elsewhere()) {
                    r.kind = UdpReceived::Kind::Nothing;
                    return r;
                }
            }
            if (dg) {
                keep_read(r.reads, {since(t), j});
                break;
            }
            if (j >= retries - 1 || (deadline && Clock::now() >= *deadline)) {
                r.kind = UdpReceived::Kind::Timeout;
                return r;
            }
        }
        if (trace.received) trace.received(dg->data);
        const bool any = limits.address.empty();
        const bool fromAddress = any || dg->sender == limits.address;
        if (!any && fromAddress) r.heard = true;
        auto *bytes = reinterpret_cast<const std::uint8_t *>(dg->data.data());
        switch (classify_datagram(bytes, dg->data.size())) {
        case DatagramKind::TooShort:
            if (!fromAddress) continue;  // another sender's garbage fails nobody's exchange
            r.kind = UdpReceived::Kind::TooShort;
            r.datagram = std::move(*dg);
            return r;
        case DatagramKind::Event:
            route(DatagramKind::Event, std::move(*dg));
            continue;
        case DatagramKind::Stream:
            if (limits.readStream) break;
            route(DatagramKind::Stream, std::move(*dg));
            continue;
        case DatagramKind::StreamControl:
            if (!fromAddress || limits.routeStreamControl) {
                route(DatagramKind::StreamControl, std::move(*dg));
                continue;
            }
            break;
        case DatagramKind::Other:
            if (!fromAddress) {
                route(DatagramKind::Other, std::move(*dg));
                continue;
            }
            if (limits.readStream && !any) continue;  // an exchange's answer: it asks again
            if (limits.dropChunks && !any && is_upload(dg->data)) continue;  // left by a failed upload
            break;
        }
        r.kind = UdpReceived::Kind::Answer;
        r.datagram = std::move(*dg);
        return r;
    }
}

void drain(UdpSocket &s, const std::string &dropFrom, const Route &route, const Trace &trace,
           bool dropStreamControl, std::optional<Clock::time_point> until) {
    if (!until)
        if (auto T = s.timeout()) until = deadline_after(Clock::now(), *T);
    for (bool first = true; first || !until || Clock::now() < *until; first = false) {
        auto dg = try_read(s);
        if (!dg) return;
        if (trace.received) trace.received(dg->data);
        auto *bytes = reinterpret_cast<const std::uint8_t *>(dg->data.data());
        DatagramKind kind = classify_datagram(bytes, dg->data.size());
        if (kind == DatagramKind::TooShort) continue;
        const bool stale = kind == DatagramKind::Other || (kind == DatagramKind::StreamControl && dropStreamControl);
        if (stale && dg->sender == dropFrom) continue;
        route(kind, std::move(*dg));
    }
}

Exchanged exchange(UdpSocket &s, const ExchangePlan &limits, const Route &route, const Trace &trace) {
    Exchanged x;
    const auto t0 = Clock::now();
    const double wait = limits.wait < 0 ? 0.0 : limits.wait;
    ReceivePlan rs;
    rs.address = limits.address;
    rs.retries = limits.recvRetries;
    ExchangeRunning running(s, limits.address);
    const bool streamRequest = is_stream_control(limits.request);
    rs.routeStreamControl = !streamRequest;
    rs.dropChunks = !is_upload(limits.request);
    const auto T = s.timeout();
    for (int i = 0; i < std::max(1, limits.sendRetries); ++i) {
        // the attempt's time, the drop of pending datagrams included
        const auto start = Clock::now();
        std::optional<Clock::time_point> drainEnd;
        if (T) {
            drainEnd = deadline_after(start, *T);
            rs.until = deadline_after(start, *T * std::max(1, limits.recvRetries));
        }
        drain(s, limits.address, route, trace, streamRequest, drainEnd);
        if (trace.sent) trace.sent();
        send_datagram(s, limits.request, limits.address, limits.port);
        const auto sentAt = Clock::now();
        UdpReceived r = receive(s, rs, route, trace);
        x.heard = x.heard || r.heard;
        for (const UdpReadStat &read : r.reads) keep_read(x.reads, read);
        if (r.kind == UdpReceived::Kind::Timeout) {
            ++x.timedOutCycles;
            continue;
        }
        x.datagram = std::move(r.datagram);
        if (r.kind == UdpReceived::Kind::TooShort) {
            x.kind = Exchanged::Kind::TooShort;
            return x;
        }
        pause_until(deadline_after(sentAt, wait));
        x.kind = Exchanged::Kind::Answer;
        x.sendRepeat = i;
        x.seconds = since(t0);
        return x;
    }
    x.kind = Exchanged::Kind::Timeout;
    return x;
}

}  // namespace velkor::families::tmg
