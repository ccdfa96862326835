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
#include "transport/udp_answer_records.hpp"

namespace velkor::aerwin {

namespace {

using Clock = std::chrono::steady_clock;
using velkor::proto::deadline_after;
using velkor::transport::AnswerRecords;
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
    // request: the master's order tells them (AnswerRecords).  While
    // replies of attempts given up are owed, or strays come, the settle
    // request (the serial number, command 32, whose reply no other request
    // gives) goes first; a reply of the request itself then settles too.
    const bool routed = !call.request.empty() && !call.address.empty() && call.stopRet != kCmdStream;
    AnswerRecords::Plan plan;  // made after the drop of stale datagrams, which may meet strays
    const bool selfSettling = routed && std::uint8_t(call.request[0]) == kCmdSerial;
    bool settling = false;   // the settle request is out
    bool settledNow = false; // its reply came (or nothing is owed any more)
    bool again = false;      // an answer a copy could be: the request goes again
    Clock::time_point againAt{};  // once no copy can have its bytes
    int settles = 0, settleAnswers = 0;
    int wrongReplies = 0;    // replies of the request that failed the tests
    int doubtedReplies = 0;  // replies a copy could be (their request's answer owed at once)
    // A reply a copy held back until the request went out could be: a reply
    // of other bytes behind it until `heldUntil` is the request's own (the
    // master's reply comes after the copies its request released), else it
    // is taken then.
    std::string held;
    Clock::time_point heldAt{}, heldUntil{};
    std::string taken;       // the reply frame taken
    Clock::time_point takenAt{};  // and its arrival
    Clock::time_point sentAt{};   // when the latest request went out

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
        auto &records = AnswerRecords::of();
        const bool settleCode = std::uint8_t(dg[0]) == kCmdSerial;
        if (draining) {
            debug(sender, [&] { return "aerwin-IP " + sender + ": dropped stale reply: " + hex_bytes(dg); });
            if (routed) records.stale(sock, sender, dg, settleCode && !selfSettling, arrived);
            return;
        }
        if (call.readStream) {
            finish(ChannelResult::StreamEmpty);
            return;
        }
        if (routed) {
            auto dropStale = [&](bool settle) {
                debug(sender, [&] { return "aerwin-IP " + sender + ": dropped stale reply: " + hex_bytes(dg); });
                records.stale(sock, sender, dg, settle, arrived);
            };
            if (settling) {
                if (settleCode) {
                    ++settleAnswers;
                    records.settled(sock, sender, dg, arrived);
                    records.round_trip(sock, sender, arrived - sentAt);
                    settledNow = true;
                    return;
                }
                dropStale(false);
                if (!plan.strict && !records.owing(sock, sender)) {
                    // every owed reply came: the settle reply is owed now
                    ++settleAnswers;
                    records.owe(sock, sender, 0, 1,
                                deadline_after(Clock::now(), 2 * windowLength.value_or(0) * std::max(1, call.windows)));
                    settledNow = true;
                }
                return;
            }
            if (settleCode && !selfSettling) {  // an earlier settle's
                dropStale(true);
                return;
            }
            if (selfSettling && plan.settle) {
                if (!settleCode) {
                    dropStale(false);
                    return;
                }
                records.settled(sock, sender, dg, arrived);
            }
        }
        if (auto wrong = check_cmd_ret(dg, call.stopRet)) {
            debug(sender, [&] { return std::move(*wrong); });
            wrong_reply(dg, arrived);
            return;
        }
        if (!call.isdu) {
            if (!held.empty()) {
                if (dg == held) {  // a copy of the held one
                    records.held_copy(sock, sender, dg, arrived, true);
                    return;
                }
                if (records.later_copy(sock, sender, call.request, held, heldAt, dg, arrived)) {
                    // a late copy behind the held one, which is the request's own
                    take_held();
                    return;
                }
                // the reply behind it: the held one was a copy
                records.held_copy(sock, sender, held, heldAt);
                held.clear();
            }
            if (routed && plan.strict)
                if (auto until = records.doubtful(
                        sock, sender, call.request, dg, arrived,
                        deadline_after(Clock::now(), 2 * windowLength.value_or(0) * std::max(1, call.windows)))) {
                    ++doubtedReplies;  // the request's own reply, if this was a copy, is owed
                    debug(sender, [&] { return "aerwin-IP " + sender + ": a reply a copy could be, asked again: " + hex_bytes(dg); });
                    againAt = *until;
                    again = true;
                    return;
                }
            if (routed && plan.strict)
                if (auto until = records.held_back(sock, sender, call.request, dg, arrived, sentAt)) {
                    debug(sender, [&] { return "aerwin-IP " + sender + ": a reply a copy held back could be, read on: " + hex_bytes(dg); });
                    held = dg;
                    heldAt = arrived;
                    heldUntil = *until;
                    return;
                }
            took(dg, arrived);
            finish(ChannelResult::Reply, dg);
            return;
        }
        IsduResult isdu = process_isdu_ret(dg, call.index, call.subIdx);
        switch (isdu.kind) {
        case IsduResult::Data:
            took(dg, arrived);
            finish(ChannelResult::IsduData, std::move(isdu.data));
            return;
        case IsduResult::IoLink:
            took(dg, arrived);
            finish(ChannelResult::IoLink, {}, isdu.code);
            return;
        default:
            debug(sender, [&] { return std::move(isdu.text); });
            wrong_reply(dg, arrived);
            return;
        }
    }

    void took(const std::string &dg, Clock::time_point arrived) {
        taken = dg;
        takenAt = arrived;
        if (routed) AnswerRecords::of().round_trip(sock, call.address, arrived - sentAt);
    }

    // No reply came behind the held one in its time: it is the request's own.
    void take_held() {
        took(held, heldAt);
        finish(ChannelResult::Reply, std::move(held));
        held.clear();
    }

    // A reply of the master that fails the tests: an owed one, else the
    // request's own (the master answered, wrongly).
    void wrong_reply(const std::string &dg, Clock::time_point arrived) {
        if (!routed) return;
        if (AnswerRecords::of().owing(sock, call.address))
            AnswerRecords::of().stale(sock, call.address, dg, false, arrived);
        else
            ++wrongReplies;
    }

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
        for (int round = 0; round < kQuietRounds && !done; ++round) {
            auto until = AnswerRecords::of().quiet_until(sock, call.address);
            if (!until || Clock::now() >= *until) break;
            velkor::transport::sleep_until(*until);
            waited = true;
            drain(windowLength ? std::optional(deadline_after(Clock::now(), *windowLength)) : std::nullopt);
        }
        return waited;
    }
    static constexpr int kQuietRounds = 4;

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
            if (!held.empty()) {
                // what came by then is read, however late this thread reads it
                const double rest = std::max(0.0, std::chrono::duration<double>(heldUntil - Clock::now()).count());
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
        if (!held.empty() && !done) take_held();
    }
};

}  // namespace

ChannelResult exchange(UdpSocket &sock, ChannelCall &call) {
    ChannelResult r;
    Exchange x{sock, call, r};
    const Timeout length = sock.timeout();
    int sends = 0;
    int &settles = x.settles;
    auto t0 = Clock::now();
    struct Restore {
        UdpSocket &s;
        Timeout t;
        ~Restore() { s.set_timeout(t); }
    } restore{sock, length};
    static const std::string settleFrame{char(kCmdSerial), 2};
    // Replies of the attempts given up (a request sent again, or not
    // answered) are owed for two attempts' time after the exchange ends.
    auto owe = [&] {
        if (!x.routed || !length) return;
        const int answered = std::min(sends, (!x.taken.empty() ? 1 : 0) + x.wrongReplies + x.doubtedReplies);
        AnswerRecords::of().owe(sock, call.address, sends - answered, settles - x.settleAnswers,
                                deadline_after(Clock::now(), 2 * *length * std::max(1, call.windows)));
    };
    try {
        // the drop of stale datagrams takes its time from the first window
        if (!call.request.empty()) x.drain(length ? std::optional(deadline_after(t0, *length)) : std::nullopt);
        if (x.routed) x.plan = AnswerRecords::of().plan(sock, call.address);
        bool settled = !x.plan.settle || x.selfSettling || !x.routed;
        int attempts = call.request.empty() ? 1 : std::max(1, call.attempts);
        bool first = true;
        int again = 0;
        for (int used = 0; used < attempts && !x.done;) {
            x.settling = !settled;
            x.settledNow = x.again = false;
            if (!call.request.empty()) {
                if (x.wait_for_quiet()) first = false;  // the window starts at the send
                if (x.done) break;
                const std::string &out = x.settling ? settleFrame : call.request;
                if (call.traces) x.note(Note::Send, call.address, out);
                if (x.done) break;
                sock.send_to({reinterpret_cast<const std::uint8_t *>(out.data()), out.size()}, call.address,
                             call.port);
                x.sentAt = Clock::now();
                ++(x.settling ? settles : sends);
            }
            auto tr = Clock::now();
            for (int w = 0; w < std::max(1, call.windows) && !x.done && !x.settledNow && !x.again; ++w) {
                x.window(first && w == 0 ? t0 : Clock::now(), length);
                if (x.done) {
                    r.attempt = std::max(0, sends - 1);
                    r.window = w;
                    r.receive = since(tr);
                }
            }
            first = false;
            if (x.settledNow) {
                settled = true;  // an answered settle costs no attempt
                continue;
            }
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
        // owed as after a time-out, and a reply taken stays taken.
        try {
            owe();
            if (!x.taken.empty()) AnswerRecords::of().took(sock, call.address, call.request, x.taken, x.takenAt);
        } catch (const std::exception &) {
            // the cut is what the caller sees
        }
        throw;
    }
    owe();
    if (!x.done) r.kind = ChannelResult::TimedOut;
    if (!x.taken.empty()) AnswerRecords::of().took(sock, call.address, call.request, x.taken, x.takenAt);
    r.sendReceive = since(t0);
    for (auto &[a, s] : call.streams) r.discard[a] = s.discard;
    return r;
}

}  // namespace velkor::aerwin
