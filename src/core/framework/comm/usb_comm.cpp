// UsbCommDriver: the event buffering of a master object that owns its event
// state (USB and Bluetooth LE masters), keyed by port, and its stream queue.
#include "framework/comm/internal.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/ops.hpp"
#include "transport/event_queues.hpp"

namespace velkor::framework::comm {

using namespace velkor::host;

// Supplies the object's own queues, order, counters and buffer size to process_event_ex, so one
// decoding and storing step serves this driver too.
nb::object usb_process_event(nb::handle self, nb::handle port, const RawEvent &ret, nb::handle address,
                             nb::handle parseRawEvent, nb::handle processMasterEvents, nb::handle store) {
    nb::object order = get_attr(self, ID("eventOrder"));
    // The order queue is created with the first event to be stored. Without store it may stay
    // None, because process_event_ex touches it just when storing.
    if (order.is_none() && truthy(store)) {
        order = new_order_queue();
        set_attr(self, ID("eventOrder"), order);
    }
    // When processMasterEvents is None, the reference falls back to the object's TMG handler by
    // name, so a subclass override of that method is used.
    return process_event_ex(port, ret, address, get_attr(self, ID("events")), order,
                            get_attr(self, ID("eventCounters")), get_attr(self, ID("_eventBufferSize")),
                            parseRawEvent,
                            StateHandlerRef{processMasterEvents, self, ID("_processUsbMasterTmgEventsState")}, store);
}

namespace {

// One function per state table. The unnamed parameter is the instance, which is part of the
// handler signature but has no influence here; false selects the object's own records, not records
// per address.
template <StateTable Table>
void usb_state(nb::handle self, nb::handle mode, nb::handle code, nb::handle, nb::handle address,
               nb::handle port) {
    apply_state(Table, self, false, mode, code, address, port);
}

// True when the port has a queue holding an event.
bool pending_in(nb::handle events, nb::handle port) {
    nb::object q = dict_get(events, port);
    // A port that has had no event has no queue yet and counts as having nothing pending.
    if (q.is_none()) return false;
    return events::length(q) > 0;
}

// The answer for one port, or for none the list for ports 0 .. count - 1.
nb::object availability(nb::handle events, nb::handle port, Py_ssize_t count) {
    if (!port.is_none()) return nb::bool_(pending_in(events, port));
    // A negative count gives an empty list. With 2 ports and an event at port 1 alone, the list is
    // [False, True].
    nb::object list = check(PyList_New(count < 0 ? 0 : count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle flag = pending_in(events, nb::int_(i)) ? Py_True : Py_False;
        // PyList_SET_ITEM takes over a reference, so the shared True or False object needs one
        // more first.
        Py_INCREF(flag.ptr());
        PyList_SET_ITEM(list.ptr(), i, flag.ptr());
    }
    return list;
}

nb::object usb_status_available(nb::handle self, nb::handle port) {
    // The poll runs before the lock is taken, so whatever it calls does not run under the lock
    // held here. The null address is not passed on, because withAddress is false.
    check_update_events(self, nb::handle(), false);
    // Held until the answer is built, so that code using the same lock cannot change the queues
    // between two ports of the list.
    master_core::HeldLock held(get_attr(self, ID("_threadLock")));
    return availability(get_attr(self, ID("events")), port, events::num_ports(self));
}

void clear_stream(nb::handle buffer) {
    // The native buffer has its own clear operation and none of the queue.Queue attributes used
    // below.
    if (velkor::transport::is_stream_buffer(buffer)) {
        velkor::transport::clear_stream_buffer(buffer);
        return;
    }
    // A host queue.Queue: emptied under its own lock.
    master_core::HeldLock held(get_attr(buffer, ID("mutex")));
    get_attr(buffer, ID("queue")).attr(ID("clear"))();
}

// An existing buffer is emptied in place, so a caller that got it from getStreamBuffer keeps the
// same object. A new one is made just when there is none.
void usb_clear_stream_buffer(nb::handle self) {
    nb::object buffer = get_attr(self, ID("_pdStreamBuffer"));
    if (buffer.is_none())
        set_attr(self, ID("_pdStreamBuffer"), velkor::transport::new_stream_buffer());
    else
        clear_stream(buffer);
}

}  // namespace

// Works on the mapping it is given, without the poll and the lock of usb_status_available.
nb::object status_availability(nb::handle events, nb::handle port, Py_ssize_t count) {
    return availability(events, port, count);
}

void clear_stream_queue(nb::handle buffer) { clear_stream(buffer); }

void fill_usb_comm_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("clearStreamBuffer", &usb_clear_stream_buffer);
    c.def("getStreamBuffer", [](nb::handle self) { return get_attr(self, ID("_pdStreamBuffer")); });
    // The defaults, no handler and store true, are the values process_event_tmg passes when it
    // calls usb_process_event directly.
    c.def("_processEvent", [](nb::handle self, nb::handle port, nb::handle ret, nb::handle address,
                              nb::handle parse, nb::handle handler, nb::handle store) {
        return usb_process_event(self, port, RawEvent{ret}, address, parse, handler, store);
    }, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
          nb::arg("parseRawEvent"), nb::arg("processMasterEvents") = none, nb::arg("store") = true);
    c.def("_processUsbMasterTmgEventsState", &usb_state<StateTable::Tmg>, nb::arg("mode"), nb::arg("code"),
          nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def("_processUsbMasterStdEventsState", &usb_state<StateTable::Std>, nb::arg("mode"), nb::arg("code"),
          nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def("_getStatusEventAvailableFromBuffer", &usb_status_available, nb::arg("port") = none,
          "Returns event available of event buffer.");
    // Registration reads the functions from the class dictionary, so it follows their definitions.
    // Table and false must agree with what usb_state does, since a registered handler is replaced
    // by apply_state with these values.
    register_builtin_handler(c.type(), "_processUsbMasterTmgEventsState", StateTable::Tmg, false);
    register_builtin_handler(c.type(), "_processUsbMasterStdEventsState", StateTable::Std, false);
}

}  // namespace velkor::framework::comm
