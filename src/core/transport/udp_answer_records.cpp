#include "transport/udp_answer_records.hpp"

#include <algorithm>
#include <iterator>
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
    if (r.behindUntil <= now) r.behind = 0;
    std::erase_if(r.seen, [&](const Seen &x) { return x.at + kSeenTime <= now; });
    std::erase_if(r.settleAnswers, [&](const Seen &x) { return x.at + kMostCopyTime <= now; });
    std::erase_if(r.givenUp, [&](const Record::GivenUp &g) { return g.at + kGivenUpTime <= now; });
}

AnswerRecords::Clock::duration AnswerRecords::copy_time(const Record &r) {
    Clock::duration late{}, trip{};
    for (auto d : r.delays) late = std::max(late, d);
    for (auto d : r.trips) trip = std::max(trip, d);
    // no less than the link's round trip (a copy later than that comes
    // after the next send, where it is held or doubted), that floor
    // kLeastCopyTime at most and before any round trip
    const Clock::duration least =
        r.trips.empty() ? Clock::duration(kLeastCopyTime) : std::min<Clock::duration>(trip, kLeastCopyTime);
    return std::clamp<Clock::duration>(late * 3 / 2, least, kMostCopyTime);
}

AnswerRecords::Clock::duration AnswerRecords::answer_time(const Record &r) {
    Clock::duration trip{};
    for (auto d : r.trips) trip = std::max(trip, d);
    return std::clamp<Clock::duration>(2 * trip, kLeastAnswerTime, kMostCopyTime);
}

void AnswerRecords::settle_answer(Record &r, const std::string &answer, Clock::time_point arrived) {
    if (r.settleAnswers.size() >= kSettleAnswers) r.settleAnswers.erase(r.settleAnswers.begin());
    auto at = r.settleAnswers.end();
    while (at != r.settleAnswers.begin() && std::prev(at)->at > arrived) --at;
    r.settleAnswers.insert(at, Seen{{}, answer, arrived});
}

void AnswerRecords::arrived_(Record &r, Seen x) {
    if (!x.stray) r.lastAnswer = std::max(r.lastAnswer, x.at);
    if (r.seen.size() >= kSeen) r.seen.erase(r.seen.begin());
    // in the order of arrival (a datagram read late may have come earlier)
    auto at = r.seen.end();
    while (at != r.seen.begin() && std::prev(at)->at > x.at) --at;
    r.seen.insert(at, std::move(x));
}

const AnswerRecords::Seen *AnswerRecords::original(const Record &r, const std::string &datagram,
                                                   Clock::time_point arrived) {
    for (auto x = r.seen.rbegin(); x != r.seen.rend(); ++x)
        if (!x->stray && x->answer == datagram && x->at <= arrived)
            return arrived - x->at > 2 * copy_time(r) ? nullptr : &*x;
    return nullptr;
}

void AnswerRecords::judged(Record &r, const std::string &datagram, Clock::time_point arrived, bool stray) {
    const Seen *x = original(r, datagram, arrived);
    arrived_(r, {x ? x->request : std::string(), datagram, arrived, stray});
}

void AnswerRecords::stray(Record &r, const std::string &datagram, bool settle, Clock::time_point now,
                          Clock::time_point arrived, bool timed) {
    ++r.strays;
    if (r.strayUntil <= now) r.spellBegan = true;
    r.strayUntil = now + kStrayTime;
    // How late copies come: after the latest datagram with those bytes
    // that arrived before it and was no copy itself (a settle answer's, of
    // the settle answers: they are told by their command).  Within the copy
    // time after that one it is that one's copy, however many of it came
    // already (a link can deliver a datagram three times; timed from an
    // older one, the second copy would stretch the copy time to the time
    // between two equal answers, and settle answers all have one set of
    // bytes).  Later, unless a copy came after that one already and an
    // older one has none yet: values repeat, and a copy later than the
    // answers after its original is timed from its original, not from them.
    auto &seen = settle ? r.settleAnswers : r.seen;
    const auto window = copy_time(r);
    Seen *from = nullptr;
    for (auto x = seen.rbegin(); x != seen.rend(); ++x) {
        if (x->stray || x->answer != datagram || x->at > arrived) continue;
        if (!from) {
            from = &*x;
            if (arrived - x->at <= window) break;
        }
        if (x->copies == 0) {
            if (arrived - x->at <= kMostCopyTime) from = &*x;
            break;
        }
    }
    if (from && arrived - from->at > kMostCopyTime) from = nullptr;  // no copy of it comes so late
    if (from) ++from->copies;
    if (from && timed) {  // a copy held back until a request went out tells nothing of how late copies come
        const auto late = arrived - from->at;
        if (late > window) ++r.late;  // past the wait this link had then
        if (r.delays.size() >= kDelays) r.delays.erase(r.delays.begin());
        r.delays.push_back(std::min<Clock::duration>(late, kMostCopyTime));
    }
    if (!settle) judged(r, datagram, arrived, true);
}

AnswerRecords::Plan AnswerRecords::plan(Record &r, Clock::time_point now) {
    expire(r, now);
    Plan p;
    p.strict = r.strayUntil > now;
    p.settle = r.owed > 0 || r.behind > 0 || p.strict;
    return p;
}

void AnswerRecords::owe(Record &r, Clock::time_point now, int answers, int settles, Clock::time_point until) {
    if (answers <= 0 && settles <= 0) return;
    expire(r, now);
    r.owed += std::max(0, answers);
    r.owedSettles += std::max(0, settles);
    r.owedUntil = std::max(r.owedUntil, until);
}

bool AnswerRecords::stale(Record &r, Clock::time_point now, const std::string &datagram, bool settle,
                          Clock::time_point arrived) {
    // owed when it arrived, whenever it is read (a wait before a send reads
    // what came meanwhile only at its end)
    expire(r, std::min(now, arrived));
    int &owed = settle ? r.owedSettles : r.owed;
    if (owed > 0) {
        --owed;
        if (settle) settle_answer(r, datagram, arrived);
        if (!settle) {
            judged(r, datagram, arrived);
            r.lateUntil = now + kStrayTime;
        }
        return false;
    }
    if (!settle && r.behind > 0) {  // one a settle answer overtook
        --r.behind;
        judged(r, datagram, arrived);
        r.lateUntil = now + kStrayTime;
        return false;
    }
    stray(r, datagram, settle, now, arrived);
    return true;
}

void AnswerRecords::settled(Record &r, Clock::time_point now, const std::string &answer,
                            Clock::time_point arrived) {
    expire(r, now);
    if (!answer.empty()) settle_answer(r, answer, arrived);
    // owed answers may come behind this one only where answers came late
    if (r.owed > 0 && r.lateUntil > now) {
        r.behind = std::max(r.behind, r.owed);
        r.behindUntil = std::max(r.behindUntil, r.owedUntil);
    }
    r.owed = 0;
}

void AnswerRecords::round_trip(Record &r, Clock::duration trip) {
    if (r.trips.size() >= kDelays) r.trips.erase(r.trips.begin());
    r.trips.push_back(std::clamp<Clock::duration>(trip, Clock::duration::zero(), kMostCopyTime));
}

bool AnswerRecords::owing(Record &r, Clock::time_point now) {
    expire(r, now);
    return r.owed > 0;
}

bool AnswerRecords::owing_settles(Record &r, Clock::time_point now) {
    expire(r, now);
    return r.owedSettles > 0;
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::quiet_until(Record &r, Clock::time_point now) {
    expire(r, now);
    std::optional<Clock::time_point> until;
    if (r.strayUntil > now) until = r.lastAnswer + copy_time(r);
    if (r.behind > 0) until = std::max(until.value_or(r.behindUntil), r.behindUntil);
    return until;
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::doubtful(Record &r, Clock::time_point now,
                                                                        const std::string &request,
                                                                        const std::string &answer,
                                                                        Clock::time_point arrived,
                                                                        Clock::time_point owedUntil) {
    expire(r, now);
    std::optional<Clock::time_point> until;
    const auto window = copy_time(r);
    for (const Seen &x : r.seen)
        if (!x.stray && x.answer == answer && x.request != request && x.at <= arrived && x.at + window > arrived)
            until = std::max(until.value_or(arrived), x.at + window);
    if (until) {
        // a copy's, or the request's own: then a copy of it may come, or
        // (it was a copy) the request's answer
        arrived_(r, {request, answer, arrived});
        ++r.owed;
        r.owedUntil = std::max(r.owedUntil, owedUntil);
    }
    return until;
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::held_back(Record &r, Clock::time_point now,
                                                                         const std::string &request,
                                                                         const std::string &answer,
                                                                         Clock::time_point arrived,
                                                                         Clock::time_point sent) {
    expire(r, now);
    if (r.strayUntil <= now) return std::nullopt;
    // a copy of an older datagram with these bytes has the latest one's
    // bytes too: that one's request decides (a copy of an answer to this
    // request is harmless)
    auto latest = std::find_if(r.seen.rbegin(), r.seen.rend(), [&](const Seen &x) {
        return !x.stray && x.answer == answer && x.at <= arrived;
    });
    if (latest == r.seen.rend() || latest->request == request) return std::nullopt;
    // its copies come meanwhile: timed from it, as the request's answer
    // unless one of other bytes comes behind it (`held_copy`)
    arrived_(r, {request, answer, arrived});
    return std::max(sent, arrived) + answer_time(r);
}

bool AnswerRecords::later_copy(Record &r, Clock::time_point now, const std::string &request,
                               const std::string &held, Clock::time_point heldAt, const std::string &behind,
                               Clock::time_point behindAt) {
    expire(r, now);
    // the latest datagram with these bytes that came before the held one
    // (which is recorded as the request's answer already)
    auto latest = [&](const std::string &bytes) -> const Seen * {
        for (auto x = r.seen.rbegin(); x != r.seen.rend(); ++x)
            if (!x->stray && x->answer == bytes && x->at < heldAt) return &*x;
        return nullptr;
    };
    const Seen *ofHeld = latest(held), *ofBehind = latest(behind);
    if (!ofBehind || ofBehind->request == request || (ofHeld && ofHeld->at >= ofBehind->at)) return false;
    stray(r, behind, false, now, behindAt);
    return true;
}

void AnswerRecords::held_copy(Record &r, Clock::time_point now, const std::string &datagram,
                              Clock::time_point arrived, bool sibling) {
    expire(r, now);
    // the held one was recorded as the request's answer when it was doubted
    auto held = std::find_if(r.seen.begin(), r.seen.end(),
                             [&](const Seen &x) { return !x.stray && x.at == arrived && x.answer == datagram; });
    if (!sibling && held != r.seen.end()) r.seen.erase(held);
    stray(r, datagram, false, now, arrived, sibling);
}

bool AnswerRecords::repeats(Record &r, Clock::time_point now, const std::string &datagram,
                            Clock::time_point arrived) {
    expire(r, now);
    if (r.strayUntil <= now) return false;
    const auto window = copy_time(r);
    return std::any_of(r.seen.begin(), r.seen.end(), [&](const Seen &x) {
        return !x.stray && x.answer == datagram && x.at <= arrived && x.at + window > arrived;
    });
}

void AnswerRecords::took(Record &r, Clock::time_point now, const std::string &request,
                         const std::string &answer, Clock::time_point arrived) {
    expire(r, now);
    arrived = std::min(arrived, now);
    // one held back first (`held_back`) is recorded already
    if (std::any_of(r.seen.begin(), r.seen.end(), [&](const Seen &x) {
            return !x.stray && x.at == arrived && x.answer == answer && x.request == request;
        }))
        return;
    arrived_(r, {request, answer, arrived});
}

bool AnswerRecords::copy_of_taken(Record &r, Clock::time_point now, const std::string &datagram,
                                  Clock::time_point arrived, const std::string &notOf) {
    expire(r, now);
    const bool copy = std::any_of(r.seen.begin(), r.seen.end(), [&](const Seen &x) {
        return !x.stray && x.answer == datagram && (notOf.empty() || x.request != notOf) && x.at <= arrived &&
               arrived - x.at <= kMostCopyTime;
    });
    if (copy) stray(r, datagram, false, now, arrived);
    return copy;
}

void AnswerRecords::gave_up(Record &r, Clock::time_point now, const Codes &codes, int answers) {
    if (answers <= 0 || codes.none()) return;
    expire(r, now);
    for (int i = 0; i < answers; ++i) {
        if (r.givenUp.size() >= kGivenUp) r.givenUp.erase(r.givenUp.begin());
        r.givenUp.push_back({codes, now});
    }
}

bool AnswerRecords::another_answer(Record &r, Clock::time_point now, int code, const std::string &request,
                                   const std::string &datagram, Clock::time_point arrived) {
    if (code < 0 || std::size_t(code) >= Codes().size()) return false;
    expire(r, now);
    auto late = std::find_if(r.givenUp.begin(), r.givenUp.end(),
                             [&](const Record::GivenUp &g) { return g.codes.test(std::size_t(code)); });
    if (late != r.givenUp.end()) {
        r.givenUp.erase(late);
        if (r.owed > 0) --r.owed;
        judged(r, datagram, arrived);
        r.lateUntil = now + kStrayTime;
        return true;
    }
    return copy_of_taken(r, now, datagram, arrived, request);
}

// Each question on its own, under the lock (an exchange asks AnswerJudge,
// which puts them together in one decision).

AnswerRecords::Plan AnswerRecords::plan(const UdpSocket &s, const std::string &address) {
    return locked(s, address, [&](Record &r, Clock::time_point now) { return plan(r, now); });
}

void AnswerRecords::owe(const UdpSocket &s, const std::string &address, int answers, int settles,
                        Clock::time_point until) {
    if (answers <= 0 && settles <= 0) return;
    locked(s, address, [&](Record &r, Clock::time_point now) { owe(r, now, answers, settles, until); });
}

bool AnswerRecords::stale(const UdpSocket &s, const std::string &address, const std::string &datagram, bool settle,
                          Clock::time_point arrived) {
    return locked(s, address,
                  [&](Record &r, Clock::time_point now) { return stale(r, now, datagram, settle, arrived); });
}

void AnswerRecords::settled(const UdpSocket &s, const std::string &address, const std::string &answer,
                            Clock::time_point arrived) {
    locked(s, address, [&](Record &r, Clock::time_point now) { settled(r, now, answer, arrived); });
}

void AnswerRecords::round_trip(const UdpSocket &s, const std::string &address, Clock::duration trip) {
    locked(s, address, [&](Record &r, Clock::time_point) { round_trip(r, trip); });
}

bool AnswerRecords::owing(const UdpSocket &s, const std::string &address) {
    return locked(s, address, [&](Record &r, Clock::time_point now) { return owing(r, now); });
}

bool AnswerRecords::owing_settles(const UdpSocket &s, const std::string &address) {
    return locked(s, address, [&](Record &r, Clock::time_point now) { return owing_settles(r, now); });
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::quiet_until(const UdpSocket &s,
                                                                           const std::string &address) {
    return locked(s, address, [&](Record &r, Clock::time_point now) { return quiet_until(r, now); });
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::doubtful(const UdpSocket &s,
                                                                        const std::string &address,
                                                                        const std::string &request,
                                                                        const std::string &answer,
                                                                        Clock::time_point arrived,
                                                                        Clock::time_point owedUntil) {
    return locked(s, address, [&](Record &r, Clock::time_point now) {
        return doubtful(r, now, request, answer, arrived, owedUntil);
    });
}

std::optional<AnswerRecords::Clock::time_point> AnswerRecords::held_back(const UdpSocket &s,
                                                                         const std::string &address,
                                                                         const std::string &request,
                                                                         const std::string &answer,
                                                                         Clock::time_point arrived,
                                                                         Clock::time_point sent) {
    return locked(s, address, [&](Record &r, Clock::time_point now) {
        return held_back(r, now, request, answer, arrived, sent);
    });
}

bool AnswerRecords::later_copy(const UdpSocket &s, const std::string &address, const std::string &request,
                               const std::string &held, Clock::time_point heldAt, const std::string &behind,
                               Clock::time_point behindAt) {
    return locked(s, address, [&](Record &r, Clock::time_point now) {
        return later_copy(r, now, request, held, heldAt, behind, behindAt);
    });
}

void AnswerRecords::held_copy(const UdpSocket &s, const std::string &address, const std::string &datagram,
                              Clock::time_point arrived, bool sibling) {
    locked(s, address, [&](Record &r, Clock::time_point now) { held_copy(r, now, datagram, arrived, sibling); });
}

bool AnswerRecords::repeats(const UdpSocket &s, const std::string &address, const std::string &datagram,
                            Clock::time_point arrived) {
    return locked(s, address, [&](Record &r, Clock::time_point now) { return repeats(r, now, datagram, arrived); });
}

void AnswerRecords::took(const UdpSocket &s, const std::string &address, const std::string &request,
                         const std::string &answer, Clock::time_point arrived) {
    locked(s, address, [&](Record &r, Clock::time_point now) { took(r, now, request, answer, arrived); });
}

void AnswerRecords::gave_up(const UdpSocket &s, const std::string &address, const Codes &codes, int answers) {
    if (answers <= 0 || codes.none()) return;
    locked(s, address, [&](Record &r, Clock::time_point now) { gave_up(r, now, codes, answers); });
}

bool AnswerRecords::another_answer(const UdpSocket &s, const std::string &address, int code,
                                   const std::string &request, const std::string &datagram,
                                   Clock::time_point arrived) {
    if (code < 0 || std::size_t(code) >= Codes().size()) return false;
    return locked(s, address, [&](Record &r, Clock::time_point now) {
        return another_answer(r, now, code, request, datagram, arrived);
    });
}

AnswerRecords::Strays AnswerRecords::take_strays(const UdpSocket &s, const std::string &address) {
    std::lock_guard<std::mutex> hold(m_);
    auto it = records_.find(Key{s.serial(), address});
    if (it == records_.end()) return {};
    Strays out{std::exchange(it->second.strays, 0), std::exchange(it->second.spellBegan, false),
               std::exchange(it->second.late, 0)};
    return out;
}

}  // namespace velkor::transport
