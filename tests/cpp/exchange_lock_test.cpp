// The lock of a link's exchanges: a close waits for the exchange in flight,
// except on the thread that holds it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "transport/exchange_lock.hpp"

using velkor::transport::ExchangeLock;

TEST(ExchangeLock, ACloseWaitsForTheExchangeInFlight) {
    ExchangeLock lock;
    std::atomic<bool> answered{false};
    std::promise<void> holding, closeAsked;
    std::thread exchange([&] {
        std::lock_guard<ExchangeLock> whole(lock);
        holding.set_value();
        closeAsked.get_future().wait();
        answered = true;
    });
    holding.get_future().wait();
    EXPECT_FALSE(lock.held_here());
    std::thread closer([&] {
        closeAsked.set_value();
        auto turn = lock.beside();
        EXPECT_TRUE(turn.owns_lock());
        EXPECT_TRUE(answered);
        EXPECT_TRUE(lock.held_here());
    });
    closer.join();
    exchange.join();
    EXPECT_FALSE(lock.held_here());
}

TEST(ExchangeLock, ACloseFromInsideTheExchangeGoesOnUnderIt) {
    ExchangeLock lock;
    std::lock_guard<ExchangeLock> whole(lock);
    EXPECT_TRUE(lock.held_here());
    auto turn = lock.beside();  // would wait for itself
    EXPECT_FALSE(turn.owns_lock());
    // another thread still waits for the exchange
    auto other = std::async(std::launch::async, [&] { return lock.try_lock(); });
    EXPECT_FALSE(other.get());
}

// A take by the thread that holds it (a signal handler or a callback inside
// its exchange) is refused at once instead of waiting for itself; the
// exchange in flight keeps the lock.
TEST(ExchangeLock, ATakeByItsOwnHolderIsRefused) {
    ExchangeLock lock;
    std::lock_guard<ExchangeLock> whole(lock);
    EXPECT_FALSE(lock.try_lock());
    EXPECT_THROW(lock.lock(), velkor::transport::HeldByThisThread);
    EXPECT_TRUE(lock.held_here());
    auto other = std::async(std::launch::async, [&] { return lock.try_lock(); });
    EXPECT_FALSE(other.get());
}

namespace {
void on_signal(int) {}
struct HandlerRaised {};
std::atomic<int> checks{0};
std::atomic<int> raiseAt{1};
// A handler that returns for the first checks, then raises.
void counting_check() {
    if (++checks >= raiseAt.load()) throw HandlerRaised{};
}
}  // namespace

// A signal whose check lets the wait go on leaves the waiter waiting; one
// whose check throws ends the wait with that very error, and the waiter
// holds nothing.
TEST(ExchangeLock, ASignalEndsTheWaitOnlyWhenItsCheckThrows) {
    struct sigaction sa {}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    raiseAt = 3;
    velkor::transport::set_interrupt_check(&counting_check);
    ExchangeLock lock;
    std::promise<void> holding, done;
    std::thread exchange([&] {
        std::lock_guard<ExchangeLock> whole(lock);
        holding.set_value();
        done.get_future().wait();
    });
    holding.get_future().wait();
    std::promise<bool> cut;
    std::thread waiter([&] {
        try {
            std::lock_guard<ExchangeLock> turn(lock);
            cut.set_value(false);
        } catch (const HandlerRaised &) {
            cut.set_value(!lock.held_here());
        }
    });
    auto outcome = cut.get_future();
    // Until the waiter has gone into the wait, a signal finds it elsewhere.
    while (outcome.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
    EXPECT_TRUE(outcome.get());
    EXPECT_GE(checks.load(), 3);  // the first two checks let the wait go on
    waiter.join();
    done.set_value();
    exchange.join();
    velkor::transport::set_interrupt_check(nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
}
