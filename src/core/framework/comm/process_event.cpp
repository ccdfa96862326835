// CommDriver: the step that runs one raw event through a decoder, the
// master-event state and the queues (`_processEventEx`), the TMG telegram
// entry (`_processEventTmg`), the decoders and the three hooks.
#include <vector>

#include "framework/comm/comm_internal.hpp"
#include "framework/declarations.hpp"
#include "framework/master_events_internal.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "proto/tmg_event_record.hpp"
#include "transport/event_queues.hpp"

namespace velkor::framework::comm {

using namespace velkor::host;

namespace {

PyObject *tmg_decoder = nullptr;   // CommDriver._parseTmgRawEvent
PyObject *rest_decoder = nullptr;  // CommDriver._parseRestEvent
std::vector<BuiltinHandler> handlers;

// The function and the object of a bound method; false for anything else.
bool unbind(nb::handle method, nb::object &func, nb::object &self) {
    if (PyMethod_Check(method.ptr())) {
        func = nb::borrow(PyMethod_GET_FUNCTION(method.ptr()));
        self = nb::borrow(PyMethod_GET_SELF(method.ptr()));
        return true;
    }
    func = get_attr_opt(method, ID("__func__"));
    if (!func.is_valid()) return false;
    self = get_attr_opt(method, ID("__self__"));
    return self.is_valid();
}

nb::object call_decoder(nb::handle decoder, nb::handle ret, nb::handle port, nb::handle address,
                        nb::handle counters) {
    if (decoder.ptr() == tmg_decoder) return parse_tmg_raw_event(ret, port, address, counters);
    if (decoder.ptr() == rest_decoder) return parse_rest_event(ret, port, address, counters);
    return decoder(ret, port, address, counters);
}

// events[port], created with the given capacity when the port has none.
nb::object queue_for(nb::handle events, nb::handle port, nb::handle capacity) {
    if (PyDict_CheckExact(events.ptr())) {
        PyObject *q = PyDict_GetItemWithError(events.ptr(), port.ptr());
        if (q) return nb::borrow(q);
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        int has = PySequence_Contains(events.ptr(), port.ptr());
        if (has < 0) throw nb::python_error();
        if (has) return check(PyObject_GetItem(events.ptr(), port.ptr()));
    }
    Py_ssize_t size = PyNumber_AsSsize_t(capacity.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object q = velkor::transport::new_event_ring(size);
    if (PyObject_SetItem(events.ptr(), port.ptr(), q.ptr()) != 0) throw nb::python_error();
    return q;
}

void append(nb::handle queue, nb::handle value) {
    if (velkor::transport::is_event_ring(queue)) {
        velkor::transport::event_ring_append(queue, value);
        return;
    }
    check(PyObject_CallMethodOneArg(queue.ptr(), ID("append").ptr(), value.ptr()));
}

// ---- CommDriver operations

void process_event_tmg(nb::handle self, nb::handle ret, nb::handle address) {
    nb::object port = check(PySequence_GetItem(ret.ptr(), velkor::proto::kTmgEventTelegramPort));
    nb::object record = check(PySequence_GetSlice(ret.ptr(), velkor::proto::kTmgEventTelegramRecord,
                                                  PY_SSIZE_T_MAX));
    self.attr(ID("_processEvent"))(port, record, address, get_attr(self, ID("_parseTmgRawEvent")));
}

}  // namespace

void register_builtin_handler(nb::handle cls, const char *name, StateTable table, bool perAddress) {
    nb::object func = check(PyObject_GetItem(get_attr(cls, ID("__dict__")).ptr(), nb::str(name).ptr()));
    handlers.push_back({func.release().ptr(), table, perAddress});
}

void apply_state(StateTable table, nb::handle owner, bool perAddress, nb::handle mode, nb::handle code,
                 nb::handle address, nb::handle port) {
    nb::object wrong = get_attr(owner, ID("_wrongDevice"));
    nb::object lost = get_attr(owner, ID("_lostDevice"));
    if (perAddress) {
        wrong = check(PyObject_GetItem(wrong.ptr(), address.ptr()));
        lost = check(PyObject_GetItem(lost.ptr(), address.ptr()));
    }
    events::track_master_event(table == StateTable::Tmg, mode, code, port, wrong, lost);
}

bool run_builtin_handler(nb::handle handler, nb::handle mode, nb::handle code, nb::handle address,
                         nb::handle port) {
    nb::object func, owner;
    if (!unbind(handler, func, owner)) return false;
    for (const BuiltinHandler &h : handlers) {
        if (h.function != func.ptr()) continue;
        apply_state(h.table, owner, h.perAddress, mode, code, address, port);
        return true;
    }
    return false;
}

nb::object process_event_ex(nb::handle port, nb::handle ret, nb::handle address, nb::handle events,
                            nb::handle eventOrder, nb::handle eventCounters, nb::handle eventBufferSize,
                            nb::handle parseRawEvent, nb::handle stateHandler, nb::handle store) {
    nb::object parsed = call_decoder(parseRawEvent, ret, port, address, eventCounters);
    nb::object fields = events::unpack(parsed, 4);
    nb::handle event = events::at(fields, 0), instance = events::at(fields, 1),
               fromMaster = events::at(fields, 2), eventPort = events::at(fields, 3);
    if (truthy(fromMaster)) {
        nb::object mode = check(PySequence_GetItem(event.ptr(), 2));
        nb::object code = check(PySequence_GetItem(event.ptr(), 0));
        if (!run_builtin_handler(stateHandler, mode, code, address, eventPort))
            stateHandler(mode, code, instance, address, eventPort);
    }
    if (truthy(store)) {
        append(queue_for(events, eventPort, eventBufferSize), event);
        append(eventOrder, eventPort);
    }
    return nb::borrow(event);
}

void check_update_events(nb::handle self, nb::handle address, bool withAddress) {
    nb::object hook = get_attr(self, ID("_checkUpdateEvents"));
    if (withAddress)
        hook(address);
    else
        hook();
}

nb::object new_order_queue() { return host_class("collections", "deque")(); }

void fill_comm_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("_processEventTmg", &process_event_tmg, nb::arg("ret"), nb::arg("address") = none);
    c.def_static("_processEventEx", &process_event_ex, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
                 nb::arg("events"), nb::arg("eventOrder"), nb::arg("eventCounters"),
                 nb::arg("eventBufferSize"), nb::arg("parseRawEvent"), nb::arg("processMasterEventsState"),
                 nb::arg("store"));
    c.def_static("_parseTmgRawEvent", &parse_tmg_raw_event, nb::arg("ret"), nb::arg("port"),
                 nb::arg("address"), nb::arg("eventCounters"));
    c.def_static("_parseRestEvent", &parse_rest_event, nb::arg("ret"), nb::arg("port"), nb::arg("address"),
                 nb::arg("eventCounters"));
    tmg_decoder = get_attr(c.type(), ID("_parseTmgRawEvent")).release().ptr();
    rest_decoder = get_attr(c.type(), ID("_parseRestEvent")).release().ptr();
}

}  // namespace velkor::framework::comm
