// Timing statistics from C++: what drivers call on every exchange.
//
//     nb::object view = dev_statistics(store, self, port);   // once per exchange
//     stat_add(get_attr(view, ID("receiveDuration")), t1 - t0);  // seconds
//     stat_add(get_attr(view, ID("receiveRepeats")), attempt);  // an integer
//
// Every call needs the GIL.  Adding to a statistic of the module's own
// classes (`Stat`, `StatMs`, `StatSec`, `StatMerge`) updates its engine in
// place and allocates nothing; any other object gets its `add` called.
#pragma once

#include <nanobind/nanobind.h>

#include <concepts>

namespace velkor::toolkin {

namespace nb = nanobind;

void stat_add(nb::handle stat, double value);
void stat_add_count(nb::handle stat, long long value);
template <std::integral T>
inline void stat_add(nb::handle stat, T value) {
    stat_add_count(stat, static_cast<long long>(value));
}

// The store's views, as `getDevStatistics` (drv, port, address) and
// `getMasterStatistics` (drv, addr) hand them out: once a view exists, one
// selector computation and one look-up.  A null handle stands for None.
nb::object dev_statistics(nb::handle store, nb::handle drv, nb::handle port = nb::handle(),
                          nb::handle address = nb::handle());
nb::object master_statistics(nb::handle store, nb::handle drv, nb::handle addr = nb::handle());

}  // namespace velkor::toolkin
