#include "families/tmg/engine/tmg_udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "transport/sample_clock.hpp"

namespace velkor::families::tmg {

using velkor::proto::deadline_after;
using velkor::transport::UdpSocket;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exchanges running, per socket and asked master, with the threads that
// run them.  A stream reader beside them (a stream's stop, which reads
// without the exchange lock) leaves the socket to them: they route that
// master's frames and stream answers into its queue, and an answer of
// theirs is never taken by the reader.
class RunningExchanges {
public:
    static RunningExchanges &of() {
        // Never freed: exchanges may still end while the process exits.
        static auto *all = new RunningExchanges;
        return *all;
    }
    void add(const UdpSocket &s, const std::string &address) {
        std::lock_guard<std::mutex> hold(m_);
        threads_[std::make_pair(&s, address)].push_back(std::this_thread::get_id());
    }
    void remove(const UdpSocket &s, const std::string &address) {
        std::lock_guard<std::mutex> hold(m_);
        auto it = threads_.find(std::make_pair(&s, address));
        if (it == threads_.end()) return;
        auto &ids = it->second;
        auto mine = std::find(ids.begin(), ids.end(), std::this_thread::get_id());
        if (mine != ids.end()) ids.erase(mine);
        if (ids.empty()) threads_.erase(it);
    }
    // Any thread runs one; `otherThan`: a thread other than the caller.
    bool any(const UdpSocket &s, const std::string &address, bool otherThan) {
        std::lock_guard<std::mutex> hold(m_);
        auto it = threads_.find(std::make_pair(&s, address));
        if (it == threads_.end()) return false;
        if (!otherThan) return true;
        const auto me = std::this_thread::get_id();
        return std::any_of(it->second.begin(), it->second.end(), [me](std::thread::id t) { return t != me; });
    }

private:
    std::mutex m_;
    std::map<std::pair<const UdpSocket *, std::string>, std::vector<std::thread::id>> threads_;
};

// What each master (per socket) left behind its recent exchanges: the
// answers still owed to attempts an exchange gave up on (it repeated its
// request, or timed out), with the end of the time they may still come in,
// and the answers the exchanges took, with their requests, for as long.
// An owed answer arrives during a later exchange and would pass for its
// answer: the next exchange waits for them first, quietly, and drops them.
//
// A TMG answer names its command and port but no index, so a second copy
// of a recent answer (a link that duplicates) is told only by its bytes.
// Each answer taken may come again as often as the exchange sent its
// request, twice over, less the one taken: the answers of the other
// attempts and a copy of each answer, on a link that delivers a datagram at
// most twice.  Each datagram of the master met with those bytes uses one of
// them up; once they are used up, the bytes are an answer of their own.
class MasterRecords {
public:
    static MasterRecords &of() {
        // Never freed: exchanges may still end while the process exits.
        static auto *all = new MasterRecords;
        return *all;
    }
    void owe(const UdpSocket &s, const std::string &address, int count, Clock::time_point until) {
        std::lock_guard<std::mutex> hold(m_);
        Record &r = record(s, address);
        r.owed += count;
        r.until = std::max(r.until, until);
    }
    // What is owed now (none when nothing is or its time is over); taken
    // out: the caller settles it.
    std::optional<std::pair<int, Clock::time_point>> take_owed(const UdpSocket &s, const std::string &address) {
        std::lock_guard<std::mutex> hold(m_);
        auto it = records_.find(std::make_pair(s.serial(), address));
        if (it == records_.end()) return std::nullopt;
        Record &r = it->second;
        const int owed = std::exchange(r.owed, 0);
        if (owed <= 0 || r.until <= Clock::now()) return std::nullopt;
        return std::make_pair(owed, r.until);
    }
    // `answer` taken for `request` after `sends` sends; its copies may come
    // until `until`.  It replaces the answer taken before for that request.
    void took(const UdpSocket &s, const std::string &address, const std::string &request, const std::string &answer,
              int sends, Clock::time_point until) {
        std::lock_guard<std::mutex> hold(m_);
        auto &recent = record(s, address).taken;
        const auto now = Clock::now();
        std::erase_if(recent, [&](const Taken &t) { return t.until <= now || t.request == request; });
        if (recent.size() >= kTaken) recent.erase(recent.begin());
        recent.push_back({request, answer, until, 2 * std::max(1, sends) - 1});
    }
    // A datagram of the master dropped before a send: a copy it may be is
    // one copy fewer to come.
    void dropped(const UdpSocket &s, const std::string &address, const std::string &datagram) {
        std::lock_guard<std::mutex> hold(m_);
        auto it = records_.find(std::make_pair(s.serial(), address));
        if (it == records_.end()) return;
        for (Taken &t : it->second.taken)
            if (t.answer == datagram && t.copies > 0) {
                --t.copies;
                return;
            }
    }
    // `answer`, come for `request`, is taken as a copy of a recent answer
    // of another request (and used up as one): true.  Not when it is also
    // the recent answer of this request, nor when both requests are
    // confirmations of one command (the same bytes by right).
    bool copy(const UdpSocket &s, const std::string &address, const std::string &request, const std::string &answer) {
        std::lock_guard<std::mutex> hold(m_);
        auto it = records_.find(std::make_pair(s.serial(), address));
        if (it == records_.end()) return false;
        auto &recent = it->second.taken;
        const auto now = Clock::now();
        auto *r = reinterpret_cast<const std::uint8_t *>(request.data());
        const bool confirmed = is_confirmed_request(r, request.size());
        Taken *of = nullptr;
        for (Taken &t : recent) {
            if (t.answer != answer || t.until <= now) continue;
            if (t.request == request) return false;
            auto *l = reinterpret_cast<const std::uint8_t *>(t.request.data());
            if (confirmed && is_confirmed_request(l, t.request.size()) && r[3] == l[3]) return false;
            if (t.copies > 0 && !of) of = &t;
        }
        if (!of) return false;
        --of->copies;
        return true;
    }

private:
    struct Taken {
        std::string request, answer;
        Clock::time_point until;
        int copies;  // that may still come
    };
    struct Record {
        int owed = 0;
        Clock::time_point until{};
        std::vector<Taken> taken;  // the oldest first
    };
    // Answers kept per master at most (the oldest goes first).
    static constexpr std::size_t kTaken = 16;
    // Records of sockets long closed stay behind: past a bound, those of the
    // oldest sockets go.
    static constexpr std::size_t kRecords = 1024;
    Record &record(const UdpSocket &s, const std::string &address) {
        auto key = std::make_pair(s.serial(), address);
        auto it = records_.find(key);
        if (it != records_.end()) return it->second;
        if (records_.size() >= kRecords) records_.erase(records_.begin());
        return records_[key];
    }
    std::mutex m_;
    std::map<std::pair<std::uint64_t, std::string>, Record> records_;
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

bool exchange_running(const UdpSocket &s, const std::string &address) {
    return RunningExchanges::of().any(s, address, false);
}

bool exchange_running_elsewhere(const UdpSocket &s, const std::string &address) {
    return RunningExchanges::of().any(s, address, true);
}

ExchangeRunning::ExchangeRunning(const UdpSocket &s, const std::string &address) : s_(s), address_(address) {
    RunningExchanges::of().add(s, address);
}

ExchangeRunning::~ExchangeRunning() { RunningExchanges::of().remove(s_, address_); }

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

namespace {

// One datagram met ahead of a request to `dropFrom`: a short one is
// dropped, so is a stale one of `dropFrom` (an answer; a stream answer when
// the request is itself a stream start or stop), for which true is
// returned; the rest is routed.
bool drop_stale_or_route(const UdpSocket &s, Datagram &&dg, const std::string &dropFrom, const Route &route,
                         const Trace &trace, bool dropStreamControl) {
    if (trace.received) trace.received(dg.data);
    auto *bytes = reinterpret_cast<const std::uint8_t *>(dg.data.data());
    DatagramKind kind = classify_datagram(bytes, dg.data.size());
    if (kind == DatagramKind::TooShort) return false;
    const bool stale = kind == DatagramKind::Other || (kind == DatagramKind::StreamControl && dropStreamControl);
    if (stale && dg.sender == dropFrom) {
        if (kind == DatagramKind::Other) MasterRecords::of().dropped(s, dropFrom, dg.data);
        return true;
    }
    route(kind, std::move(dg));
    return false;
}

}  // namespace

void drain(UdpSocket &s, const std::string &dropFrom, const Route &route, const Trace &trace,
           bool dropStreamControl, std::optional<Clock::time_point> until) {
    if (!until)
        if (auto T = s.timeout()) until = deadline_after(Clock::now(), *T);
    for (bool first = true; first || !until || Clock::now() < *until; first = false) {
        auto dg = try_read(s);
        if (!dg) return;
        drop_stale_or_route(s, std::move(*dg), dropFrom, route, trace, dropStreamControl);
    }
}

namespace {

// Waits for the answers owed by `address` (MasterRecords) until they have
// come or their time is over, and drops them; what else comes is routed.
void settle_owed(UdpSocket &s, const std::string &address, const Route &route, const Trace &trace,
                 bool dropStreamControl) {
    auto owed = MasterRecords::of().take_owed(s, address);
    if (!owed) return;
    ReceivePlan quiet;
    for (int left = owed->first; left > 0;) {
        const double wait = std::chrono::duration<double>(owed->second - Clock::now()).count();
        if (wait <= 0) return;
        std::optional<Datagram> dg = read_within(s, quiet, wait);
        if (!dg) return;
        if (drop_stale_or_route(s, std::move(*dg), address, route, trace, dropStreamControl)) --left;
    }
}

}  // namespace

Exchanged exchange(UdpSocket &s, const ExchangePlan &limits, const Route &route, const Trace &trace) {
    Exchanged x;
    const auto t0 = Clock::now();
    const double wait = limits.wait < 0 ? 0.0 : limits.wait;
    ReceivePlan rs;
    rs.address = limits.address;
    rs.retries = limits.recvRetries;
    ExchangeRunning running(s, limits.address);
    const bool streamRequest = is_stream_control(limits.request);
    const bool upload = is_upload(limits.request);
    const bool copiesTold = !streamRequest && !upload;
    rs.routeStreamControl = !streamRequest;
    rs.dropChunks = !upload;
    const auto T = s.timeout();
    // Answers of the attempts given up (a repeated or unanswered request)
    // are owed, and copies of the answer taken may come, for two attempts'
    // time after the exchange ends (the answer taken may itself be an
    // earlier attempt's, as late as the one owed).  An answer taken for a
    // copy may have been this request's own: it counts as one of them.
    auto window = [&] { return deadline_after(Clock::now(), 2 * T.value_or(0) * std::max(1, limits.recvRetries)); };
    struct Owe {
        const UdpSocket &s;
        const std::string &address;
        bool timed;
        std::function<Clock::time_point()> window;
        int sent = 0, taken = 0;
        ~Owe() {
            if (sent > taken && timed) MasterRecords::of().owe(s, address, sent - taken, window());
        }
    } owe{s, limits.address, T.has_value(), window};
    // The first answer taken for a copy of another request's recent answer
    // sends the request again at once, one attempt beyond `sendRetries`.
    bool askedAgain = false;
    settle_owed(s, limits.address, route, trace, streamRequest);
    for (int i = 0; i < std::max(1, limits.sendRetries) + (askedAgain ? 1 : 0); ++i) {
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
        ++owe.sent;
        const auto sentAt = Clock::now();
        UdpReceived r;
        bool again = false;
        for (;;) {
            r = receive(s, rs, route, trace);
            x.heard = x.heard || r.heard;
            for (const UdpReadStat &read : r.reads) keep_read(x.reads, read);
            if (r.kind != UdpReceived::Kind::Answer || !copiesTold ||
                !MasterRecords::of().copy(s, limits.address, limits.request, r.datagram.data))
                break;
            ++owe.taken;
            if (!askedAgain) {
                askedAgain = again = true;
                break;
            }
        }
        if (again) continue;
        if (r.kind == UdpReceived::Kind::Timeout) {
            ++x.timedOutCycles;
            continue;
        }
        ++owe.taken;
        x.datagram = std::move(r.datagram);
        if (r.kind == UdpReceived::Kind::TooShort) {
            x.kind = Exchanged::Kind::TooShort;
            return x;
        }
        if (T) MasterRecords::of().took(s, limits.address, limits.request, x.datagram.data, owe.sent, window());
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
