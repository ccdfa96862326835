#include "transport/fork_child.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace velkor::transport {

namespace {

struct Renewal {
    void *object = nullptr;
    void (*renew)(void *) = nullptr;
    std::atomic<bool> ready{false};
};

// A fixed table: the child's handler allocates nothing and takes no lock.
constexpr std::size_t kMost = 32;
std::array<Renewal, kMost> table;
std::atomic<std::size_t> used{0};
std::atomic<unsigned> generation{0};
std::thread::id forker;
std::atomic<pid_t> pid{::getpid()};

void in_child() {
    forker = std::this_thread::get_id();
    pid.store(::getpid());
    generation.fetch_add(1);
    std::size_t n = used.load();
    for (std::size_t i = 0; i < n && i < kMost; ++i)
        if (table[i].ready.load()) table[i].renew(table[i].object);
}

// Registered as the library loads, before any fork could matter.
[[maybe_unused]] const bool registered = pthread_atfork(nullptr, nullptr, &in_child) == 0;

}  // namespace

unsigned fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

pid_t process_id() noexcept { return pid.load(std::memory_order_relaxed); }

std::thread::id forking_thread() noexcept { return forker; }

void renew_in_forked_child(void *object, void (*renew)(void *)) noexcept {
    std::size_t i = used.fetch_add(1);
    if (i >= kMost) std::abort();  // a fixed number of process-wide locks: a new one needs a larger table
    table[i].object = object;
    table[i].renew = renew;
    table[i].ready.store(true);
}

}  // namespace velkor::transport
