// A GUI wait's claim on the interpreter lock: in force from the wait's time
// until the wait ends, the innermost of nested waits deciding; a tick that
// finds it holds off until it ends, its clock is cancelled or the hold's
// bound passes; a forked child has none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "transport/gui_claim.hpp"

namespace t = velkor::transport;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

bool never() { return false; }

}  // namespace

TEST(GuiClaim, InForceFromTheWaitsTimeUntilItEnds) {
    EXPECT_FALSE(t::gui_claimed());
    {
        t::GuiClaim claim(steady::now() + 1h);
        EXPECT_FALSE(t::gui_claimed());  // time left: ticks go on
        EXPECT_EQ(t::hold_for_gui(never), t::Hold::none);
    }
    {
        t::GuiClaim claim(steady::now());
        EXPECT_TRUE(t::gui_claimed());
    }
    EXPECT_FALSE(t::gui_claimed());
    EXPECT_EQ(t::hold_for_gui(never), t::Hold::none);
}

TEST(GuiClaim, TheInnermostWaitDecides) {
    t::GuiClaim outer(steady::now());
    {
        // a callback's wait with time left: the streams it may wait for tick
        t::GuiClaim inner(steady::now() + 1h);
        EXPECT_FALSE(t::gui_claimed());
    }
    EXPECT_TRUE(t::gui_claimed());
}

TEST(GuiClaim, AHoldEndsWithTheClaimItsClockOrItsBound) {
    {
        t::GuiClaim claim(steady::now());
        steady::time_point begin = steady::now();
        EXPECT_EQ(t::hold_for_gui(never), t::Hold::bounded);
        EXPECT_GE(steady::now() - begin, t::kClaimHold);
        EXPECT_EQ(t::hold_for_gui([] { return true; }), t::Hold::cancelled);  // a stop's cancel
    }
    // the wait's end, while the tick holds (its first look at its clock)
    std::optional<t::GuiClaim> claim(std::in_place, steady::now());
    std::atomic<bool> holding{false}, over{false};
    t::Hold how = t::Hold::none;
    std::thread tick([&] {
        how = t::hold_for_gui([&] {
            holding = true;
            while (!over) std::this_thread::yield();
            return false;
        });
    });
    while (!holding) std::this_thread::yield();
    claim.reset();
    over = true;
    tick.join();
    EXPECT_EQ(how, t::Hold::ended);
}

TEST(GuiClaim, AForkedChildHasNone) {
    t::GuiClaim claim(steady::now());
    pid_t pid = ::fork();
    if (pid == 0) {
        bool right = !t::gui_claimed();
        {
            // a wait of the child's own, inside the parent's
            t::GuiClaim own(steady::now());
            right = right && t::gui_claimed();
        }
        ::_exit(right && !t::gui_claimed() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(t::gui_claimed());
}
