#include "transport/gui_claim.hpp"

#include <atomic>
#include <limits>
#include <thread>

#include "transport/fork_child.hpp"

namespace velkor::transport {

namespace {

using steady = std::chrono::steady_clock;

constexpr long long kNone = std::numeric_limits<long long>::max();

// The time (steady clock, nanoseconds) from which the innermost claim is in
// force, and the process that made it: a forked child starts with no claim
// (its thread may go on inside a wait of the parent's, whose claim it does
// not keep).  Written only by the GUI thread, with the GIL held.
std::atomic<long long> claimedFrom{kNone};
std::atomic<unsigned> claimedIn{0};

long long in_force_from() noexcept {
    long long from = claimedFrom.load(std::memory_order_acquire);
    if (from == kNone || claimedIn.load(std::memory_order_relaxed) != fork_generation()) return kNone;
    return from;
}

}  // namespace

GuiClaim::GuiClaim(steady::time_point due) noexcept : outer_(in_force_from()), generation_(fork_generation()) {
    claimedIn.store(generation_, std::memory_order_relaxed);
    claimedFrom.store(due.time_since_epoch().count(), std::memory_order_release);
}

GuiClaim::~GuiClaim() {
    if (generation_ != fork_generation()) return;  // made by the parent: the child has none
    claimedFrom.store(outer_, std::memory_order_release);
}

bool gui_claimed() noexcept {
    long long from = in_force_from();
    return from != kNone && steady::now().time_since_epoch().count() >= from;
}

Hold hold_for_gui(const std::function<bool()> &cancelled) {
    if (!gui_claimed()) return Hold::none;
    steady::time_point end = steady::now() + kClaimHold;
    for (;;) {
        if (cancelled()) return Hold::cancelled;
        steady::time_point now = steady::now();
        if (now < end) std::this_thread::sleep_for(std::min<steady::duration>(end - now, kClaimLook));
        if (!gui_claimed()) return Hold::ended;
        if (steady::now() >= end) return Hold::bounded;
    }
}

}  // namespace velkor::transport
