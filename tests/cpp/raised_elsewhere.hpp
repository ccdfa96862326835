// A signal whose handler ran on another thread interrupts no system call of
// the waiting one: the engines' waits of the thread that runs the handlers
// (the test's own here) run the interrupt check in short turns instead.
// `expect_ended_by_a_raise(wait)` installs a check that raises once another
// thread "ran a handler that raised" 100 ms after the wait began, and
// expects the wait (one of at least 60 s) to end by that raise long before
// its own end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

#include "transport/interrupt.hpp"

namespace raised_elsewhere {

struct HandlerRaised {};

inline std::atomic<bool> handlerRaises{false};

inline void raising_check() {
    if (handlerRaises.load()) throw HandlerRaised{};
}

template <typename Wait>
void expect_ended_by_a_raise(Wait wait) {
    handlerRaises = false;
    velkor::transport::set_interrupt_check(&raising_check);
    velkor::transport::set_handlers_thread((unsigned long) ::pthread_self());
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handlerRaises = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(wait(), HandlerRaised);
    // within a turn of the raise on an idle machine; the bound only tells
    // the turns from the whole wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    other.join();
    velkor::transport::set_interrupt_check(nullptr);
    velkor::transport::set_handlers_thread(0);
}

}  // namespace raised_elsewhere
