// The Bluetooth LE transport classes (BleBaseDriver, the mixin
// BleMasterDriver) and the comm drivers that buffer raw master events
// (CommDriver, UsbCommDriver, IpCommDriver).  Operations are declared as in
// master/core/driver.cpp; the constructors of the comm drivers and of
// BleMasterDriver only set up their state and are complete here.
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// The base declaration of _processEvent and its USB and IP overrides share this list, so callers
// can use one signature for each of them. The first four parameters are required;
// processMasterEvents defaults to None and store to True.
std::vector<Param> process_event_params() {
    return {"port", "ret", "address", "parseRawEvent", {"processMasterEvents", nb::none()}, {"store", true}};
}

std::vector<Param> events_state_params() { return {"mode", "code", "instance", "address", "port"}; }

// Needs types().IoddBaseDriver to be filled already, because it is passed as the base class. The
// released type reference is kept in types(), where the transport code finds the class again to
// attach the working methods.
void define_ble_base_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "BleBaseDriver", {types().IoddBaseDriver}, "Bluetooth LE base driver");
    types().BleBaseDriver = c.type().release();
    // A class attribute in seconds: discovery reads it from the class, and refreshOptions writes
    // it there, so a changed value applies to other BLE drivers too.
    c.attr("_discoverTimeout", nb::float_(15.0));
    // A latch for the whole class: the Windows apartment set-up raises it on its first run and
    // skips its work from then on.
    c.attr("_checkSta", nb::bool_(false));
    declare(c, {
        {"__init__", base_driver_init_params()},
        {"close", {}},
        {"refreshOptions", {"options"}},
        {"_bleDiscover", {{"address", none}, {"options", none}, {"match", none}}, Kind::Coroutine},
        {"exist", {{"searchPaths", none}}, Kind::Static},
        {"checkBluetooth", {}, Kind::StaticCoroutine},
    });
}

// The four constructor arguments are accepted but not stored. The reconnection reads baseDrv and
// address from the instance, so another class in the instance's hierarchy has to set them.
void ble_master_init(nb::handle self, nb::handle, nb::handle, nb::handle, nb::handle) {
    set_attr(self, ID("_client"), Py_None);
    // getThreadingLock is looked up on the IoddBaseDriver class when a master is constructed, so
    // it must be available there by then, not when this module is defined.
    set_attr(self, ID("_commThreadLock"), own_lock(get_attr(types().IoddBaseDriver, ID("getThreadingLock"))()));
    set_attr(self, ID("_hasConnErr"), Py_False);
}

void define_ble_master_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "BleMasterDriver", {}, "Bluetooth LE master driver");
    types().BleMasterDriver = c.type().release();
    // Lower bound in seconds for the connect timeout of a reconnection. With the default scan time
    // of 15.0 the larger value, 41.0, is used.
    c.attr("_minConnectTimeout", nb::float_(41.0));
    c.def("__init__", &ble_master_init, nb::arg("baseDrv"), nb::arg("address"),
          nb::arg("options") = none, nb::arg("connect") = false);
    c.def("hasConnectionError", [](nb::handle self) { return get_attr(self, ID("_hasConnErr")); });
    // A placeholder with the final signature. fill_ble_transport later defines reconnect again on
    // the same type, so defaults and keyword-only parameters have to be kept equal in both places.
    c.def("reconnect", [](nb::handle, nb::handle, nb::handle, nb::handle) { return abstract_coroutine(); },
          nb::arg("options") = none, nb::kw_only(), nb::arg("retries") = 0, nb::arg("delay") = 3.0,
          "Reconnect master.");
    // Must come after the definition of reconnect, since it wraps the method that the class holds
    // at this moment.
    wrap_hybrid(c, "reconnect");
    declare(c, {
        {"_devDisconnectedCb", {"client"}},                                 // abstract
        {"_initAfterConnect", {"client"}, Kind::Coroutine},                 // abstract
        {"_cleanupBeforeDisonnect", {"client"}, Kind::Coroutine},           // abstract
    });
}

// Event state of one owner: per-port queues, counters and master-event state.
void comm_init(nb::handle self) {
    // Each instance gets its own new dictionaries, so events and device states are not shared
    // between drivers.
    set_attr(self, ID("events"), nb::dict());
    set_attr(self, ID("eventCounters"), nb::dict());
    // None is the starting value for a driver with a single event order; IpCommDriver replaces it
    // with a dictionary after this has run.
    set_attr(self, ID("eventOrder"), Py_None);
    set_attr(self, ID("_eventBufferSize"), nb::int_(10));
    set_attr(self, ID("_wrongDevice"), nb::dict());
    set_attr(self, ID("_lostDevice"), nb::dict());
}

// Goes through the __init__ attribute of the class instead of calling comm_init directly, so it
// follows whatever constructor CommDriver has at call time. It is looked up on the base class,
// which keeps a subclass constructor from calling itself.
void run_comm_init(nb::handle self) { get_attr(types().CommDriver, ID("__init__"))(self); }

void define_comm_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "CommDriver", {}, "Generic communication driver.");
    types().CommDriver = c.type().release();
    c.def("__init__", &comm_init);
    // Both static raw-event parsers take the same arguments in the same order, so one can stand in
    // for the other as the parseRawEvent argument.
    const std::vector<Param> parseParams = {"ret", "port", "address", "eventCounters"};
    declare(c, {
        {"_processEventTmg", {"ret", {"address", none}}},
        {"_processEvent", process_event_params()},             // abstract
        {"_processMasterEventsState", events_state_params()},  // abstract
        {"_checkUpdateEvents", {{"address", none}}},           // abstract
        {"_processEventEx",
         {"port", "ret", "address", "events", "eventOrder", "eventCounters", "eventBufferSize",
          "parseRawEvent", "processMasterEventsState", "store"},
         Kind::Static},
        {"_parseTmgRawEvent", parseParams, Kind::Static},
        {"_parseRestEvent", parseParams, Kind::Static},
    });
}

// CommDriver must be defined first: its type is read from types() here as the base class.
void define_usb_comm_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "UsbCommDriver", {types().CommDriver}, "Generic USB communication driver.");
    types().UsbCommDriver = c.type().release();
    c.def("__init__", [](nb::handle self) {
        // The common event state has to exist before the USB part is added; without this call
        // events and eventCounters would be missing from the instance.
        run_comm_init(self);
        set_attr(self, ID("_pdStreamBuffer"), Py_None);
    });
    declare(c, {
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"_processEvent", process_event_params()},
        {"_processUsbMasterTmgEventsState", events_state_params()},
        {"_processUsbMasterStdEventsState", events_state_params()},
        {"_getStatusEventAvailableFromBuffer", {{"port", none}}, Kind::Method,
         "Returns event available of event buffer."},
    });
}

void define_ip_comm_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "IpCommDriver", {types().CommDriver}, "Generic IP communication driver.");
    types().IpCommDriver = c.type().release();
    c.def("__init__", [](nb::handle self) {
        // Must run before the assignments below: it sets eventOrder to None, and would wipe out
        // the dictionary if it came later.
        run_comm_init(self);
        set_attr(self, ID("eventOrder"), nb::dict());
        // A dictionary where the USB driver starts with None, in line with the IP methods that
        // take an address to say which master is meant.
        set_attr(self, ID("_pdStreamBuffer"), nb::dict());
        set_attr(self, ID("_pdUnknownStreams"), nb::dict());
    });
    declare(c, {
        {"hasConnectionError", {{"address", none}}, Kind::Method, "Returns connection error state."},
        {"getLostDeviceInfo", {"address", "port"}},
        {"clearStatus", {"address", "port"}},
        {"_getWrongDeviceInfo", {"address", "port"}},
        {"_readEventBuffer", {"address", {"port", none}}},
        {"_processEvent", process_event_params()},
        {"_processIpMasterTmgEventsState", events_state_params()},
        {"_processIpMasterStdEventsState", events_state_params()},
        {"_getStatusEventAvailableFromBuffer", {"address", {"port", none}, {"numPorts", 0}},
         Kind::Method, "Returns event available of event buffer."},
        {"_tryGetMasterInfo", {"addr"}},
    });
}

}  // namespace

// The order matters. CommDriver has to be created before the USB and IP drivers that derive from
// it, and IoddBaseDriver must already exist when this function is called.
void define_ble_comm_classes(nb::module_ &m) {
    nb::object none = nb::none();
    define_ble_base_driver(m, none);
    define_ble_master_driver(m, none);
    define_comm_driver(m, none);
    define_usb_comm_driver(m, none);
    define_ip_comm_driver(m, none);
}

}  // namespace velkor::framework
