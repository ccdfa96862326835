// Shared pieces of the comm drivers (CommDriver, UsbCommDriver, IpCommDriver):
// the raw-event decoders, the one step that runs a raw event through a
// decoder, the master-event state and the queues, and the readers.
//
// The owners' containers are host objects (`events` a dict of per-port event
// queues, `eventOrder` a deque, `eventCounters` a dict).  The built-in
// decoders, state handlers and event queues are recognised and run in C++;
// any other decoder, handler or queue is used through the host, so a Python
// replacement works the same way.
#pragma once

#include <nanobind/nanobind.h>

#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework::comm {

namespace nb = nanobind;


// CommDriver._processEventEx.
nb::object process_event_ex(nb::handle port, nb::handle ret, nb::handle address, nb::handle events,
                            nb::handle eventOrder, nb::handle eventCounters, nb::handle eventBufferSize,
                            nb::handle parseRawEvent, nb::handle stateHandler, nb::handle store);

// The decoders (CommDriver._parseTmgRawEvent and _parseRestEvent).
nb::object parse_tmg_raw_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters);
nb::object parse_rest_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters);

// The host value of an event time text (a date-time, a time of day, or the
// text itself); the parse errors are the host's ValueError.
nb::object event_time_value(nb::handle text);

// Adds one to the counter of `port` (created with 0) and returns the new count.
nb::object count_event(nb::handle counters, nb::handle port);

// Built-in state handlers: the function objects of the comm drivers' own
// handlers, recognised in bound methods so they run without a host call.
enum class StateTable { None, Tmg, Std };
struct BuiltinHandler {
    PyObject *function = nullptr;
    StateTable table = StateTable::None;
    bool perAddress = false;  // IpCommDriver: maps keyed by address first
};
void register_builtin_handler(nb::handle cls, const char *name, StateTable table, bool perAddress);

// Runs one master event through a state handler given as a bound method of
// an owner's built-in handler; false when `handler` is not one.
bool run_builtin_handler(nb::handle handler, nb::handle mode, nb::handle code, nb::handle address,
                         nb::handle port);

// Applies one master event to an owner's maps (IP owners: the address's maps,
// a missing one raising the host's KeyError).
void apply_state(StateTable table, nb::handle owner, bool perAddress, nb::handle mode, nb::handle code,
                 nb::handle address, nb::handle port);

// Calls `_checkUpdateEvents` through the object (with the address when given).
void check_update_events(nb::handle self, nb::handle address, bool withAddress);

// A new, empty deque (the unbounded arrival order).
nb::object new_order_queue();

// Builders.
void fill_comm_driver(velkor::host::ClassBuilder &c);
void fill_usb_comm_driver(velkor::host::ClassBuilder &c);
void fill_ip_comm_driver(velkor::host::ClassBuilder &c);

}  // namespace velkor::framework::comm

namespace velkor::framework::comm {
// Whether events are pending: for one port, or for none a list for ports
// 0 .. count - 1 (a port has events when its queue exists and is not empty).
nb::object status_availability(nb::handle events, nb::handle port, Py_ssize_t count);
// Empties a stream queue in place (a StreamBuffer, or a host queue.Queue).
void clear_stream_queue(nb::handle buffer);
}  // namespace velkor::framework::comm
