// The lock of a link's exchanges: a close waits for the exchange in flight,
// except on the thread that holds it.
#include <gtest/gtest.h>

#include <atomic>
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
