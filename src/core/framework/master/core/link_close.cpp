// The one road of every close or reopen of a master's link: it waits for the
// exchange in flight on the link, whatever the transport.
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "framework/serial/port.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"
#include "transport/serial_line.hpp"

namespace velkor::framework::master_core {

using namespace velkor::host;

namespace {

// The exchange lock of the master's link: the serial line of a USB master's
// port, the link guard of a TCP master that has one; `keep` holds its owner
// alive.  None for a link whose exchanges all hold the master's _threadLock.
velkor::transport::ExchangeLock *link_exchange_lock(nb::handle master, nb::object &keep) {
    nb::object handle = get_attr_opt(master, ID("handle"));
    if (handle.is_valid() && !handle.is_none()) {
        std::optional<std::chrono::microseconds> timeout;
        if (auto *line = velkor::framework::serial::serial_line_of(handle, timeout)) {
            keep = std::move(handle);
            return &line->exchange_mutex();
        }
    }
    return velkor::framework::net::link_guard_of(master, keep);
}

}  // namespace

void beside_exchanges(nb::handle master, const std::function<void()> &step, bool threadLockHeld) {
    std::optional<HeldLock> held;
    if (!threadLockHeld) held.emplace(get_attr(master, ID("_threadLock")));
    nb::object keep;
    std::unique_lock<velkor::transport::ExchangeLock> turn;
    if (auto *lock = link_exchange_lock(master, keep)) {
        velkor::host::ReleasedGil release;
        turn = lock->beside();
    }
    step();
}

}  // namespace velkor::framework::master_core
