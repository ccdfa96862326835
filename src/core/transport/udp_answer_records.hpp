// What the masters on a shared UDP socket left behind their recent
// exchanges, per socket and master address: the answers still owed to
// attempts an exchange gave up on (it repeated its request, or timed out),
// with the end of the time they may still come in, and the answers the
// exchanges took, with their requests, for as long.
//
// An answer that does not name its request in full (a TMG answer names its
// command and port, an Aerwin page-byte reply its command alone) is told
// from a late or second copy of another request's answer only by its bytes.
// Each answer taken may come again as often as its exchange sent the
// request, twice over, less the one taken: the answers of the other
// attempts and a copy of each, on a link that delivers a datagram at most
// twice.  Each datagram of the master met with those bytes uses one of them
// up; once they are used up, the bytes are an answer of their own.  Two
// requests with the same answer (a clean link) then share one count, the
// other attempts' answers of the later one added, so each further request
// with those bytes costs one repeat, no wait.
//
// Plain C++ without Python; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/udp_socket.hpp"

namespace velkor::transport {

class AnswerRecords {
public:
    using Clock = std::chrono::steady_clock;
    // Two requests whose answers are the same bytes by right (two
    // confirmations of one command).
    using SameByRight = std::function<bool(const std::string &earlier, const std::string &request)>;

    static AnswerRecords &of();

    void owe(const UdpSocket &s, const std::string &address, int count, Clock::time_point until);
    // What is owed now (none when nothing is or its time is over); taken
    // out: the caller settles it.
    std::optional<std::pair<int, Clock::time_point>> take_owed(const UdpSocket &s, const std::string &address);

    // `answer` taken for `request` after `sends` sends; its copies may come
    // until `until`, and at least kCopyTime (a busy machine may hand a
    // datagram over late).  It replaces the answer taken before for that
    // request.
    void took(const UdpSocket &s, const std::string &address, const std::string &request, const std::string &answer,
              int sends, Clock::time_point until);
    // A datagram of the master dropped before a send: a copy it may be is
    // one copy fewer to come.
    void dropped(const UdpSocket &s, const std::string &address, const std::string &datagram);
    // `answer`, come for `request`, is taken as a copy of a recent answer
    // of another request (and used up as one): true.  Not when it is also
    // the recent answer of this request, nor when the two requests have the
    // same answer by right.
    bool copy(const UdpSocket &s, const std::string &address, const std::string &request, const std::string &answer,
              const SameByRight &sameByRight = {});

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
    static constexpr std::chrono::seconds kCopyTime{1};
    // Answers kept per master at most (the oldest goes first).
    static constexpr std::size_t kTaken = 16;
    // Records of sockets long closed stay behind: past a bound, those of the
    // oldest sockets go.
    static constexpr std::size_t kRecords = 1024;
    using Key = std::pair<std::uint64_t, std::string>;
    Record &record(const UdpSocket &s, const std::string &address);
    Record *find(const UdpSocket &s, const std::string &address);

    std::mutex m_;
    std::map<Key, Record> records_;
};

}  // namespace velkor::transport
