// The one way an exchange leaves its link when it ends without the answer
// to a request that went out.  Answers carry no tag of their request on the
// links that use it, so the answer still owed would answer the next request:
// however the exchange ends (its receive timed out, a signal cut a wait, an
// error came from code run inside it, memory ran short), the guard leaves
// the link as its time-out does (a serial line marked for a late answer, a
// stream socket closed or marked for reopening).  The exchange arms it when
// its request goes out and disarms it when it has taken the answer whole.
#pragma once

#include <utility>

namespace velkor::transport {

template <typename Leave>
class AnswerOwed {
public:
    explicit AnswerOwed(Leave leave) : leave_(std::move(leave)) {}
    ~AnswerOwed() {
        if (owed_) leave_();
    }
    AnswerOwed(const AnswerOwed &) = delete;
    AnswerOwed &operator=(const AnswerOwed &) = delete;

    // The request went out (or is going): an answer is owed from now on.
    void sent() noexcept { owed_ = true; }
    // The answer was taken whole: nothing is owed.
    void answered() noexcept { owed_ = false; }

private:
    Leave leave_;
    bool owed_ = false;
};

}  // namespace velkor::transport
