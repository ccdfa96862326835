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

AnswerRecords::Record *AnswerRecords::find(const UdpSocket &s, const std::string &address) {
    auto it = records_.find(Key{s.serial(), address});
    return it == records_.end() ? nullptr : &it->second;
}

void AnswerRecords::owe(const UdpSocket &s, const std::string &address, int count, Clock::time_point until) {
    std::lock_guard<std::mutex> hold(m_);
    Record &r = record(s, address);
    r.owed += count;
    r.until = std::max(r.until, until);
}

std::optional<std::pair<int, AnswerRecords::Clock::time_point>> AnswerRecords::take_owed(const UdpSocket &s,
                                                                                        const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    Record *r = find(s, address);
    if (!r) return std::nullopt;
    const int owed = std::exchange(r->owed, 0);
    if (owed <= 0 || r->until <= Clock::now()) return std::nullopt;
    return std::make_pair(owed, r->until);
}

void AnswerRecords::took(const UdpSocket &s, const std::string &address, const std::string &request,
                         const std::string &answer, int sends, Clock::time_point until) {
    std::lock_guard<std::mutex> hold(m_);
    auto &recent = record(s, address).taken;
    const auto now = Clock::now();
    // The same answer taken for the same request before: the answer taken
    // now may be a copy of that one, and this exchange's own answers are
    // then still to come; its copies left are kept (at most as many as this
    // exchange's own, so that polling one request does not pile them up).
    int kept = 0;
    for (const Taken &t : recent)
        if (t.request == request && t.answer == answer && t.until > now) kept = t.copies;
    std::erase_if(recent, [&](const Taken &t) { return t.until <= now || t.request == request; });
    // The same bytes as another request's recent answer (their copies used
    // up): the copies of both that may still come are counted once, with
    // the answers of this exchange's other attempts; the same bytes answer
    // either request right.
    int copies = 2 * std::max(1, sends) - 1;
    bool shared = false;
    int left = 0;
    for (Taken &t : recent)
        if (t.answer == answer) {
            shared = true;
            left += std::exchange(t.copies, 0);
        }
    if (shared) copies = std::max(1, sends) - 1 + left;
    copies += std::min(kept, 2 * std::max(1, sends));
    if (recent.size() >= kTaken) recent.erase(recent.begin());
    recent.push_back({request, answer, std::max(until, now + kCopyTime), copies});
}

void AnswerRecords::dropped(const UdpSocket &s, const std::string &address, const std::string &datagram) {
    std::lock_guard<std::mutex> hold(m_);
    Record *r = find(s, address);
    if (!r) return;
    for (Taken &t : r->taken)
        if (t.answer == datagram && t.copies > 0) {
            --t.copies;
            return;
        }
}

bool AnswerRecords::copy(const UdpSocket &s, const std::string &address, const std::string &request,
                         const std::string &answer, const SameByRight &sameByRight) {
    std::lock_guard<std::mutex> hold(m_);
    Record *r = find(s, address);
    if (!r) return false;
    const auto now = Clock::now();
    Taken *of = nullptr;
    for (Taken &t : r->taken) {
        if (t.answer != answer || t.until <= now) continue;
        if (t.request == request || (sameByRight && sameByRight(t.request, request))) return false;
        if (t.copies > 0 && !of) of = &t;
    }
    if (!of) return false;
    --of->copies;
    return true;
}

}  // namespace velkor::transport
