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


// The master-event state handler of one event: the one given, or when that
// is none or false the owner's attribute `defaultName`.  It is looked up
// only when a master event needs it; a bound built-in handler runs in C++.
struct StateHandlerRef {
    nb::handle given;
    nb::handle owner;
    nb::handle defaultName;  // an interned name
};

// A raw event as it is handed on: the object, or for a TMG event telegram the
// record inside it (from `offset` on), made into bytes of its own only when
// a decoder other than the built-in one needs it.
struct RawEvent {
    nb::handle object;
    Py_ssize_t offset = 0;
    nb::object whole() const;
};

// CommDriver._processEventEx, with the handler as above.
nb::object process_event_ex(nb::handle port, const RawEvent &ret, nb::handle address, nb::handle events,
                            nb::handle eventOrder, nb::handle eventCounters, nb::handle eventBufferSize,
                            nb::handle parseRawEvent, const StateHandlerRef &handler, nb::handle store);

// The owners' _processEvent (UsbCommDriver, IpCommDriver).
nb::object usb_process_event(nb::handle self, nb::handle port, const RawEvent &ret, nb::handle address,
                             nb::handle parseRawEvent, nb::handle processMasterEvents, nb::handle store);
nb::object ip_process_event(nb::handle self, nb::handle port, const RawEvent &ret, nb::handle address,
                            nb::handle parseRawEvent, nb::handle processMasterEvents, nb::handle store);

// The function and the object of a bound method; false for anything else.
bool unbind(nb::handle method, nb::object &func, nb::object &self);

// The decoders (CommDriver._parseTmgRawEvent and _parseRestEvent).
nb::object parse_tmg_raw_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters);
nb::object parse_tmg_record(const RawEvent &ret, nb::handle port, nb::handle counters);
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


// Applies one master event to an owner's maps (IP owners: the address's maps,
// a missing one raising the host's KeyError).
void apply_state(StateTable table, nb::handle owner, bool perAddress, nb::handle mode, nb::handle code,
                 nb::handle address, nb::handle port);

// Calls `_checkUpdateEvents` through the object (with the address when given).
void check_update_events(nb::handle self, nb::handle address, bool withAddress);

// seq.popleft() (an event queue of ours without a host call).
nb::object pop_oldest(nb::handle queue);
// seq.remove(value).
void remove_entry(nb::handle queue, nb::handle value);
// Removes the oldest entry of `port` from an order record of buffered events
// (nothing when it holds none).
void forget_oldest_entry(nb::handle order, nb::handle port);

// A new, empty deque (the unbounded arrival order).
nb::object new_order_queue();

// Records the owners' _processEvent functions, run without a host call by
// _processEventTmg.
void register_process_functions(nb::handle usbCommDriver, nb::handle ipCommDriver);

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
