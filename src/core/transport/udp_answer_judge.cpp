#include "transport/udp_answer_judge.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "transport/sample_clock.hpp"

namespace velkor::transport {

AnswerJudge::AnswerJudge(const UdpSocket &socket, std::string address, Exchange exchange, AnswerRecords &records)
    : records_(records), socket_(socket), address_(std::move(address)), x_(std::move(exchange)) {}

AnswerJudge::Clock::time_point AnswerJudge::owed_until(Clock::time_point now) const {
    return velkor::proto::deadline_after(now, 2 * x_.timeout.value_or(0) * std::max(1, x_.reads));
}

AnswerJudge::BeforeSend AnswerJudge::before_send(Clock::time_point now) {
    if (!x_.waits && (!x_.judges || planned_)) return {std::nullopt, !settled_};
    std::lock_guard<std::mutex> hold(records_.m_);
    Record &r = records_.record(socket_, address_);
    BeforeSend b;
    if (x_.waits && rounds_ < kQuietRounds) {
        auto until = records_.quiet_until(r, now);
        if (until && now < *until) {
            ++rounds_;
            b.waitUntil = until;
        }
    }
    // the plan as the link is before the send (the drop of pending
    // datagrams ahead of it asks again)
    if (!planned_ && x_.judges) {
        plan_ = records_.plan(r, now);
        settled_ = !plan_.settle || x_.selfSettling;
    }
    b.settle = !settled_;
    return b;
}

void AnswerJudge::sent(Clock::time_point now) {
    sentAt_ = now;
    planned_ = true;
    settling_ = !settled_;
    ++(settling_ ? settles_ : sends_);
    rounds_ = 0;
    held_.reset();
}

bool AnswerJudge::another_request(Record &r, Clock::time_point now, const Codes &codes, const std::string &request,
                                  const Datagram &d) {
    if (codes.none() || d.code < 0 || std::size_t(d.code) >= codes.size() || codes.test(std::size_t(d.code)))
        return false;
    return records_.another_answer(r, now, d.code, request, d.bytes, d.arrived);
}

AnswerJudge::Judged AnswerJudge::judge(const Datagram &d, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(records_.m_);
    Record &r = records_.record(socket_, address_);
    Judged j;
    switch (d.road) {
    case Road::Drain: {
        // a settle answer, or a refusal while settle answers are owed
        const bool settle = d.settleCode || (d.refusal && records_.owing_settles(r, now));
        records_.stale(r, now, d.bytes, settle, d.arrived);
        j.verdict = Verdict::Stale;
        break;
    }
    case Road::Chunk:
    case Road::Stream:
    case Road::StreamQueue:
        // taken, it moves the wait for copies before the next send past it;
        // while strays come, one with the bytes of such a datagram taken
        // within the copy time can be its copy
        if (records_.repeats(r, now, d.bytes, d.arrived)) {
            records_.stale(r, now, d.bytes, false, d.arrived);
            j.verdict = Verdict::Stale;
            break;
        }
        records_.took(r, now, d.request ? *d.request : x_.request, d.bytes, d.arrived);
        j.verdict = d.road == Road::StreamQueue ? Verdict::Route : Verdict::Take;
        break;
    case Road::LeftChunk:
        // left by a failed upload, or the copy of a chunk taken: that one
        // is a stray, timed like any copy
        records_.copy_of_taken(r, now, d.bytes, d.arrived);
        j.verdict = Verdict::Stale;
        break;
    case Road::UploadOther: {
        // an upload's chunks answer its one request; another answer is a
        // settle's, or stale while answers are owed or strays come (else
        // the master's answer to the upload request), nor is it another
        // request's answer
        const bool settle = d.settleCode || (d.refusal && records_.owing_settles(r, now));
        if (settle || records_.plan(r, now).settle) {
            records_.stale(r, now, d.bytes, settle, d.arrived);
            j.verdict = Verdict::Stale;
        } else {
            j.verdict = another_request(r, now, x_.answerCodes, {}, d) ? Verdict::Stale : Verdict::Take;
        }
        break;
    }
    case Road::Answer:
        j = answer(r, now, d);
        break;
    }
    if (!planned_ && x_.judges) {
        plan_ = records_.plan(r, now);
        settled_ = !plan_.settle || x_.selfSettling;
    }
    return j;
}

AnswerJudge::Judged AnswerJudge::answer(Record &r, Clock::time_point now, const Datagram &d) {
    auto take = [&](const std::string &bytes, Clock::time_point arrived) {
        ++answered_;
        records_.took(r, now, x_.request, bytes, arrived);
        if (x_.judges) records_.round_trip(r, arrived - sentAt_);
    };
    if (!x_.judges) {
        if (d.checks == Datagram::Wrong) return {Verdict::Wrong, {}, true};
        take(d.bytes, d.arrived);
        return {Verdict::Take};
    }
    auto stale = [&](bool settle) -> Judged {
        records_.stale(r, now, d.bytes, settle, d.arrived);
        return {Verdict::Stale};
    };
    const bool settleAnswer = !x_.selfSettling && d.settleCode;
    if (settling_) {
        // a master that refuses the settle request answers with its refusal
        if (settleAnswer || d.refusal) {
            ++settleAnswers_;
            records_.settled(r, now, d.bytes, d.arrived);
            records_.round_trip(r, d.arrived - sentAt_);
            settled_ = true;
            return {Verdict::Settled};
        }
        records_.stale(r, now, d.bytes, false, d.arrived);
        if (!plan_.strict && !records_.owing(r, now)) {
            // every owed answer came: the settle answer is owed now
            ++settleAnswers_;
            records_.owe(r, now, 0, 1, owed_until(now));
            records_.round_trip(r, d.arrived - sentAt_);
            settled_ = true;
            return {Verdict::Settled};
        }
        return {Verdict::Stale};
    }
    if (settleAnswer) return stale(true);  // an earlier settle's
    // an earlier settle's refusal: one while this exchange settled first
    // and its request's answer cannot be one, or while a settle answer is
    // owed (it comes before this one's)
    if (!x_.selfSettling && d.refusal &&
        ((plan_.settle && !x_.ownRefusal) || records_.owing_settles(r, now)))
        return stale(true);
    // an answer of another code than this request's: given up on lately,
    // or a copy
    if (!x_.selfSettling && another_request(r, now, x_.answerCodes, x_.request, d)) return {Verdict::Stale};
    if (x_.selfSettling && plan_.settle) {
        // the request settles: what comes before its answer (or the
        // master's refusal of it) is stale
        if (!d.settleCode && !d.refusal) return stale(false);
        records_.settled(r, now, d.bytes, d.arrived);
    }
    if (d.checks == Datagram::Wrong) {
        // an owed one, else the request's own (the master answered, wrongly)
        if (records_.owing(r, now)) return {stale(false).verdict, {}, true};
        ++answered_;
        return {Verdict::Wrong, {}, true};
    }
    if (d.checks == Datagram::Sure) {
        take(d.bytes, d.arrived);
        return {Verdict::Take};
    }
    if (held_) {
        if (d.bytes == held_->bytes) {  // a copy of the held one
            records_.held_copy(r, now, d.bytes, d.arrived, true);
            return {Verdict::Stale};
        }
        if (records_.later_copy(r, now, x_.request, held_->bytes, held_->arrived, d.bytes, d.arrived)) {
            // a late copy behind the held one, which is the request's own
            take(held_->bytes, held_->arrived);
            return {Verdict::TakeHeld};
        }
        // the answer behind it: the held one was a copy
        records_.held_copy(r, now, held_->bytes, held_->arrived, false);
        held_.reset();
    }
    if (plan_.strict) {
        // sent again once no copy can have these bytes (the request's own
        // answer, if this was a copy, is owed)
        if (auto until = records_.doubtful(r, now, x_.request, d.bytes, d.arrived, owed_until(now))) {
            ++answered_;
            return {Verdict::Again, *until};
        }
        if (auto until = records_.held_back(r, now, x_.request, d.bytes, d.arrived, sentAt_)) {
            held_ = Held{d.bytes, d.arrived, *until};
            return {Verdict::Hold, *until};
        }
    }
    take(d.bytes, d.arrived);
    return {Verdict::Take};
}

AnswerJudge::Held AnswerJudge::take_held(Clock::time_point now) {
    Held h = std::move(held_).value_or(Held{});
    held_.reset();
    std::lock_guard<std::mutex> hold(records_.m_);
    ++answered_;
    Record &r = records_.record(socket_, address_);
    records_.took(r, now, x_.request, h.bytes, h.arrived);
    if (x_.judges) records_.round_trip(r, h.arrived - sentAt_);
    return h;
}

void AnswerJudge::end(Clock::time_point now) {
    if (!x_.judges) return;
    const int answers = sends_ - std::min(sends_, answered_), settles = settles_ - settleAnswers_;
    if (answers <= 0 && settles <= 0) return;
    std::lock_guard<std::mutex> hold(records_.m_);
    Record &r = records_.record(socket_, address_);
    records_.gave_up(r, now, x_.answerCodes, answers);
    if (x_.timeout) records_.owe(r, now, answers, settles, owed_until(now));
}

}  // namespace velkor::transport
