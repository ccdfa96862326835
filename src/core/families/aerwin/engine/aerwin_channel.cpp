#include "families/aerwin/engine/aerwin_channel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "families/aerwin/engine/aerwin_frames.hpp"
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
    // A page-byte read (command 1, also the connection's keep-alive): its
    // reply names no address, so a late or second copy of a recent reply
    // of another address is told only by its bytes (AnswerRecords).  The
    // first one met sends the request again at once, one attempt more.
    const bool tellsCopies = !call.request.empty() && !call.address.empty() && call.request[0] == kCmdPage;
    bool askedAgain = false, askAgain = false;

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

    void handle(const std::string &dg, const sockaddr_in &from, bool draining) {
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
        if (draining) {
            debug(sender, [&] { return "aerwin-IP " + sender + ": dropped stale reply: " + hex_bytes(dg); });
            AnswerRecords::of().dropped(sock, sender, dg);
            return;
        }
        if (call.readStream) {
            finish(ChannelResult::StreamEmpty);
            return;
        }
        if (auto wrong = check_cmd_ret(dg, call.stopRet)) {
            debug(sender, [&] { return std::move(*wrong); });
            return;
        }
        if (!call.isdu) {
            if (tellsCopies && AnswerRecords::of().copy(sock, call.address, call.request, dg)) {
                debug(sender, [&] { return "aerwin-IP " + sender + ": dropped a copy of a recent reply: " + hex_bytes(dg); });
                if (!askedAgain) askedAgain = askAgain = true;
                return;
            }
            finish(ChannelResult::Reply, dg);
            return;
        }
        IsduResult isdu = process_isdu_ret(dg, call.index, call.subIdx);
        switch (isdu.kind) {
        case IsduResult::Data:
            finish(ChannelResult::IsduData, std::move(isdu.data));
            return;
        case IsduResult::IoLink:
            finish(ChannelResult::IoLink, {}, isdu.code);
            return;
        default:
            debug(sender, [&] { return std::move(isdu.text); });
            return;
        }
    }

    // Reads what is already waiting, without waiting, until `until` at the
    // latest (a flood would keep it reading).
    void drain(std::optional<Clock::time_point> until) {
        char buf[1024];
        auto u = sock.use("recvfrom");
        while (!done && !(until && Clock::now() >= *until)) {
            u.check_open("recvfrom");  // a replay may have closed it
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(u.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                throw std::system_error(errno, std::generic_category(), "recvfrom");
            }
            handle(std::string(buf, std::size_t(n)), from, true);
        }
    }

    // One receive window of `length` seconds from `start` (none: without
    // limit).
    void window(Clock::time_point start, Timeout length) {
        while (!done && !askAgain) {
            Timeout left;
            if (length) {
                double rest = *length - since(start);
                if (rest <= 0) return;
                left = rest;
            }
            sock.set_timeout(left);
            UdpSocket::Datagram d;
            try {
                d = sock.recv_from(1024);
            } catch (const velkor::transport::TimedOut &) {
                return;
            }
            handle(d.data, d.from, false);
        }
    }
};

}  // namespace

ChannelResult exchange(UdpSocket &sock, ChannelCall &call) {
    ChannelResult r;
    Exchange x{sock, call, r};
    const Timeout length = sock.timeout();
    int sends = 0;
    auto t0 = Clock::now();
    struct Restore {
        UdpSocket &s;
        Timeout t;
        ~Restore() { s.set_timeout(t); }
    } restore{sock, length};
    try {
        // the drop of stale datagrams takes its time from the first window
        if (!call.request.empty()) x.drain(length ? std::optional(deadline_after(t0, *length)) : std::nullopt);
        int attempts = call.request.empty() ? 1 : std::max(1, call.attempts);
        for (int a = 0; a < attempts + (x.askedAgain ? 1 : 0) && !x.done; ++a) {
            x.askAgain = false;
            if (!call.request.empty()) {
                if (call.traces) x.note(Note::Send, call.address, call.request);
                if (x.done) break;
                sock.send_to({reinterpret_cast<const std::uint8_t *>(call.request.data()), call.request.size()},
                             call.address, call.port);
                ++sends;
            }
            auto tr = Clock::now();
            for (int w = 0; w < std::max(1, call.windows) && !x.done && !x.askAgain; ++w) {
                x.window(a == 0 && w == 0 ? t0 : Clock::now(), length);
                if (x.done) {
                    r.attempt = a;
                    r.window = w;
                    r.receive = since(tr);
                }
            }
        }
    } catch (const velkor::transport::TimedOut &) {
        // a send that could not go out in time counts as a silent master
    } catch (const std::system_error &e) {
        r.kind = ChannelResult::SendFailed;
        r.code = e.code().value();
        x.done = true;
    }
    if (!x.done) r.kind = ChannelResult::TimedOut;
    if (x.tellsCopies && r.kind == ChannelResult::Reply && length)
        AnswerRecords::of().took(sock, call.address, call.request, r.data, sends,
                                 deadline_after(Clock::now(), 2 * *length * std::max(1, call.windows)));
    r.sendReceive = since(t0);
    for (auto &[a, s] : call.streams) r.discard[a] = s.discard;
    return r;
}

}  // namespace velkor::aerwin
