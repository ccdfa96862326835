/*
 * Checks that a wake event stays set until cleared, that its deadline wait reports whether it was
 * set, and that a set from another thread ends a wait.
 */
#include "transport/wake_event.hpp"

#include <gtest/gtest.h>

#include <thread>

using velkor::transport::WakeEvent;
using namespace std::chrono;

TEST(WakeEvent, DeadlineWithoutSetReturnsFalse) {
    WakeEvent e;
    EXPECT_FALSE(e.wait_until(WakeEvent::clock::now() + milliseconds(5)));
    EXPECT_FALSE(e.wait_until(WakeEvent::clock::now() - seconds(1)));
}

TEST(WakeEvent, SetStaysSetUntilCleared) {
    WakeEvent e;
    e.set();
    EXPECT_TRUE(e.is_set());
    // A set event wins over a deadline already past, and waiting does not consume it, so the
    // wait() below returns too.
    EXPECT_TRUE(e.wait_until(WakeEvent::clock::now() - seconds(1)));
    e.wait();
    e.clear();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_until(WakeEvent::clock::now()));
}

TEST(WakeEvent, SetFromAnotherThreadEndsALongWait) {
    WakeEvent e;
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        e.set();
    });
    EXPECT_TRUE(e.wait_until(WakeEvent::clock::now() + hours(1)));
    setter.join();
    WakeEvent forever;
    std::thread other([&] { forever.set(); });
    // Passes whichever thread runs first, since an earlier set() is kept.
    forever.wait();
    other.join();
}
