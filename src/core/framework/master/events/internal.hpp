// Shared steps of the master driver's event machinery (the files of this folder).
//
// The event state lives in the master's attributes (`_eventCollections`,
// `_waitEvents`, ...) so that subclasses, the transports and the front-end
// see the same objects; these helpers read and change it with the host's own
// operations, holding the master's `_threadLock` where the state is shared.
#pragma once

#include <nanobind/nanobind.h>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::framework::events {

using velkor::host::check;
using velkor::host::compare;
using velkor::host::length;
using ClassBuilderRef = velkor::host::ClassBuilder &;

// Holds the master's `_threadLock` for a scope.
class HeldLock : public master_core::HeldLock {
public:
    explicit HeldLock(nb::handle master)
        : master_core::HeldLock(velkor::host::get_attr(master, ID("_threadLock"))) {}
};

// The registry (`IoddBaseDriver.commonDrivers`) and the front-end's logger
// (`CommonDriverManager.iodd._logger`, None while no front-end is attached:
// the machinery then logs nothing and goes on).
using master_core::frontend_logger;
using master_core::registry;

// Raises DriverException "Application error. ..." unless the lock is held.
void check_lock(nb::handle master);

// Element i of a tuple (borrowed).
inline nb::handle at(nb::handle tuple, Py_ssize_t i) { return PyTuple_GET_ITEM(tuple.ptr(), i); }

// Python-level steps with the host's errors.
inline nb::object item(nb::handle obj, nb::handle key) {
    return check(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline nb::object item(nb::handle obj, Py_ssize_t i) {
    return check(PySequence_GetItem(obj.ptr(), i));
}
inline void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}
inline bool above_zero(nb::handle v) {
    static PyObject *zero = PyLong_FromLong(0);
    return compare(v, zero, Py_GT);
}
// `d.get(key)` of a dictionary (or any mapping): None when missing.
nb::object dict_get(nb::handle d, nb::handle key);
// `d.pop(key, None)`.
nb::object dict_pop(nb::handle d, nb::handle key);

// Unpacks a sequence of exactly `n` values, raising the host's unpacking
// errors otherwise.
nb::object unpack(nb::handle seq, Py_ssize_t n);

// A new list of `n` copies of `value`.
nb::object repeated(nb::handle value, Py_ssize_t n);

// The number of ports (`numPorts`) as a C++ size.
Py_ssize_t num_ports(nb::handle master);

// The port as an index, or -1 when it is not an integer in [0, limit).
Py_ssize_t port_index(nb::handle port, Py_ssize_t limit);

// The formatted trace of `err` (the Toolkin format_exception text, taken
// while `err` counts as the exception being handled).
nb::object trace_of(nb::python_error &err);
// The same trace as a log line shows it: the error's text it ends with, which
// may quote a master's reply, escaped and cut as peer text.
nb::object logged_trace_of(nb::python_error &err);

// The collecting step for one read event (the caller holds the lock and has
// found the port's size above 0).  False, with nothing stored, when the port
// has no collection entry.
bool collect_event(nb::handle master, nb::handle port, nb::handle event, nb::handle dioEvent,
                   nb::handle size);

// Applies one master event to the port's entries of the wrong-device and
// lost-device maps, by the TMG or the standard IO-Link master event codes.
void track_master_event(bool tmgCodes, nb::handle mode, nb::handle code, nb::handle port,
                        nb::handle wrongDevice, nb::handle lostDevice);

// Builders, one per topic, called by fill_master_events.
void fill_event_timer(ClassBuilderRef c);
void fill_event_tick(ClassBuilderRef c);
void fill_event_collections(ClassBuilderRef c);
void fill_event_callbacks(ClassBuilderRef c);
void fill_event_rendering(ClassBuilderRef c);
void fill_wait_events(ClassBuilderRef c);
void fill_event_state_tracking(ClassBuilderRef c);

}  // namespace velkor::framework::events
