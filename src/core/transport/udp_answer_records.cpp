#include "transport/udp_answer_records.hpp"

#include <algorithm>
#include <new>

#include "transport/fork_child.hpp"

namespace velkor::transport {

AnswerRecords &AnswerRecords::of() {
    // Never freed: exchanges may still end while the process exits.  A
    // forked child starts with none: its lock may be held by a thread of
    // the parent, and its records are the parent's exchanges'.
    static auto *all = [] {
        auto *made = new AnswerRecords;
        renew_in_forked_child(made, [](void *p) {
            auto *r = static_cast<AnswerRecords *>(p);
            new (&r->m_) std::mutex;
            new (&r->records_) decltype(r->records_);
        });
        return made;
    }();
    return *all;
}

AnswerRecords::Record &AnswerRecords::record(const UdpSocket &s, const std::string &address) {
    Key key{s.serial(), address};
    auto it = records_.find(key);
    if (it != records_.end()) return it->second;
    if (records_.size() >= kRecords) records_.erase(records_.begin());
    return records_[key];
}

void AnswerRecords::expire(Record &r, Clock::time_point now) {
    if (r.owedUntil <= now) r.owed = r.owedSettles = 0;
    std::erase_if(r.seen, [&](const Seen &x) { return x.at + kMostCopyTime <= now; });
}

AnswerRecords::Clock::duration AnswerRecords::copy_time(const Record &r) {
    return std::clamp<Clock::duration>(3 * r.copyDelay, kLeastCopyTime, kMostCopyTime);
}

void AnswerRecords::stray(Record &r, const std::string &datagram, bool settle, Clock::time_point now) {
    ++r.strays;
    if (r.strayUntil <= now) {
        r.spellBegan = true;
        r.copyDelay = {};
    }
    r.strayUntil = now + kStrayTime;
    // How late copies come: after the latest answer with those bytes (a
    // settle answer is told by its command; the bytes the exchange in hand
    // doubted may be its own answers).
    if (settle || datagram == r.doubted) return;
    for (auto x = r.seen.rbegin(); x != r.seen.rend(); ++x)
        if (x->answer == datagram) {
            r.copyDelay = std::max(r.copyDelay, now - x->at);
            return;
        }
}

AnswerRecords::Plan AnswerRecords::plan(const UdpSocket &s, const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    const auto now = Clock::now();
    expire(r, now);
    Plan p;
    p.strict = r.strayUntil > now;
    p.settle = r.owed > 0 || p.strict;
    return p;
}

void AnswerRecords::owe(const UdpSocket &s, const std::string &address, int answers, int settles,
                        Clock::time_point until) {
    if (answers <= 0 && settles <= 0) return;
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    expire(r, Clock::now());
    r.owed += std::max(0, answers);
    r.owedSettles += std::max(0, settles);
    r.owedUntil = std::max(r.owedUntil, until);
}

bool AnswerRecords::stale(const UdpSocket &s, const std::string &address, const std::string &datagram, bool settle) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    const auto now = Clock::now();
    expire(r, now);
    int &owed = settle ? r.owedSettles : r.owed;
    if (owed > 0) {
        --owed;
        return false;
    }
    stray(r, datagram, settle, now);
    return true;
}

void AnswerRecords::settled(const UdpSocket &s, const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    record(s, address).owed = 0;
}

bool AnswerRecords::owing(const UdpSocket &s, const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    expire(r, Clock::now());
    return r.owed > 0;
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::doubtful(const UdpSocket &s,
                                                                        const std::string &address,
                                                                        const std::string &request,
                                                                        const std::string &answer) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    const auto now = Clock::now();
    expire(r, now);
    std::optional<Clock::time_point> until;
    const auto window = copy_time(r);
    for (const Seen &x : r.seen)
        if (x.answer == answer && x.request != request && x.at + window > now)
            until = std::max(until.value_or(now), x.at + window);
    if (until) r.doubted = answer;
    return until;
}

void AnswerRecords::took(const UdpSocket &s, const std::string &address, const std::string &request,
                         const std::string &answer) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    const auto now = Clock::now();
    expire(r, now);
    if (r.seen.size() >= kSeen) r.seen.erase(r.seen.begin());
    r.seen.push_back({request, answer, now});
    r.doubted.clear();
}

AnswerRecords::Strays AnswerRecords::take_strays(const UdpSocket &s, const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    auto it = records_.find(Key{s.serial(), address});
    if (it == records_.end()) return {};
    Strays out{std::exchange(it->second.strays, 0), std::exchange(it->second.spellBegan, false)};
    return out;
}

}  // namespace velkor::transport
