// IpCommDriver: the event buffering of a network base driver, one set of
// queues, counters and device flags per master address, with the readers
// and per-address queries that its master drivers use.
#include "framework/comm/internal.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/fast_method.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"
#include "transport/event_queues.hpp"

namespace velkor::framework::comm {

using namespace velkor::host;
using events::set_item;

namespace {

// map[key], created as `make()` when missing.
template <typename Make>
nb::object entry(nb::handle map, nb::handle key, Make make) {
    // dict_get gives None for a missing key and for a stored None alike, so contains decides: a
    // stored None is kept, and make runs only when the key is absent.
    nb::object v = dict_get(map, key);
    if (!v.is_none()) return v;
    bool has = velkor::host::contains(map, key);
    if (has) return v;
    v = make();
    set_item(map, key, v);
    return v;
}

}  // namespace

// Prepares the containers of one address and hands the event to process_event_ex. Queues are made
// only when store is true, counters and device maps in either case. The maps have to exist before
// the call, because apply_state raises KeyError for an address without them.
nb::object ip_process_event(nb::handle self, nb::handle port, const RawEvent &ret, nb::handle address,
                            nb::handle parseRawEvent, nb::handle processMasterEvents, nb::handle store) {
    nb::object portEvents = nb::none(), order = nb::none();
    nb::object events = get_attr(self, ID("events"));
    if (truthy(store)) {
        nb::object orders = get_attr(self, ID("eventOrder"));
        // events and eventOrder gain an address together, and only events is tested. Code that
        // drops an address from eventOrder alone would leave the order lookup below with nothing
        // to find.
        bool has = velkor::host::contains(events, address);
        if (!has) {
            set_item(events, address, nb::dict());
            set_item(orders, address, new_order_queue());
        }
        portEvents = events::item(events, address);
        order = events::item(orders, address);
    }
    nb::object counters = entry(get_attr(self, ID("eventCounters")), address, [] { return nb::dict(); });
    nb::object wrong = get_attr(self, ID("_wrongDevice"));
    // _wrongDevice and _lostDevice form the same kind of pair, with only the first one tested. An
    // address already known keeps its flags.
    bool has = velkor::host::contains(wrong, address);
    if (!has) {
        set_item(wrong, address, nb::dict());
        set_item(get_attr(self, ID("_lostDevice")), address, nb::dict());
    }
    return process_event_ex(port, ret, address, portEvents, order, counters,
                            get_attr(self, ID("_eventBufferSize")), parseRawEvent,
                            StateHandlerRef{processMasterEvents, self, ID("_processIpMasterTmgEventsState")}, store);
}

namespace {

template <StateTable Table>
void ip_state(nb::handle self, nb::handle mode, nb::handle code, nb::handle, nb::handle address,
              nb::handle port) {
    // The true selects the maps keyed by address first and must agree with the perAddress value
    // given to register_builtin_handler. The instance argument is accepted but not used.
    apply_state(Table, self, true, mode, code, address, port);
}

// Returns (port, event), or (None, None) when nothing is buffered. The order record names the port
// and the port's own queue holds the event, so one entry leaves each. With order 2, 1, 2 and no
// port given, the oldest event of port 2 is returned and 1, 2 remain; asking for port 1 instead
// leaves 2, 2.
nb::object read_event_buffer(nb::handle self, nb::handle address, nb::handle port) {
    // Runs before the lock is taken, so the host code it calls is not run under the lock held
    // below. The lock then covers both removals, which keeps order and queues in step for other
    // holders of it.
    check_update_events(self, address, true);
    master_core::HeldLock held(get_attr(self, ID("_threadLock")));
    auto none_pair = [] { return nb::make_tuple(nb::none(), nb::none()); };
    nb::object order = dict_get(get_attr(self, ID("eventOrder")), address);
    nb::object taken;
    // The test is for None and not for a false value, so port 0 can be asked for.
    if (port.is_none()) {
        if (order.is_none() || !truthy(order)) return none_pair();
        taken = pop_oldest(order);
    } else {
        if (order.is_none()) return none_pair();
        try {
            remove_entry(order, port);
        } catch (nb::python_error &e) {
            // ValueError means that the port has no entry in the order record, which is the normal
            // empty case. Other errors are passed on.
            if (!e.matches(PyExc_ValueError)) throw;
            return none_pair();
        }
        taken = nb::borrow(port);
    }
    nb::object portEvents = dict_get(get_attr(self, ID("events")), address);
    if (portEvents.is_none()) return none_pair();
    nb::object queue = dict_get(portEvents, taken);
    if (queue.is_none() || events::length(queue) == 0) return none_pair();
    nb::object event = pop_oldest(queue);
    return check(PyTuple_Pack(2, taken.ptr(), event.ptr()));
}

// The host's entry of `_readEventBuffer(address, port=None)`: a plain method
// entry, since a call through the binding layer costs more than the read.
PyObject *read_event_buffer_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"address", "port"};
    // address has no default and starts as null; port keeps None when the call leaves it out.
    PyObject *bound[] = {nullptr, Py_None};
    if (!bind_arguments("_readEventBuffer", names, 2, 1, args, nargsf, kwnames, bound)) return nullptr;
    return run_entry([&] { return read_event_buffer(self, bound[0], bound[1]); });
}

// Python's method objects keep a pointer to this definition, so it needs static storage. The first
// line of the text, closed by the two dashes, is what Python shows as the signature.
PyMethodDef read_event_buffer_def = {
    "_readEventBuffer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_event_buffer_entry)),
    METH_FASTCALL | METH_KEYWORDS, "_readEventBuffer($self, address, port=None)\n--\n\n"};

nb::object ip_status_available(nb::handle self, nb::handle address, nb::handle port, nb::handle numPorts) {
    check_update_events(self, address, true);
    // With PyExc_OverflowError a number too large for Py_ssize_t raises instead of being clipped.
    // As -1 is also the error result, PyErr_Occurred decides.
    Py_ssize_t count = PyNumber_AsSsize_t(numPorts.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    master_core::HeldLock held(get_attr(self, ID("_threadLock")));
    nb::object portEvents = dict_get(get_attr(self, ID("events")), address);
    // An address without events is treated as one with no queues, so with no port and numPorts 4
    // the result still has an entry for each of the ports 0 to 3.
    if (portEvents.is_none()) portEvents = nb::dict();
    return status_availability(portEvents, port, count);
}

nb::object has_connection_error(nb::handle self, nb::handle address) {
    nb::object flags = get_attr(self, ID("_hasConnErr"));
    // Without an address the whole map is returned, as the object itself and not a copy, so a
    // caller that changes it changes the driver's state.
    if (!truthy(address)) return flags;
    nb::object flag = dict_get(flags, address);
    return flag.is_none() ? nb::object(nb::bool_(false)) : flag;
}

// The port's entry in the address's map of `name`, or `missing`.
nb::object device_flag(nb::handle self, nb::handle name, nb::handle address, nb::handle port,
                       nb::handle missing) {
    // contains is asked before the item is read, so a stored None or False is returned as it is
    // and missing applies only to a port without an entry.
    nb::object ports = dict_get(get_attr(self, name), address);
    if (ports.is_none()) return nb::borrow(missing);
    bool has = velkor::host::contains(ports, port);
    return has ? events::item(ports, port) : nb::borrow(missing);
}

void clear_status(nb::handle self, nb::handle address, nb::handle port) {
    for (nb::handle name : {ID("_lostDevice"), ID("_wrongDevice")}) {
        nb::object ports = dict_get(get_attr(self, name), address);
        if (ports.is_none() || !truthy(ports)) continue;
        bool has = velkor::host::contains(ports, port);
        // Only a set flag is overwritten, and no entry is created. After clearing,
        // _getWrongDeviceInfo therefore gives False for a port that had a wrong device, but still
        // None for one without an entry.
        if (has && truthy(events::item(ports, port))) set_item(ports, port, Py_False);
    }
}

// Returns (info, None) on success and (None, error text) when the driver raises a DriverException;
// other exceptions reach the caller. A driver that the registry already has is used before
// getMaster is called.
nb::object try_get_master_info(nb::handle self, nb::handle addr) {
    try {
        nb::object registry = master_core::registry();
        nb::object master = truthy(registry.attr(ID("checkMasterDriver"))(addr))
                                ? registry.attr(ID("getMasterDriver"))(addr)
                                : self.attr(ID("getMaster"))(addr);
        return nb::make_tuple(master.attr(ID("getCachedMasterInfo"))(), nb::none());
    } catch (nb::python_error &e) {
        if (!e.matches(velkor::toolkin::types().DriverException)) throw;
        nb::object text = nb::str(e.value());
        // The line shows the master's text as peer text; the result keeps it as it came.
        auto failed = [&](nb::handle t) -> nb::object {
            nb::object head = nb::str("failed to read master");
            // The brackets depend on the original text, not on t. A text of "timeout" gives
            // "failed to read master (timeout)", and an empty one gives the bare sentence.
            return truthy(text) ? concat(concat(concat(head, nb::str(" (")), t), nb::str(")")) : head;
        };
        nb::object message = failed(text);
        velkor::toolkin::log(master_core::frontend_logger(), velkor::toolkin::LogOp::warning, "%s: %s",
                             addr, failed(velkor::toolkin::peer_text(text)));
        return nb::make_tuple(nb::none(), concat(nb::str("Error: "), message));
    }
}

}  // namespace

void fill_ip_comm_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("hasConnectionError", &has_connection_error, nb::arg("address") = none,
          "Returns connection error state.");
    c.def("getLostDeviceInfo", [](nb::handle self, nb::handle address, nb::handle port) {
        return device_flag(self, ID("_lostDevice"), address, port, Py_False);
    }, nb::arg("address"), nb::arg("port"));
    c.def("clearStatus", &clear_status, nb::arg("address"), nb::arg("port"));
    c.def("_getWrongDeviceInfo", [](nb::handle self, nb::handle address, nb::handle port) {
        return device_flag(self, ID("_wrongDevice"), address, port, Py_None);
    }, nb::arg("address"), nb::arg("port"));
    def_fast_method(c.type(), &read_event_buffer_def);
    c.def("_processEvent", [](nb::handle self, nb::handle port, nb::handle ret, nb::handle address,
                              nb::handle parse, nb::handle handler, nb::handle store) {
        return ip_process_event(self, port, RawEvent{ret}, address, parse, handler, store);
    }, nb::arg("port"), nb::arg("ret"), nb::arg("address"),
          nb::arg("parseRawEvent"), nb::arg("processMasterEvents") = none, nb::arg("store") = true);
    c.def("_processIpMasterTmgEventsState", &ip_state<StateTable::Tmg>, nb::arg("mode"), nb::arg("code"),
          nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def("_processIpMasterStdEventsState", &ip_state<StateTable::Std>, nb::arg("mode"), nb::arg("code"),
          nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def("_getStatusEventAvailableFromBuffer", &ip_status_available, nb::arg("address"),
          nb::arg("port") = none, nb::arg("numPorts") = 0, "Returns event available of event buffer.");
    c.def("_tryGetMasterInfo", &try_get_master_info, nb::arg("addr"));
    // The handlers are registered by name on the class, so this has to follow the definitions
    // above.
    register_builtin_handler(c.type(), "_processIpMasterTmgEventsState", StateTable::Tmg, true);
    register_builtin_handler(c.type(), "_processIpMasterStdEventsState", StateTable::Std, true);
}

}  // namespace velkor::framework::comm

namespace velkor::framework {

// Fills the three driver classes once the event queue types are defined.
// register_process_functions comes last because it records the _processEvent functions, which
// exist only after the USB and IP classes are filled.
void fill_comm_drivers(nb::module_ &m) {
    velkor::transport::define_event_queue_types(m);
    velkor::host::ClassBuilder common(types().CommDriver);
    comm::fill_comm_driver(common);
    velkor::host::ClassBuilder usb(types().UsbCommDriver);
    comm::fill_usb_comm_driver(usb);
    velkor::host::ClassBuilder ip(types().IpCommDriver);
    comm::fill_ip_comm_driver(ip);
    comm::register_process_functions(usb, ip);
}

}  // namespace velkor::framework
