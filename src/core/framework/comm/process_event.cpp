// CommDriver: the step that runs one raw event through a decoder, the
// master-event state and the queues (`_processEventEx`), the TMG telegram
// entry (`_processEventTmg`), the decoders and the three hooks.
#include <vector>

#include "framework/comm/internal.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/master/events/internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/host_lock.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"
#include "proto/tmg_event_record.hpp"
#include "transport/event_queues.hpp"

namespace velkor::framework::comm {

using namespace velkor::host;

namespace {

// These pointers are compared by identity to tell a driver's own function from an override. Each
// is an owned reference taken with release() while the classes are filled and kept for the
// process, so its address cannot be reused by another object. Until then it is null, which matches
// no real object.
PyObject *tmg_decoder = nullptr;   // CommDriver._parseTmgRawEvent
PyObject *usb_process_function = nullptr;  // UsbCommDriver._processEvent
PyObject *ip_process_function = nullptr;   // IpCommDriver._processEvent
PyObject *rest_decoder = nullptr;  // CommDriver._parseRestEvent
// Functions whose state handling runs natively. register_builtin_handler adds the entries and
// run_state_handler searches them by function pointer, so each entry keeps a reference to its
// function.
std::vector<BuiltinHandler> handlers;

// nanobind's bound method: its function and object sit in the object itself.
// The layout is confirmed once on a real bound method before it is used.
struct NbBoundMethod {
    // The members stand in the order of the object's memory, so moving, adding or resizing one
    // makes func and self read the wrong words.
    PyObject_HEAD
    void *vectorcall;
    // Borrowed from the method object. unbind takes its own references before handing them out.
    PyObject *func;
    PyObject *self;
};
// Stays null when the probe does not confirm the layout. unbind then skips its first branch,
// because no object has a null type, and works through the other two.
PyTypeObject *nb_bound_type = nullptr;

// Binds the named method to a fresh instance and compares the stored pointers with the function in
// the class dictionary and with that instance. The class must therefore be constructible without
// arguments and hold the method itself, not inherit it.
void learn_bound_method_layout(nb::handle cls, const char *name) {
    nb::object probe = cls();
    nb::object bound = get_attr(probe, nb::str(name));
    nb::object func = check(PyObject_GetItem(get_attr(cls, ID("__dict__")).ptr(), nb::str(name).ptr()));
    auto *raw = reinterpret_cast<NbBoundMethod *>(bound.ptr());
    // An ordinary Python method is ruled out before the raw fields are read, since unbind has a
    // separate branch for that type.
    if (!PyMethod_Check(bound.ptr()) && raw->func == func.ptr() && raw->self == probe.ptr())
        nb_bound_type = Py_TYPE(bound.ptr());
}

nb::object call_decoder(nb::handle decoder, const RawEvent &ret, nb::handle port, nb::handle address,
                        nb::handle counters) {
    // An identity match calls the C++ decoder directly and hands over the RawEvent as it is. A
    // decoder replaced by a subclass has another address and goes through the general call at the
    // end, which also passes the address that this decoder does not take.
    if (decoder.ptr() == tmg_decoder) return parse_tmg_record(ret, port, counters);
    if (decoder.ptr() == rest_decoder) return parse_rest_event(ret.whole(), port, address, counters);
    return decoder(ret.whole(), port, address, counters);
}

// events[port], created with the given capacity when the port has none.
nb::object queue_for(nb::handle events, nb::handle port, nb::handle capacity) {
    // An exact dict cannot override its look-up, so the C function may be used. Any other mapping
    // goes through its own containment test and item access below.
    if (PyDict_CheckExact(events.ptr())) {
        PyObject *q = PyDict_GetItemWithError(events.ptr(), port.ptr());
        // The dict look-up gives a borrowed reference, so the result takes one of its own.
        if (q) return nb::borrow(q);
        // A null result means either a missing key or a failed hash or comparison. Only the
        // missing key may lead on to creating a queue.
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        bool has = velkor::host::contains(events, port);
        if (has) return check(PyObject_GetItem(events.ptr(), port.ptr()));
    }
    // The capacity is read just when a queue must be made, so a later change of it does not resize
    // a queue that exists. A number too large for Py_ssize_t raises OverflowError instead of being
    // clipped.
    Py_ssize_t size = PyNumber_AsSsize_t(capacity.ptr(), PyExc_OverflowError);
    // -1 is both a possible value and the error mark, so the error state decides.
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object q = velkor::transport::new_event_ring(size);
    if (PyObject_SetItem(events.ptr(), port.ptr(), q.ptr()) != 0) throw nb::python_error();
    return q;
}

void append(nb::handle queue, nb::handle value) {
    check(velkor::host::host_call([&] {
        return PyObject_CallMethodOneArg(queue.ptr(), ID("append").ptr(), value.ptr());
    }));
}

// Puts an event into its port's queue; true when the queue was full and
// dropped its oldest event for it (another kind of queue: when its length
// did not grow).
bool append_event(nb::handle queue, nb::handle event) {
    if (velkor::transport::is_event_ring(queue)) return velkor::transport::event_ring_append(queue, event);
    // Other queues do not report a drop, so the lengths are compared. A deque limited to 3 that
    // holds 3 still holds 3 afterwards, and 3 <= 3 gives true; going from 2 to 3 gives false.
    Py_ssize_t before = velkor::host::length(queue);
    append(queue, event);
    return velkor::host::length(queue) <= before;
}

// ---- CommDriver operations

void process_event_tmg(nb::handle self, nb::handle ret, nb::handle address) {
    // The telegram is a sequence that carries the port and the record at fixed positions. The port
    // is taken out here, while the record is described by the telegram and its index.
    nb::object port = check(PySequence_GetItem(ret.ptr(), velkor::proto::kTmgEventTelegramPort));
    RawEvent record{ret, static_cast<Py_ssize_t>(velkor::proto::kTmgEventTelegramRecord)};
    // Decoder and process method are both looked up on the object, so an override in a subclass or
    // on the instance is respected.
    nb::object decoder = get_attr(self, ID("_parseTmgRawEvent"));
    nb::object process = get_attr(self, ID("_processEvent")), func, owner;
    // The comm drivers' own _processEvent is run without a host call.
    if (unbind(process, func, owner) && owner.ptr() == self.ptr()) {
        // The direct call is taken when the method is bound to this very object, because a method
        // of another object would have to work on that object's state. None and True stand for the
        // handler and store arguments that the general call below leaves to their defaults.
        if (func.ptr() == usb_process_function)
            return (void) usb_process_event(self, port, record, address, decoder, Py_None, Py_True);
        if (func.ptr() == ip_process_function)
            return (void) ip_process_event(self, port, record, address, decoder, Py_None, Py_True);
    }
    process(port, record.whole(), address, decoder);
}

}  // namespace

// Splits a bound method into function and object, trying the learned layout, then Python's own
// method type, then the `__func__` and `__self__` attributes. A plain function gives false. func
// may already be set when the result is false, so callers use the outputs only after true.
bool unbind(nb::handle method, nb::object &func, nb::object &self) {
    if (Py_TYPE(method.ptr()) == nb_bound_type) {
        auto *raw = reinterpret_cast<NbBoundMethod *>(method.ptr());
        // New references are taken, so both outputs outlive the method object they came from.
        func = nb::borrow(raw->func);
        self = nb::borrow(raw->self);
        return true;
    }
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

// Reads the function from the class's own dictionary, so the method must be defined on this class
// before it is registered; an inherited one is not found. The reference is kept for the process,
// which keeps the pointer comparison in run_state_handler valid.
void register_builtin_handler(nb::handle cls, const char *name, StateTable table, bool perAddress) {
    nb::object func = check(PyObject_GetItem(get_attr(cls, ID("__dict__")).ptr(), nb::str(name).ptr()));
    handlers.push_back({func.release().ptr(), table, perAddress});
}

void apply_state(StateTable table, nb::handle owner, bool perAddress, nb::handle mode, nb::handle code,
                 nb::handle address, nb::handle port) {
    nb::object wrong = get_attr(owner, ID("_wrongDevice"));
    nb::object lost = get_attr(owner, ID("_lostDevice"));
    // A driver serving several addresses keeps one record per address, so the entry is selected
    // first. Otherwise the two attributes are the records themselves.
    if (perAddress) {
        wrong = check(PyObject_GetItem(wrong.ptr(), address.ptr()));
        lost = check(PyObject_GetItem(lost.ptr(), address.ptr()));
    }
    events::track_master_event(table == StateTable::Tmg, mode, code, port, wrong, lost);
}

namespace {

// Runs the state handler for one master event.
void run_state_handler(const StateHandlerRef &ref, nb::handle mode, nb::handle code, nb::handle instance,
                       nb::handle address, nb::handle port) {
    // A handler given by the caller wins. The default name is looked up on the owner just when
    // none was given, and through the object, so an overridden default is found too.
    nb::object handler = truthy(ref.given) ? nb::borrow(ref.given) : get_attr(ref.owner, ref.defaultName);
    nb::object func, owner;
    if (unbind(handler, func, owner)) {
        for (const BuiltinHandler &h : handlers) {
            // An override is a different function object, matches no entry and ends in the
            // ordinary call below. On a match the state belongs to the object the method is bound
            // to, which need not be ref.owner.
            if (h.function != func.ptr()) continue;
            apply_state(h.table, owner, h.perAddress, mode, code, address, port);
            return;
        }
    }
    handler(mode, code, instance, address, port);
}

}  // namespace

// Decodes the event, applies a master event to the state, then buffers it. An exception in the
// decoder or the state handler leaves both the port's queue and the arrival order untouched.
nb::object process_event_ex(nb::handle port, const RawEvent &ret, nb::handle address, nb::handle events,
                            nb::handle eventOrder, nb::handle eventCounters, nb::handle eventBufferSize,
                            nb::handle parseRawEvent, const StateHandlerRef &handler, nb::handle store) {
    nb::object parsed = call_decoder(parseRawEvent, ret, port, address, eventCounters);
    // The handles taken from fields are borrowed, so fields must live until the end; the return
    // statement takes a separate reference to the event.
    nb::object fields = events::unpack(parsed, 4);
    nb::handle event = events::at(fields, 0), instance = events::at(fields, 1),
               fromMaster = events::at(fields, 2), eventPort = events::at(fields, 3);
    if (truthy(fromMaster)) {
        // The event tuple carries its code at index 0 and its mode at index 2.
        nb::object mode = check(PySequence_GetItem(event.ptr(), 2));
        nb::object code = check(PySequence_GetItem(event.ptr(), 0));
        run_state_handler(handler, mode, code, instance, address, eventPort);
    }
    if (truthy(store)) {
        // The queue is chosen by the port the decoder returned, which may differ from the port
        // argument. With a full queue of 2 for port 1 and the order [1, 0, 1], the append gives
        // [1, 0, 1, 1] and forgetting the oldest gives [0, 1, 1], again two entries for port 1.
        bool dropped = append_event(queue_for(events, eventPort, eventBufferSize), event);
        append(eventOrder, eventPort);
        // One entry per buffered event: the event a full queue pushed out
        // takes the oldest entry of its port along.
        if (dropped) forget_oldest_entry(eventOrder, eventPort);
    }
    return nb::borrow(event);
}

namespace {

// The C functions behind the host deque's `popleft` and `remove`, taken once
// from the type's own method entries.  A queue of exactly that type (the
// arrival order) is served by them without the per-call method look-up; a
// subclass, which may override them, is called by name.
struct DequeMethods {
    PyTypeObject *type = nullptr;
    // Null when the type has no matching entry; pop_oldest and remove_entry then call by name.
    PyCFunction popleft = nullptr;  // METH_NOARGS
    PyCFunction remove = nullptr;   // METH_O
};

PyCFunction own_method(PyTypeObject *type, const char *name, int flags) {
    PyObject *d = PyDict_GetItemString(type->tp_dict, name);
    if (!d || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
    PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(d)->d_method;
    // The flags must match exactly, because they fix the C signature. Calling through a different
    // convention would pass the wrong arguments.
    return def->ml_flags == flags ? def->ml_meth : nullptr;
}

const DequeMethods &deque_methods() {
    // A function-local static is initialised once, at the first use, so the class look-up is not
    // repeated.
    static const DequeMethods m = [] {
        DequeMethods r;
        r.type = reinterpret_cast<PyTypeObject *>(host_class("collections", "deque").ptr());
        r.popleft = own_method(r.type, "popleft", METH_NOARGS);
        r.remove = own_method(r.type, "remove", METH_O);
        return r;
    }();
    return m;
}

}  // namespace

// Takes the ring's own operation, the deque's C function or a call by name, whichever fits the
// queue. An empty deque raises IndexError, which reaches the caller.
nb::object pop_oldest(nb::handle queue) {
    if (velkor::transport::is_event_ring(queue)) return velkor::transport::event_ring_popleft(queue);
    const DequeMethods &d = deque_methods();
    // The test is for the exact type, since a subclass may override popleft. METH_NOARGS functions
    // take a null second argument.
    if (d.popleft && Py_IS_TYPE(queue.ptr(), d.type)) return check(d.popleft(queue.ptr(), nullptr));
    return check(velkor::host::host_call([&] { return PyObject_CallMethodNoArgs(queue.ptr(), ID("popleft").ptr()); }));
}

void remove_entry(nb::handle queue, nb::handle value) {
    const DequeMethods &d = deque_methods();
    if (d.remove && Py_IS_TYPE(queue.ptr(), d.type)) {
        check(d.remove(queue.ptr(), value.ptr()));
        return;
    }
    check(velkor::host::host_call([&] {
        return PyObject_CallMethodOneArg(queue.ptr(), ID("remove").ptr(), value.ptr());
    }));
}

// Entries are appended at the right and deque.remove deletes the first equal one from the left, so
// the oldest entry of the port goes.
void forget_oldest_entry(nb::handle order, nb::handle port) {
    try {
        remove_entry(order, port);
    } catch (nb::python_error &e) {
        // An order record emptied by hand holds nothing to forget.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

void check_update_events(nb::handle self, nb::handle address, bool withAddress) {
    // A family's poll that does nothing is not called.
    bool unbound = false;
    nb::object poll = method_or_attribute(self, ID("_checkUpdateEvents"), unbound);
    // The skip applies just to a method found on the class. A callable set on the instance is run
    // in any case.
    if (unbound && master_core::is_idle_event_poll(poll)) return;
    // The call that `self._checkUpdateEvents(...)` makes, with what was found.
    PyObject *args[] = {self.ptr(), address.ptr()};
    // args holds self and the address, and the start and count select the part to pass. An unbound
    // method with address gets 2 arguments from args; a bound one without address gets 0 from args
    // + 1. A null address is therefore allowed when withAddress is false, as it lies beyond the
    // count.
    size_t count = (unbound ? 1 : 0) + (withAddress ? 1 : 0);
    check(velkor::host::host_call([&] {
        return PyObject_Vectorcall(poll.ptr(), unbound ? args : args + 1, count, nullptr);
    }));
}

// The deque has no length limit. Its size follows the port queues because process_event_ex removes
// an entry for each dropped event.
nb::object new_order_queue() { return host_class("collections", "deque")(); }

void fill_comm_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("_processEventTmg", &process_event_tmg, nb::arg("ret"), nb::arg("address") = none);
    c.def_static("_processEventEx", [](nb::handle port, nb::handle ret, nb::handle address, nb::handle events,
                                       nb::handle order, nb::handle counters, nb::handle size,
                                       nb::handle parse, nb::handle handler, nb::handle store) {
        return process_event_ex(port, RawEvent{ret}, address, events, order, counters, size, parse,
                                StateHandlerRef{handler, nb::handle(), nb::handle()}, store);
    }, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
                 nb::arg("events"), nb::arg("eventOrder"), nb::arg("eventCounters"),
                 nb::arg("eventBufferSize"), nb::arg("parseRawEvent"), nb::arg("processMasterEventsState"),
                 nb::arg("store"));
    c.def_static("_parseTmgRawEvent", &parse_tmg_raw_event, nb::arg("ret"), nb::arg("port"),
                 nb::arg("address"), nb::arg("eventCounters"));
    c.def_static("_parseRestEvent", &parse_rest_event, nb::arg("ret"), nb::arg("port"), nb::arg("address"),
                 nb::arg("eventCounters"));
    // The static methods must be defined by now, since these are the objects that call_decoder
    // compares with. The layout probe comes after the definition of `_processEventTmg` for the
    // same reason.
    tmg_decoder = get_attr(c.type(), ID("_parseTmgRawEvent")).release().ptr();
    rest_decoder = get_attr(c.type(), ID("_parseRestEvent")).release().ptr();
    learn_bound_method_layout(c.type(), "_processEventTmg");
}

// Both classes must already define `_processEvent` themselves, because it is read from their own
// dictionaries. process_event_tmg takes its direct path once these pointers are set.
void register_process_functions(nb::handle usb, nb::handle ip) {
    auto own = [](nb::handle cls) {
        return check(PyObject_GetItem(get_attr(cls, ID("__dict__")).ptr(), ID("_processEvent").ptr()))
            .release()
            .ptr();
    };
    usb_process_function = own(usb);
    ip_process_function = own(ip);
}

}  // namespace velkor::framework::comm
