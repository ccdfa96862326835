// Shared steps of the simulated master's host classes (sim/master_*.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "sim/master_host_state.hpp"
#include "sim/sim.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim {

using namespace velkor::host;
using ClassBuilderRef = velkor::host::ClassBuilder &;

inline velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
inline velkor::framework::Types &fw() { return velkor::framework::types(); }

// The front-end logger (None while no front-end object is set), and an info
// line through it.
inline nb::object frontend_logger() { return velkor::framework::master_core::frontend_logger(); }
template <typename... Args>
void log_info(const char *fmt, Args &&...args) {
    velkor::toolkin::log(frontend_logger(), velkor::toolkin::LogOp::info, fmt, std::forward<Args>(args)...);
}

using velkor::framework::master_core::equal;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;
using velkor::framework::master_core::to_int;

// "text" % (args...) as the host formats it.
template <typename... Args>
nb::object fmt(const char *text, Args &&...args) {
    return percent_format(nb::str(text), nb::make_tuple(std::forward<Args>(args)...));
}

// The master core's validity check (`checkValid`): its own flag, then its
// base driver's.
void core_check_valid(nb::handle core);

// A per-port result list as the interface shapes it: the single element for
// a single numeric port argument, else the list.
nb::object shaped(nb::list results, nb::handle ports);

// `self._parsePorts(ports[, data])` as a list.
nb::list parse_ports(nb::handle self, nb::handle ports, nb::handle data = nb::handle());

// obj[key], the host's error raised at once.
inline nb::object item_of(nb::handle obj, nb::handle key) { return check(PyObject_GetItem(obj.ptr(), key.ptr())); }

// A member of an enumeration of PortmastDriver or Portdev by name.
inline nb::object member(nb::handle enumClass, const char *name) { return nb::getattr(enumClass, name); }

// Builders of the parts, called by define_sim_master_classes.
void fill_core_identity(ClassBuilderRef c);  // construction, validity, plug state, attached devices
void fill_core_info(ClassBuilderRef c);      // device listing, information, rendering
void fill_core_config(ClassBuilderRef c);    // port configuration, data storage, status queries
void fill_core_data(ClassBuilderRef c);      // parameters, process data, pins, BLOBs
void fill_core_stream(ClassBuilderRef c);    // the simulated process-data stream
void fill_driver(ClassBuilderRef c);         // construction, ports, connection, delegates
void fill_driver_events(ClassBuilderRef c);  // events and data-storage commands
void fill_driver_multidata(ClassBuilderRef c);

// Whether the core takes its operation `read` / `readProcessData`
// unchanged from the simulator's core class (nothing written on the core,
// its class or a subclass overrides it), and those operations, which the
// driver then calls directly.
bool own_core_read(nb::handle core);
bool own_core_process_data(nb::handle core);
nb::object core_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                     nb::handle iodd, nb::handle noLock);
nb::object read_process_data(nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock);

// Stops the delayed events of a master (its base driver removes it).
void cancel_delayed_events(HostMaster &h);

}  // namespace velkor::sim
