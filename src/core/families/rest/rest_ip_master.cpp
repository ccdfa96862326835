// RestIpMasterDriver (a REST master over HTTP: construction with its command
// set, connection, disconnection, identification) and RestIp, the device
// driver of one of its ports.
#include "families/rest/rest_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;

namespace {

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }
nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }

// Picks the command class by the first three octets of the MAC address; "00:19:31:0A:0B:0C"
// matches the first test. An unknown prefix, or a value that is not text, gets the generic set,
// but the "Mac Address" item itself must exist.
nb::object commands_for(nb::handle info) {
    nb::object mac = nb::borrow(info)[nb::str("Mac Address")];
    RestTypes &t = rest_types();
    if (PyUnicode_Check(mac.ptr())) {
        std::string m = utf8(mac);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (m.rfind("00:19:31:", 0) == 0) return nb::borrow(t.BalluffRestMasterCommands);
        if (m.rfind("00:06:77:", 0) == 0) return nb::borrow(t.SickRestMasterCommands);
    }
    return nb::borrow(t.RestMasterCommands);
}

// Builds the driver and contacts the master even when connect is false. In that case connect runs
// as a mere check and the connection is closed again before the constructor returns.
nb::object ip_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    // This must come first, because the REST constructor resets _commAddr to None. The port count
    // 0 makes a full connect ask the master for the real number.
    get_attr(rest_types().RestMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    set_attr(self, ID("_commAddr"), address_of(self));
    set_attr(self, ID("_sendRcv"), get_attr(baseDrv, ID("_sendRcv")));
    set_attr(self, ID("_commThreadLock"), get_attr(baseDrv, ID("_threadLock")));
    // Asked from the base driver directly, without a statistics object, since the command set must
    // be chosen before connect. The result is not stored in _masterInfo here.
    nb::object info = nb::borrow(baseDrv).attr(ID("getMasterInfo"))(address_of(self), nb::none());
    set_attr(self, ID("commands"), commands_for(info)(self));
    bool wantConnected = truthy(connect);
    try {
        self.attr(ID("connect"))(options, !wantConnected);
    } catch (nb::python_error &) {
        // A check that fails halfway may leave the driver connected, so it is closed before the
        // error goes on. If this disconnect raises too, its error replaces the first one.
        if (!wantConnected && truthy(get_attr(self, ID("_connected"))))
            self.attr(ID("disconnect"))(options, nb::arg("check") = true);
        throw;
    }
    if (!wantConnected && truthy(get_attr(self, ID("_connected"))))
        self.attr(ID("disconnect"))(options, nb::arg("check") = true);
    // Reached only after the steps above succeeded, so a driver whose constructor failed is not
    // registered here.
    registry().attr(ID("addMasterDriver"))(address_of(self), self);
    return nb::none();
}

nb::object ip_connect(nb::handle self, nb::handle options, nb::handle checkArg, nb::handle activatePorts) {
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, percent_format(nb::str("Master %s already connected."),
                                                   nb::make_tuple(address_of(self))));
    // A check proves the master answers and enters it as connected, but skips the port count, port
    // activation, connect statistics and event setup.
    bool checkOnly = truthy(checkArg);
    // Taken before the first request, so the connect time recorded below also covers port
    // detection and activation.
    double start = velkor::toolkin::monotonic_seconds();
    nb::object info = self.attr(ID("getMasterInfo"))();
    if (info.is_none() || !truthy(info))
        raise(tk().DriverException, join(nb::str("REST-IP master not found at "), to_str(address_of(self))));
    if (!checkOnly) {
        // Asks the master just when the count is still 0; a reconnect keeps the number already
        // known.
        if (!truthy(get_attr(self, ID("numPorts")))) self.attr(ID("_getNumPorts"))(options);
        if (truthy(activatePorts)) self.attr(ID("_activatePorts"))(nb::none(), options);
    }
    velkor::framework::master_core::ConnectUndo undo(self);
    // Tells the rollback whether addConnected has returned. An error before that point must not
    // remove an address this call never added.
    bool listed = false;
    try {
        registry().attr(ID("addActiveMasterDriver"))(address_of(self), self);
        if (!checkOnly) self.attr(ID("_connectStat"))(nb::float_(velkor::toolkin::monotonic_seconds() - start));
        set_attr(self, ID("_connected"), Py_True);
        base_of(self).attr(ID("addConnected"))(address_of(self));
        listed = true;
        if (!checkOnly) {
            {
                // The timer is created under the driver's lock, and the lock is released again
                // before the gateway read below.
                HeldLock held(get_attr(self, ID("_threadLock")));
                self.attr(ID("_setupEventTimer"))();
            }
            // Without an event timer, and unless the base driver's _eventReadLastest is set, the
            // gateway events are read once as part of connecting. An error in this read also
            // undoes the connection.
            if (get_attr(self, ID("_eventTimer")).is_none() &&
                !truthy(get_attr(base_of(self), ID("_eventReadLastest"))))
                base_of(self).attr(ID("readGatewayEvent"))(address_of(self), get_attr(self, ID("_sendRcv")),
                                                           nb::arg("parsePorts") = get_attr(self, ID("_parsePorts")));
        }
    } catch (nb::python_error &) {
        undo([&] {
            if (listed) base_of(self).attr(ID("removeConnected"))(address_of(self));
        });
        throw;
    }
    return nb::none();
}

nb::object ip_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                         nb::handle check) {
    // removeDriverOrigin lets a driver that is already disconnected pass, so that its origin can
    // still be removed.
    if (!truthy(get_attr(self, ID("_connected"))) && !truthy(removeDriverOrigin))
        raise(tk().DriverException, percent_format(nb::str("Master %s already disconnected."),
                                                   nb::make_tuple(address_of(self))));
    nb::object disconnectMaster = get_attr(fw().PortmastDriver, ID("_disconnectMaster"));
    // The same function runs twice. This first call is check-only and comes before any change
    // here, so an objection raised by it leaves _connected and the base driver's list untouched;
    // the call at the end does the actual work.
    disconnectMaster(self, options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    set_attr(self, ID("_connected"), Py_False);
    base_of(self).attr(ID("removeConnected"))(address_of(self));
    disconnectMaster(self, options, force, removeDriverOrigin);
    return nb::none();
}

// Reads the master information afresh on every call and keeps it in _masterInfo, from which the
// JSON rendering takes it. An error leaves the previous value in place.
nb::object ip_master_info(nb::handle self) {
    nb::object info = base_of(self).attr(ID("getMasterInfo"))(address_of(self), stat_of(self, -1L));
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// -- RestIp

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

}  // namespace

void define_rest_ip_master(nb::module_ &m) {
    nb::object none = nb::none();
    // The base order decides lookups: a method found in both bases comes from IpMasterDriver. This
    // is why ip_init calls the constructor of RestMasterDriver by name.
    ClassBuilder c(m, "RestIpMasterDriver", {fw().IpMasterDriver, rest_types().RestMasterDriver},
                   "REST API IP master.");
    rest_types().RestIpMasterDriver = c.type().release();
    c.def("__init__", &ip_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = false);
    c.def("connect", &ip_connect, nb::arg("options") = none, nb::arg("check") = false,
          nb::arg("activatePorts") = true);
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("disconnect", &ip_disconnect, nb::arg("options") = none, nb::arg("force") = false,
          nb::arg("removeDriverOrigin") = false, nb::arg("check") = false);
    c.def("getMasterInfo", &ip_master_info);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle port) {
        // With an event timer the answer comes from the events the base driver has buffered;
        // without one the master is asked directly.
        if (truthy(get_attr(self, ID("_eventTimer"))))
            return base_of(self).attr(ID("_getStatusEventAvailableFromBuffer"))(address_of(self), port,
                                                                              get_attr(self, ID("numPorts")));
        return self.attr(ID("_getStatusEventAvailableDirect"))(port);
    }, nb::arg("port") = none);
    c.def_static("getMinEventCheckPeriod", []() { return 1.0; });
    c.def_static("driverName", []() { return get_attr(rest_types().RestIpBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(rest_types().RestIpBaseDriver); });
    // The handle is read when the method is called, not when it is defined, so RestIp may be built
    // after this class.
    c.def_static("getDriverType", []() { return nb::borrow(rest_types().RestIp); });
}

void define_rest_device(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "RestIp", {fw().CommonDrv}, "REST API IP driver.");
    rest_types().RestIp = c.type().release();
    velkor::framework::fill_network_device(c);
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle pdValid) {
        // The flag lives on the master, not on this device, so changing it affects every device
        // driver that shares the master.
        set_attr(master_of(self), ID("_pdOutValid"), nb::bool_(truthy(pdValid)));
        return 0;
    }, nb::arg("pdValid"));
    c.def("_updateTimeout", [](nb::handle self, nb::handle minTimeout) {
        // Merged into the base driver's options in force: its other options
        // keep their values.
        nb::object base = get_attr(self, ID("baseDrv"));
        velkor::framework::raise_timeout(base, get_attr(base, ID("_httpTimeout")), minTimeout);
        return nb::none();
    }, nb::arg("minTimeout"));
    c.def("__repr__", [](nb::handle self) { return velkor::framework::network_device_repr(self, false); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(rest_types().RestIpBaseDriver); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(rest_types().RestIpMasterDriver); });
}

}  // namespace velkor::families::rest
