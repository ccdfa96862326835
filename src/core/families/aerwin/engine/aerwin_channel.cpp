#include "families/aerwin/engine/aerwin_channel.hpp"

#include <cxxabi.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "families/aerwin/engine/aerwin_frames.hpp"
#include "transport/sample_clock.hpp"
#include "transport/udp_answer_judge.hpp"

namespace velkor::aerwin {

namespace {

using Clock = std::chrono::steady_clock;
using velkor::proto::deadline_after;
using velkor::transport::AnswerJudge;
using Verdict = AnswerJudge::Verdict;
using velkor::transport::Timeout;
using velkor::transport::UdpSocket;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Exchange {
    UdpSocket &sock;
    ChannelCall &call;
    ChannelResult &r;
    bool done = false;
    bool stopped = false;  // the caller's replay failed
    const Timeout windowLength = sock.timeout();  // a window's (the socket's time-out, before any window)
    // Replies name their command (an ISDU reply its index too), not their
    // request: the master's order tells them (AnswerJudge).  While replies
    // of attempts given up are owed, or strays come, the settle request
    // (the serial number, command 32, whose reply no other request gives)
    // goes first; a reply of the request itself then settles too.
    const bool routed = !call.request.empty() && !call.address.empty() && call.stopRet != kCmdStream;
    const bool selfSettling = routed && std::uint8_t(call.request[0]) == kCmdSerial;
    AnswerJudge judge{sock, call.address, judged_as(call, routed, selfSettling, windowLength)};
    bool settledNow = false; // the settle reply came (or nothing is owed any more)
    bool again = false;      // an answer a copy could be: the request goes again
    Clock::time_point againAt{};  // once no copy can have its bytes

    static AnswerJudge::Exchange judged_as(const ChannelCall &call, bool routed, bool selfSettling, Timeout length) {
        AnswerJudge::Exchange x;
        x.request = call.request;
        x.judges = routed;
        x.waits = !call.request.empty() && !call.address.empty();
        x.selfSettling = selfSettling;
        x.timeout = length;
        x.reads = call.windows;
        return x;
    }

    void note(Note::Kind k, const std::string &sender, std::string bytes = {}, std::string text = {}) {
        r.notes.push_back(Note{k, sender, std::move(bytes), std::move(text)});
        if (r.notes.size() < kNoteBatch || !call.replay) return;
        bool goOn = call.replay(r.notes);
        r.notes.clear();
        if (!goOn) {
            r.kind = ChannelResult::Stopped;
            done = stopped = true;
        }
    }

    // A debug line, its text made only when the logger takes it.
    template <typename Text>
    void debug(const std::string &sender, Text &&text) {
        if (call.debugLines) note(Note::Debug, sender, {}, text());
    }

    void finish(ChannelResult::Kind k, std::string data = {}, long code = 0) {
        if (stopped) return;
        r.kind = k;
        r.data = std::move(data);
        r.code = code;
        done = true;
    }

    bool own(const std::string &sender) const { return call.address.empty() || sender == call.address; }

    void route_pd(const std::string &sender, const std::string &dg, bool draining) {
        std::string data = pd_data(dg);
        auto s = call.streams.find(sender);
        if (s == call.streams.end()) {
            note(Note::PdIn, sender, std::move(data));
            return;
        }
        bool reader = call.readStream && !draining && own(sender);
        if (s->second.discard > 0) {
            --s->second.discard;
            if (call.periodicLines) note(Note::Discard, sender, std::move(data));
            if (reader) finish(ChannelResult::StreamEmpty);
            return;
        }
        s->second.discard = discard_after(s->second.sampleMs);
        if (reader)
            finish(ChannelResult::StreamData, std::move(data));
        else if (s->second.put)
            s->second.put(std::move(data));
    }

    void handle(const std::string &dg, const sockaddr_in &from, bool draining, Clock::time_point arrived) {
        std::string sender = velkor::transport::address_text(from);
        if (call.traces) note(Note::Recv, sender, dg);
        if (stopped) return;
        Datagram kind = classify(dg);
        if (velkor::transport::port_of(from) != call.port || !call.known.count(sender)) {
            if (kind == Datagram::Discovery && velkor::transport::port_of(from) == call.port)
                note(Note::DiscoverySeen, sender);
            else
                debug(sender, [&] {
                    return "aerwin-IP: dropped datagram of " + sender + ":" +
                           std::to_string(velkor::transport::port_of(from)) + ", no master asked there";
                });
            return;
        }
        if (kind == Datagram::Short || (kind == Datagram::Event && !event_complete(dg))) {
            // whatever it was meant to be, it answers nothing and costs no attempt
            debug(sender, [&] { return "aerwin-IP " + sender + ": dropped short datagram: " + hex_bytes(dg); });
            return;
        }
        bool mine = own(sender);
        if (kind == Datagram::Event) {
            note(Note::Event, sender, dg);
            return;
        }
        if (mine && !draining && call.stopRet == kCmdStream) {
            // the stream request ends with the master's next datagram; a
            // process-data frame among them is still a sample of the stream
            if (kind == Datagram::Pd) route_pd(sender, dg, false);
            finish(ChannelResult::Reply, dg);
            return;
        }
        switch (kind) {
        case Datagram::Discovery:
            return;
        case Datagram::Pd:
            route_pd(sender, dg, draining);
            return;
        default:
            break;
        }
        if (!mine) {
            note(Note::Parked, sender, dg);
            return;
        }
        const bool settleCode = std::uint8_t(dg[0]) == kCmdSerial;
        auto stale = [&] {
            debug(sender, [&] { return "aerwin-IP " + sender + ": dropped stale reply: " + hex_bytes(dg); });
        };
        if (draining) {
            stale();
            if (routed)
                judge.judge({.road = AnswerJudge::Road::Drain,
                             .bytes = dg,
                             .arrived = arrived,
                             .settleCode = settleCode && !selfSettling});
            return;
        }
        if (call.readStream) {
            finish(ChannelResult::StreamEmpty);
            return;
        }
        // the reply's own tests (an ISDU reply's index: no copy doubt)
        std::optional<std::string> wrong = check_cmd_ret(dg, call.stopRet);
        IsduResult isdu;
        if (!wrong && call.isdu) {
            isdu = process_isdu_ret(dg, call.index, call.subIdx);
            if (isdu.kind != IsduResult::Data && isdu.kind != IsduResult::IoLink) wrong = std::move(isdu.text);
        }
        using Checks = AnswerJudge::Datagram::Checks;
        const auto j = judge.judge({.road = AnswerJudge::Road::Answer,
                                    .bytes = dg,
                                    .arrived = arrived,
                                    .settleCode = settleCode,
                                    .checks = wrong ? Checks::Wrong : call.isdu ? Checks::Sure : Checks::Unchecked});
        if (j.tested) debug(sender, [&] { return std::move(*wrong); });
        switch (j.verdict) {
        case Verdict::Settled:
            if (!settleCode) stale();  // every owed reply came, this one last
            settledNow = true;
            return;
        case Verdict::Stale:
            if (!j.tested && !(judge.held() && judge.held()->bytes == dg)) stale();  // a held one's copy: none
            return;
        case Verdict::Wrong:
        case Verdict::Route:
            return;
        case Verdict::Again:
            debug(sender, [&] { return "aerwin-IP " + sender + ": a reply a copy could be, asked again: " + hex_bytes(dg); });
            againAt = j.until;
            again = true;
            return;
        case Verdict::Hold:
            debug(sender, [&] { return "aerwin-IP " + sender + ": a reply a copy held back could be, read on: " + hex_bytes(dg); });
            return;
        case Verdict::TakeHeld:
            // a late copy behind the held one, which is the request's own
            finish(ChannelResult::Reply, judge.held()->bytes);
            return;
        case Verdict::Take:
            break;
        }
        if (!call.isdu)
            finish(ChannelResult::Reply, dg);
        else if (isdu.kind == IsduResult::Data)
            finish(ChannelResult::IsduData, std::move(isdu.data));
        else
            finish(ChannelResult::IoLink, {}, isdu.code);
    }

    // No reply came behind the held one in its time: it is the request's own.
    void take_held() { finish(ChannelResult::Reply, judge.take_held().bytes); }

    // Reads what is already waiting, without waiting, until `until` at the
    // latest (a flood would keep it reading).
    void drain(std::optional<Clock::time_point> until) {
        char buf[1024];
        auto u = sock.use("recvfrom");
        while (!done && !(until && Clock::now() >= *until)) {
            u.check_open("recvfrom");  // a replay may have closed it
            sockaddr_in from{};
            Clock::time_point arrived;
            ssize_t n = velkor::transport::recv_stamped(u.fd(), buf, sizeof buf, MSG_DONTWAIT, from, arrived);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                throw std::system_error(errno, std::generic_category(), "recvfrom");
            }
            handle(std::string(buf, std::size_t(n)), from, true, arrived);
        }
    }

    // A reply a copy could be is asked for again once no copy can have its
    // bytes; what came meanwhile (copies among it) is read and judged first,
    // as stale, within one window.
    void wait_out_copies() {
        if (againAt > Clock::now()) velkor::transport::sleep_until(againAt);
        drain(windowLength ? std::optional(deadline_after(Clock::now(), *windowLength)) : std::nullopt);
    }

    // While strays come, nothing goes out before the copies of what the
    // master sent before can have come, nor while replies a settle reply
    // overtook may still come; they are read and judged as stale (an owed
    // reply among them moves the wait on).  True: it waited.
    bool wait_for_quiet() {
        if (call.request.empty() || call.address.empty()) return false;
        bool waited = false;
        while (!done) {
            auto until = judge.before_send().waitUntil;
            if (!until) break;
            velkor::transport::sleep_until(*until);
            waited = true;
            drain(windowLength ? std::optional(deadline_after(Clock::now(), *windowLength)) : std::nullopt);
        }
        return waited;
    }

    // One receive window of `length` seconds from `start` (none: without
    // limit); a held reply ends it at its time.
    void window(Clock::time_point start, Timeout length) {
        while (!done && !settledNow && !again) {
            Timeout left;
            if (length) {
                double rest = *length - since(start);
                if (rest <= 0) break;
                left = rest;
            }
            if (judge.held()) {
                // what came by then is read, however late this thread reads it
                const double rest =
                    std::max(0.0, std::chrono::duration<double>(judge.held()->until - Clock::now()).count());
                left = std::min(left.value_or(rest), rest);
            }
            sock.set_timeout(left);
            UdpSocket::Datagram d;
            try {
                d = sock.recv_from(1024);
            } catch (const velkor::transport::TimedOut &) {
                break;
            }
            handle(d.data, d.from, false, d.arrived);
        }
        // nothing came behind the held reply: it is the request's own
        if (judge.held() && !done) take_held();
    }
};

}  // namespace

ChannelResult exchange(UdpSocket &sock, ChannelCall &call) {
    ChannelResult r;
    Exchange x{sock, call, r};
    const Timeout length = sock.timeout();
    auto t0 = Clock::now();
    struct Restore {
        UdpSocket &s;
        Timeout t;
        ~Restore() { s.set_timeout(t); }
    } restore{sock, length};
    static const std::string settleFrame{char(kCmdSerial), 2};
    try {
        // the drop of stale datagrams takes its time from the first window
        if (!call.request.empty()) x.drain(length ? std::optional(deadline_after(t0, *length)) : std::nullopt);
        int attempts = call.request.empty() ? 1 : std::max(1, call.attempts);
        bool first = true;
        int again = 0;
        for (int used = 0; used < attempts && !x.done;) {
            x.settledNow = x.again = false;
            if (!call.request.empty()) {
                if (x.wait_for_quiet()) first = false;  // the window starts at the send
                if (x.done) break;
                const std::string &out = x.judge.settles() ? settleFrame : call.request;
                if (call.traces) x.note(Note::Send, call.address, out);
                if (x.done) break;
                sock.send_to({reinterpret_cast<const std::uint8_t *>(out.data()), out.size()}, call.address,
                             call.port);
                x.judge.sent();
            }
            auto tr = Clock::now();
            for (int w = 0; w < std::max(1, call.windows) && !x.done && !x.settledNow && !x.again; ++w) {
                x.window(first && w == 0 ? t0 : Clock::now(), length);
                if (x.done) {
                    r.attempt = std::max(0, x.judge.sends() - 1);
                    r.window = w;
                    r.receive = since(tr);
                }
            }
            first = false;
            if (x.settledNow) continue;  // an answered settle costs no attempt
            // a doubtful reply is asked for again, up to `attempts` times
            // beyond the attempts
            if (x.again && again < attempts) x.wait_out_copies();
            if (x.again && again++ < attempts) continue;
            ++used;
        }
    } catch (const velkor::transport::TimedOut &) {
        // a send that could not go out in time counts as a silent master
    } catch (const std::system_error &e) {
        r.kind = ChannelResult::SendFailed;
        r.code = e.code().value();
        x.done = true;
    } catch (const velkor::transport::ResolveError &e) {
        // an address the send cannot use (not IPv4, a name that does not resolve)
        r.kind = ChannelResult::Unresolved;
        r.code = e.code;
        r.data = e.what();
        x.done = true;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Cut (a signal, an error of the caller's replay): what went out is
        // owed as after a time-out (a reply taken stays taken).
        try {
            x.judge.end();
        } catch (const std::exception &) {
            // the cut is what the caller sees
        }
        throw;
    }
    // replies of the attempts given up (a request sent again, or not
    // answered) are owed for two attempts' time
    x.judge.end();
    if (!x.done) r.kind = ChannelResult::TimedOut;
    r.sendReceive = since(t0);
    for (auto &[a, s] : call.streams) r.discard[a] = s.discard;
    return r;
}

}  // namespace velkor::aerwin
