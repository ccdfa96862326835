// The state of one simulated master as its host classes hold it: the typed
// engine state (sim/engine) and, beside it, the host references that the
// master keeps unchanged from its callers (process data out that is no byte
// string, the data-storage images).  The master core and its driver share
// one, held in their hidden attribute `_sim`.
//
// The per-port attributes (`_cfgPortMode`, `pdOut`, `evPdOutStatus`,
// `events`, ...) are views of it: objects that index, assign per element,
// iterate and `len` like the lists they stand for.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "sim/engine/master_state.hpp"
#include "sim/sim.hpp"

namespace velkor::sim {

struct HostMaster {
    MasterState state;
    std::vector<nb::object> pdOutRefs;    // per port: a stored value that is no byte string
    std::vector<nb::object> dataStorage;  // per port: None or the stored image
    std::shared_ptr<SampleQueue> stream;  // the stream buffer; null before the first start
    std::uintptr_t owner = 0;             // key of its delayed events

    // Resizes engine and host references together; false above the limit.
    bool resize(std::size_t n);
};

// The kinds of per-port view.
enum class ViewKind : int {
    column,         // an engine column (`column` below)
    pdOut,
    evPdOutStatus,  // elements are flag pairs
    events,
    eventCounters,
    dataStorage,
};

// A new state in its capsule.
nb::object new_host_master();
// The state behind an object's `_sim` (the master core or its driver).
HostMaster &host_master(nb::handle obj);
HostMaster &host_master_of_capsule(nb::handle capsule);

// A new view of the state in `capsule`.
nb::object make_view(nb::handle capsule, ViewKind kind, Column column = Column::count);
// A new view of the stream buffer.
nb::object make_stream_view(nb::handle capsule);

// Port numbers: an index into the per-port state (negative ones count from
// the end, as list indexes do); the host's IndexError when out of range.
std::size_t port_index(const HostMaster &h, nb::handle port);

// Engine values and host values.
nb::object column_value(Column c, std::int64_t v);
std::int64_t int_of(nb::handle value);
nb::object pd_out_value(const HostMaster &h, std::size_t port);
void set_pd_out(HostMaster &h, std::size_t port, nb::handle value);
nb::object event_tuple(const EventRecord &r);

// Builds the view classes (made once, with the master classes).
void define_views(nb::module_ &m);

}  // namespace velkor::sim
