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
#include "transport/udp_answer_records.hpp"

namespace velkor::families::tmg {

using velkor::proto::deadline_after;
using velkor::transport::AnswerRecords;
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

// The answers owed to attempts given up and the strays met, per master
// (transport/udp_answer_records).
AnswerRecords &records() { return AnswerRecords::of(); }

// An answer to a settle request: its own answer, or a master error of port
// 0 while settle answers are owed (a master that refuses the settle request
// answers with that error, ahead of the answers to what was sent after it;
// a port 0 request's own error has those bytes too, and the order tells).
bool answers_a_settle(const UdpSocket &s, const std::string &address, const std::string &datagram) {
    return is_settle_answer(datagram) || (is_master_error_of_port0(datagram) && records().owing_settles(s, address));
}

// An answer of `address` that answers a request sent on its own, not by an
// exchange (an upload's chunk, a stream stop's answer): taken, it moves the
// wait for copies before the next send past it (a master may answer long
// after the settle answer before the request); while strays come, one with
// the bytes of such an answer taken within the copy time can be its copy,
// and is judged stale (true).
bool copy_else_taken(const UdpSocket &s, const std::string &address, const Datagram &dg) {
    if (records().repeats(s, address, dg.data, dg.arrived)) {
        records().stale(s, address, dg.data, false, dg.arrived);
        return true;
    }
    // the request of its code and port (an upload's, a stream stop's)
    const std::string request = std::string("\x05\x00\x02", 3) + dg.data.substr(3, 2);
    records().took(s, address, request, dg.data, dg.arrived);
    return false;
}

// The code of an error answer, whatever the request.
constexpr std::uint8_t kErrorCode = 0x02;

int code_of(const std::string &datagram) { return datagram.size() >= 4 ? std::uint8_t(datagram[3]) : -1; }

// `datagram` of the asked master cannot answer a request whose answers have
// `codes` (known), and is judged another request's answer: a late one given
// up on, or a copy (AnswerRecords::another_answer).
bool another_requests(const UdpSocket &s, const std::string &address, const std::bitset<256> &codes,
                      const std::string &request, const Datagram &dg) {
    const int code = code_of(dg.data);
    if (codes.none() || code < 0 || code == kErrorCode || codes.test(std::size_t(code))) return false;
    return records().another_answer(s, address, code, request, dg.data, dg.arrived);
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
                if (!any && fromAddress && copy_else_taken(s, limits.address, *dg)) continue;
                route(DatagramKind::StreamControl, std::move(*dg));
                continue;
            }
            if (limits.streamAnswer && !any && copy_else_taken(s, limits.address, *dg)) continue;
            break;
        case DatagramKind::Other:
            if (!fromAddress) {
                route(DatagramKind::Other, std::move(*dg));
                continue;
            }
            if (limits.readStream && !any) continue;  // an exchange's answer: it asks again
            if (limits.dropChunks && !any && is_upload(dg->data)) continue;  // left by a failed upload
            if (limits.chunks && !any && is_upload(dg->data) && copy_else_taken(s, limits.address, *dg)) continue;
            if (limits.chunks && !any && !is_upload(dg->data)) {
                // an upload's chunks answer its one request; another answer
                // is a settle's, or stale while answers are owed or strays
                // come (else the master's answer to the upload request)
                const bool settleCode = answers_a_settle(s, limits.address, dg->data);
                if (settleCode || records().plan(s, limits.address).settle) {
                    records().stale(s, limits.address, dg->data, settleCode, dg->arrived);
                    continue;
                }
                // nor is another request's answer (an upload's answers are
                // chunks or an error)
                static const std::bitset<256> chunkCodes = std::bitset<256>().set(0x16);
                if (another_requests(s, limits.address, chunkCodes, {}, *dg)) continue;
            }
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
// given up, or a stray (AnswerRecords).
bool drop_stale_or_route(const UdpSocket &s, Datagram &&dg, const std::string &dropFrom, const Route &route,
                         const Trace &trace, bool dropStreamControl) {
    if (trace.received) trace.received(dg.data);
    auto *bytes = reinterpret_cast<const std::uint8_t *>(dg.data.data());
    DatagramKind kind = classify_datagram(bytes, dg.data.size());
    if (kind == DatagramKind::TooShort) return false;
    const bool stale = kind == DatagramKind::Other || (kind == DatagramKind::StreamControl && dropStreamControl);
    if (stale && dg.sender == dropFrom) {
        if (kind == DatagramKind::Other)
            records().stale(s, dropFrom, dg.data, answers_a_settle(s, dropFrom, dg.data), dg.arrived);
        return true;
    }
    // a stream answer for the stream's queue (a stop's), unless a copy
    if (kind == DatagramKind::StreamControl && !dropFrom.empty() && dg.sender == dropFrom &&
        copy_else_taken(s, dropFrom, dg))
        return true;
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

bool wait_for_quiet(UdpSocket &s, const std::string &address, const Route &route, const Trace &trace,
                    bool dropStreamControl) {
    constexpr int kRounds = 4;  // an owed answer met moves the wait on; a few at most
    bool waited = false;
    for (int round = 0; round < kRounds; ++round) {
        auto until = records().quiet_until(s, address);
        if (!until || Clock::now() >= *until) break;
        pause_until(*until);
        waited = true;
        drain(s, address, route, trace, dropStreamControl);
    }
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
    // The request's own answer settles what came before it.
    const bool selfSettling = is_settle_answer(limits.request);
    // planned after the first drop of pending datagrams, which may meet strays
    AnswerRecords::Plan plan;
    bool planned = false, settled = true;
    // Answers of the attempts given up (a request sent again, or not
    // answered) are owed for two attempts' time after the exchange ends.
    struct Owe {
        const UdpSocket &s;
        const std::string &address;
        std::optional<double> T;
        int recvRetries;
        const std::bitset<256> &codes;
        int sends = 0, settles = 0, answered = 0, settleAnswers = 0;
        ~Owe() {
            records().gave_up(s, address, codes, sends - answered);
            if (!T) return;
            records().owe(s, address, sends - answered, settles - settleAnswers,
                          deadline_after(Clock::now(), 2 * *T * std::max(1, recvRetries)));
        }
    } owe{s, limits.address, T, limits.recvRetries, limits.answerCodes};
    const int attempts = std::max(1, limits.sendRetries);
    int again = 0;
    for (int used = 0; used < attempts;) {
        // the attempt's time, the drop of pending datagrams included (after
        // the wait for the copies of earlier answers, on a link that makes them)
        wait_for_quiet(s, limits.address, route, trace, streamRequest);
        const auto start = Clock::now();
        std::optional<Clock::time_point> drainEnd;
        if (T) {
            drainEnd = deadline_after(start, *T);
            rs.until = deadline_after(start, *T * std::max(1, limits.recvRetries));
        }
        drain(s, limits.address, route, trace, streamRequest, drainEnd);
        if (!planned) {
            plan = records().plan(s, limits.address);
            settled = !plan.settle || selfSettling;
            planned = true;
        }
        if (settled && trace.sent) trace.sent();
        if (!settled && trace.settleSent) trace.settleSent(settle_request());
        send_datagram(s, settled ? limits.request : settle_request(), limits.address, limits.port);
        const bool settling = !settled;
        (settling ? owe.settles : owe.sends) += 1;
        const auto sentAt = Clock::now();
        UdpReceived r;
        enum { Wait, Answered, Settled, Again } next = Wait;
        // An answer a copy held back until the request went out could be: an
        // answer of other bytes behind it until `heldUntil` is the request's
        // own (the master's answer comes after the copies its request
        // released), else it is taken then.
        std::optional<Datagram> held;
        Clock::time_point heldUntil{};
        while (next == Wait) {
            const auto until = rs.until;
            if (held) rs.until = std::min(until.value_or(heldUntil), heldUntil);
            r = receive(s, rs, route, trace);
            rs.until = until;
            x.heard = x.heard || r.heard;
            for (const UdpReadStat &read : r.reads) keep_read(x.reads, read);
            if (r.kind != UdpReceived::Kind::Answer && held) {
                // nothing came behind it: it is the request's own
                r.kind = UdpReceived::Kind::Answer;
                r.datagram = std::move(*held);
                next = Answered;
            }
            if (r.kind != UdpReceived::Kind::Answer) break;
            if (next == Answered) break;
            const bool settleCode = is_settle_answer(r.datagram.data);
            const bool settleAnswer = !selfSettling && settleCode;
            if (settling) {
                // a master that refuses the settle request answers with its error
                if (settleAnswer || is_master_error_of_port0(r.datagram.data)) {
                    ++owe.settleAnswers;
                    records().settled(s, limits.address, r.datagram.data, r.datagram.arrived);
                    next = Settled;
                } else {
                    records().stale(s, limits.address, r.datagram.data, false, r.datagram.arrived);
                    if (!plan.strict && !records().owing(s, limits.address)) {
                        // every owed answer came: the settle answer is owed now
                        ++owe.settleAnswers;
                        records().owe(s, limits.address, 0, 1,
                                      deadline_after(Clock::now(), 2 * T.value_or(0) * std::max(1, limits.recvRetries)));
                        next = Settled;
                    }
                }
                continue;
            }
            if (settleAnswer) {  // an earlier settle's
                records().stale(s, limits.address, r.datagram.data, true, r.datagram.arrived);
                continue;
            }
            // an earlier settle's refusal: a port 0 error while this exchange
            // settled first and asks another port (never its answer), or
            // while a settle answer is owed (it comes before this one's)
            if (!selfSettling && is_master_error_of_port0(r.datagram.data) &&
                ((plan.settle && limits.request.size() > 4 && limits.request[4] != 0) ||
                 records().owing_settles(s, limits.address))) {
                records().stale(s, limits.address, r.datagram.data, true, r.datagram.arrived);
                continue;
            }
            // an answer of another code than this request's: given up on
            // lately, or a copy
            if (!selfSettling && another_requests(s, limits.address, limits.answerCodes, limits.request, r.datagram))
                continue;
            if (selfSettling && plan.settle) {
                // the request settles: what comes before its answer (or the
                // master's refusal of it) is stale
                if (!settleCode && !is_master_error_of_port0(r.datagram.data)) {
                    records().stale(s, limits.address, r.datagram.data, false, r.datagram.arrived);
                    continue;
                }
                records().settled(s, limits.address, r.datagram.data, r.datagram.arrived);
            }
            if (held) {
                if (r.datagram.data == held->data) {  // a copy of the held one
                    records().held_copy(s, limits.address, r.datagram.data, r.datagram.arrived, true);
                    continue;
                }
                if (records().later_copy(s, limits.address, limits.request, held->data, held->arrived,
                                         r.datagram.data, r.datagram.arrived)) {
                    // a late copy behind the held one, which is the request's own
                    r.datagram = std::move(*held);
                    next = Answered;
                    break;
                }
                // the answer behind it: the held one was a copy
                records().held_copy(s, limits.address, held->data, held->arrived);
                held.reset();
            }
            if (plan.strict)
                if (auto until = records().doubtful(
                        s, limits.address, limits.request, r.datagram.data, r.datagram.arrived,
                        deadline_after(Clock::now(), 2 * T.value_or(0) * std::max(1, limits.recvRetries)))) {
                    // sent again once no copy can have these bytes; what came
                    // meanwhile is judged by the drop ahead of the next send
                    // (the request's own answer, if this was a copy, is owed)
                    ++owe.answered;
                    pause_until(*until);
                    next = Again;
                    continue;
                }
            if (plan.strict)
                if (auto until = records().held_back(s, limits.address, limits.request, r.datagram.data,
                                                     r.datagram.arrived, sentAt)) {
                    held = std::move(r.datagram);
                    heldUntil = *until;
                    continue;
                }
            next = Answered;
        }
        if (next == Answered || next == Settled)
            records().round_trip(s, limits.address, r.datagram.arrived - sentAt);
        if (next == Settled) {
            settled = true;
            continue;
        }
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
        ++owe.answered;
        records().took(s, limits.address, limits.request, x.datagram.data, x.datagram.arrived);
        pause_until(deadline_after(sentAt, wait));
        x.kind = Exchanged::Kind::Answer;
        x.sendRepeat = owe.sends - 1;
        x.seconds = since(t0);
        return x;
    }
    x.kind = Exchanged::Kind::Timeout;
    return x;
}

void settle(UdpSocket &s, const std::string &address, unsigned short port, int recvRetries, const Route &route,
            const Trace &trace) {
    if (!records().plan(s, address).settle) return;
    ExchangePlan limits;
    limits.address = address;
    limits.port = port;
    limits.request = settle_request();
    limits.sendRetries = 1;
    limits.recvRetries = recvRetries;
    exchange(s, limits, route, trace);
}

}  // namespace velkor::families::tmg
