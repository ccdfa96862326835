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
#include "transport/fork_child.hpp"
#include "transport/udp_answer_judge.hpp"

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
        adopt();
        std::lock_guard<std::mutex> hold(m_);
        threads_[std::make_pair(&s, address)].push_back(std::this_thread::get_id());
    }
    void remove(const UdpSocket &s, const std::string &address) {
        adopt();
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
        adopt();
        std::lock_guard<std::mutex> hold(m_);
        auto it = threads_.find(std::make_pair(&s, address));
        if (it == threads_.end()) return false;
        if (!otherThan) return true;
        const auto me = std::this_thread::get_id();
        return std::any_of(it->second.begin(), it->second.end(), [me](std::thread::id t) { return t != me; });
    }

private:
    // A forked child starts with none: the exchanges recorded are the
    // parent's threads', which are not in the child (their entries are left).
    void adopt() noexcept {
        process_.adopt([this] {
            new (&m_) std::mutex;
            new (&threads_) decltype(threads_);
        });
    }

    std::mutex m_;
    std::map<std::pair<const UdpSocket *, std::string>, std::vector<std::thread::id>> threads_;
    velkor::transport::ProcessLocks process_;
};

using velkor::transport::AnswerJudge;
using Judged = AnswerJudge::Judged;
using Verdict = AnswerJudge::Verdict;
using Road = AnswerJudge::Road;

// The code of an error answer, whatever the request.
constexpr std::uint8_t kErrorCode = 0x02;

// The code of an answer as the judge compares it with a request's answer
// codes (an error answer's: none, any request's answer may be one).
int answer_code(const std::string &datagram) {
    const int code = datagram.size() >= 4 ? std::uint8_t(datagram[3]) : -1;
    return code == kErrorCode ? -1 : code;
}

// A datagram of the asked master, as its judge sees it on `road`.
Judged judged(AnswerJudge &judge, Road road, const Datagram &dg) {
    // the request of its code and port (an upload's, a stream stop's)
    std::string request;
    if (road == Road::Chunk || road == Road::Stream || road == Road::StreamQueue)
        request = std::string("\x05\x00\x02", 3) + dg.data.substr(3, 2);
    return judge.judge({.road = road,
                        .bytes = dg.data,
                        .arrived = dg.arrived,
                        .settleCode = is_settle_answer(dg.data),
                        .refusal = is_master_error_of_port0(dg.data),
                        .code = answer_code(dg.data),
                        .request = request.empty() ? nullptr : &request});
}

// The judge of a receive or drain that no exchange asked for (an upload's
// chunks, a stream stop's answer, the drop of stale datagrams ahead of a
// request sent on its own): an upload's answers are its chunks.
AnswerJudge::Exchange on_its_own() {
    AnswerJudge::Exchange x;
    x.answerCodes.set(0x16);
    return x;
}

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
        Clock::time_point arrived;
        ssize_t n = velkor::transport::recv_stamped(u.fd(), buf, sizeof buf, MSG_DONTWAIT, from, arrived);
        if (n >= 0) return Datagram{std::string(buf, std::size_t(n)), velkor::transport::address_text(from), arrived};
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
    // the asked master's datagrams are judged by the exchange's judge, else
    // by one of the receive's own
    std::optional<AnswerJudge> own;
    auto judge = [&](Road road, const Datagram &dg) {
        AnswerJudge *j = limits.judge;
        if (!j) j = own ? &*own : &own.emplace(s, limits.address, on_its_own());
        return judged(*j, road, dg).verdict;
    };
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
                if (!any && fromAddress && judge(Road::StreamQueue, *dg) == Verdict::Stale) continue;
                route(DatagramKind::StreamControl, std::move(*dg));
                continue;
            }
            if (limits.streamAnswer && !any && judge(Road::Stream, *dg) == Verdict::Stale) continue;
            break;
        case DatagramKind::Other:
            if (!fromAddress) {
                route(DatagramKind::Other, std::move(*dg));
                continue;
            }
            if (limits.readStream && !any) continue;  // an exchange's answer: it asks again
            if (limits.dropChunks && !any && is_upload(dg->data)) {  // left by a failed upload, or a copy
                judge(Road::LeftChunk, *dg);
                continue;
            }
            // an upload's chunks answer its one request; another answer is
            // a settle's, stale or another request's, or the master's answer
            // to the upload request
            if (limits.chunks && !any &&
                judge(is_upload(dg->data) ? Road::Chunk : Road::UploadOther, *dg) == Verdict::Stale)
                continue;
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
// returned; the rest is routed.  A stale answer is one owed to an attempt
// given up, or a stray (AnswerJudge).
bool drop_stale_or_route(AnswerJudge &judge, Datagram &&dg, const std::string &dropFrom, const Route &route,
                         const Trace &trace, bool dropStreamControl) {
    if (trace.received) trace.received(dg.data);
    auto *bytes = reinterpret_cast<const std::uint8_t *>(dg.data.data());
    DatagramKind kind = classify_datagram(bytes, dg.data.size());
    if (kind == DatagramKind::TooShort) return false;
    const bool stale = kind == DatagramKind::Other || (kind == DatagramKind::StreamControl && dropStreamControl);
    if (stale && dg.sender == dropFrom) {
        if (kind == DatagramKind::Other) judged(judge, Road::Drain, dg);
        return true;
    }
    // a stream answer for the stream's queue (a stop's), unless a copy
    if (kind == DatagramKind::StreamControl && !dropFrom.empty() && dg.sender == dropFrom &&
        judged(judge, Road::StreamQueue, dg).verdict == Verdict::Stale)
        return true;
    route(kind, std::move(dg));
    return false;
}

void drain(UdpSocket &s, AnswerJudge &judge, const std::string &dropFrom, const Route &route, const Trace &trace,
           bool dropStreamControl, std::optional<Clock::time_point> until) {
    if (!until)
        if (auto T = s.timeout()) until = deadline_after(Clock::now(), *T);
    for (bool first = true; first || !until || Clock::now() < *until; first = false) {
        auto dg = try_read(s);
        if (!dg) return;
        drop_stale_or_route(judge, std::move(*dg), dropFrom, route, trace, dropStreamControl);
    }
}

// The waits the judge asks for before a send, each followed by the drop of
// what came meanwhile (an owed answer met moves the wait on; a few rounds
// at most); then the judge's word on the send.
AnswerJudge::BeforeSend wait_for_quiet(UdpSocket &s, AnswerJudge &judge, const std::string &address,
                                       const Route &route, const Trace &trace, bool dropStreamControl,
                                       bool *waited = nullptr) {
    for (;;) {
        auto b = judge.before_send();
        if (!b.waitUntil) return b;
        pause_until(*b.waitUntil);
        if (waited) *waited = true;
        drain(s, judge, address, route, trace, dropStreamControl, std::nullopt);
    }
}

}  // namespace

void drain(UdpSocket &s, const std::string &dropFrom, const Route &route, const Trace &trace,
           bool dropStreamControl, std::optional<Clock::time_point> until) {
    AnswerJudge judge(s, dropFrom, on_its_own());
    drain(s, judge, dropFrom, route, trace, dropStreamControl, until);
}

bool wait_for_quiet(UdpSocket &s, const std::string &address, const Route &route, const Trace &trace,
                    bool dropStreamControl) {
    AnswerJudge judge(s, address, on_its_own());
    bool waited = false;
    wait_for_quiet(s, judge, address, route, trace, dropStreamControl, &waited);
    return waited;
}

const std::string &settle_request() {
    static const std::string request("\x05\x00\x02\x67\x00", 5);
    return request;
}

bool is_settle_answer(const std::string &datagram) {
    return datagram.size() >= 4 && datagram[2] == 0x02 && std::uint8_t(datagram[3]) == 0x67;
}

bool is_master_error_of_port0(const std::string &datagram) {
    return datagram.size() == 6 && datagram[2] == 0x02 && datagram[3] == 0x02 && datagram[4] == 0x00;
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
    const bool upload = is_upload(limits.request);
    rs.routeStreamControl = !streamRequest;
    rs.dropChunks = !upload;
    const auto T = s.timeout();
    AnswerJudge::Exchange what;
    what.request = limits.request;
    // the request's own answer settles what came before it
    what.selfSettling = is_settle_answer(limits.request);
    // a request of another port than 0 has no refusal of port 0 for an answer
    what.ownRefusal = !(limits.request.size() > 4 && limits.request[4] != 0);
    what.answerCodes = limits.answerCodes;
    what.timeout = T;
    what.reads = limits.recvRetries;
    AnswerJudge judge(s, limits.address, std::move(what));
    rs.judge = &judge;
    // what the exchange gave up on is owed once it ends, however it ends
    struct End {
        AnswerJudge &judge;
        ~End() { judge.end(); }
    } end{judge};
    const int attempts = std::max(1, limits.sendRetries);
    int again = 0;
    for (int used = 0; used < attempts;) {
        // the attempt's time, the drop of pending datagrams included (after
        // the wait for the copies of earlier answers, on a link that makes them)
        wait_for_quiet(s, judge, limits.address, route, trace, streamRequest);
        const auto start = Clock::now();
        std::optional<Clock::time_point> drainEnd;
        if (T) {
            drainEnd = deadline_after(start, *T);
            rs.until = deadline_after(start, *T * std::max(1, limits.recvRetries));
        }
        drain(s, judge, limits.address, route, trace, streamRequest, drainEnd);
        const bool settling = judge.settles();
        if (!settling && trace.sent) trace.sent();
        if (settling && trace.settleSent) trace.settleSent(settle_request());
        send_datagram(s, settling ? settle_request() : limits.request, limits.address, limits.port);
        judge.sent();
        const auto sentAt = Clock::now();
        UdpReceived r;
        enum { Wait, Answered, Settled, Again } next = Wait;
        while (next == Wait) {
            // an answer held back is taken at its time unless another comes behind it
            const auto until = rs.until;
            if (judge.held()) rs.until = std::min(until.value_or(judge.held()->until), judge.held()->until);
            r = receive(s, rs, route, trace);
            rs.until = until;
            x.heard = x.heard || r.heard;
            for (const UdpReadStat &read : r.reads) keep_read(x.reads, read);
            if (r.kind != UdpReceived::Kind::Answer && judge.held()) {
                // nothing came behind it: it is the request's own
                auto held = judge.take_held();
                r.kind = UdpReceived::Kind::Answer;
                r.datagram = Datagram{std::move(held.bytes), limits.address, held.arrived};
                next = Answered;
            }
            if (r.kind != UdpReceived::Kind::Answer || next == Answered) break;
            const Judged j = judged(judge, Road::Answer, r.datagram);
            switch (j.verdict) {
            case Verdict::Settled:
                next = Settled;
                break;
            case Verdict::Again:
                // sent again once no copy can have these bytes; what came
                // meanwhile is judged by the drop ahead of the next send
                pause_until(j.until);
                next = Again;
                break;
            case Verdict::TakeHeld:
                // a late copy behind the held one, which is the request's own
                r.datagram = Datagram{judge.held()->bytes, limits.address, judge.held()->arrived};
                next = Answered;
                break;
            case Verdict::Take:
                next = Answered;
                break;
            default:  // stale, held back: read on
                break;
            }
        }
        if (next == Settled) continue;  // an answered settle costs no attempt
        // a doubtful answer is asked for again, up to `sendRetries` times
        // beyond the attempts
        if (next == Again && again++ < attempts) continue;
        ++used;
        if (next == Again) continue;
        if (r.kind == UdpReceived::Kind::Timeout) {
            ++x.timedOutCycles;
            continue;
        }
        x.datagram = std::move(r.datagram);
        if (r.kind == UdpReceived::Kind::TooShort) {
            x.kind = Exchanged::Kind::TooShort;
            return x;
        }
        if (settling) continue;  // a short datagram aside, a settle ends above
        pause_until(deadline_after(sentAt, wait));
        x.kind = Exchanged::Kind::Answer;
        x.sendRepeat = judge.sends() - 1;
        x.seconds = since(t0);
        return x;
    }
    x.kind = Exchanged::Kind::Timeout;
    return x;
}

void settle(UdpSocket &s, const std::string &address, unsigned short port, int recvRetries, const Route &route,
            const Trace &trace) {
    if (!AnswerJudge(s, address, on_its_own()).before_send().settle) return;
    ExchangePlan limits;
    limits.address = address;
    limits.port = port;
    limits.request = settle_request();
    limits.sendRetries = 1;
    limits.recvRetries = recvRetries;
    exchange(s, limits, route, trace);
}

}  // namespace velkor::families::tmg
