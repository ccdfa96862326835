// RestIpMasterDriver (a REST master over HTTP: construction with its command
// set, connection, disconnection, identification) and RestIp, the device
// driver of one of its ports.
#include "families/rest/rest_internal.hpp"
#include "framework/device_behaviour.hpp"
#include "framework/master_core.hpp"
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

nb::object commands_for(nb::handle info) {
    nb::object mac = nb::borrow(info)[nb::str("Mac Address")];
    RestTypes &t = rest_types();
    if (PyUnicode_Check(mac.ptr())) {
        std::string m = utf8(mac);
        if (m.rfind("00:19:31:", 0) == 0) return nb::borrow(t.BalluffRestMasterCommands);
        if (m.rfind("00:06:77:", 0) == 0) return nb::borrow(t.SickRestMasterCommands);
    }
    return nb::borrow(t.RestMasterCommands);
}

nb::object ip_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    get_attr(rest_types().RestMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    set_attr(self, ID("_commAddr"), address_of(self));
    set_attr(self, ID("_sendRcv"), get_attr(baseDrv, ID("_sendRcv")));
    set_attr(self, ID("_commThreadLock"), get_attr(baseDrv, ID("_threadLock")));
    nb::object info = nb::borrow(baseDrv).attr(ID("getMasterInfo"))(address_of(self), nb::none());
    set_attr(self, ID("commands"), commands_for(info)(self));
    bool wantConnected = truthy(connect);
    try {
        self.attr(ID("connect"))(options, !wantConnected);
    } catch (nb::python_error &) {
        if (!wantConnected && truthy(get_attr(self, ID("_connected"))))
            self.attr(ID("disconnect"))(options, nb::arg("check") = true);
        throw;
    }
    if (!wantConnected && truthy(get_attr(self, ID("_connected"))))
        self.attr(ID("disconnect"))(options, nb::arg("check") = true);
    registry().attr(ID("addMasterDriver"))(address_of(self), self);
    return nb::none();
}

// Takes back what a connection registered before it failed, keeping the
// failure raised.
void undo_connect(nb::handle self, bool listed) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        {
            HeldLock held(get_attr(self, ID("_threadLock")));
            if (truthy(get_attr(self, ID("_eventTimer")))) self.attr(ID("_stopEventTimer"))();
        }
        set_attr(self, ID("_connected"), Py_False);
        if (listed) base_of(self).attr(ID("removeConnected"))(address_of(self));
        registry().attr(ID("removeActiveMasterDriver"))(address_of(self), true);
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

nb::object ip_connect(nb::handle self, nb::handle options, nb::handle checkArg, nb::handle activatePorts) {
    if (truthy(self.attr(ID("connected"))()))
        raise(tk().DriverException, percent_format(nb::str("Master %s already connected."),
                                                   nb::make_tuple(address_of(self))));
    bool checkOnly = truthy(checkArg);
    nb::object start = now_seconds();
    nb::object info = self.attr(ID("getMasterInfo"))();
    if (info.is_none() || !truthy(info))
        raise(tk().DriverException, join(nb::str("REST-IP master not found at "), to_str(address_of(self))));
    if (!checkOnly) {
        if (!truthy(get_attr(self, ID("numPorts")))) self.attr(ID("_getNumPorts"))(options);
        if (truthy(activatePorts)) self.attr(ID("_activatePorts"))(nb::none(), options);
    }
    registry().attr(ID("addActiveMasterDriver"))(address_of(self), self);
    bool listed = false;
    try {
        if (!checkOnly) self.attr(ID("_connectStat"))(check(PyNumber_Subtract(now_seconds().ptr(), start.ptr())));
        set_attr(self, ID("_connected"), Py_True);
        base_of(self).attr(ID("addConnected"))(address_of(self));
        listed = true;
        if (!checkOnly) {
            {
                HeldLock held(get_attr(self, ID("_threadLock")));
                self.attr(ID("_setupEventTimer"))();
            }
            if (get_attr(self, ID("_eventTimer")).is_none() &&
                !truthy(get_attr(base_of(self), ID("_eventReadLastest"))))
                base_of(self).attr(ID("readGatewayEvent"))(address_of(self), get_attr(self, ID("_sendRcv")),
                                                           nb::arg("parsePorts") = get_attr(self, ID("_parsePorts")));
        }
    } catch (nb::python_error &e) {
        e.restore();
        undo_connect(self, listed);
        throw nb::python_error();
    }
    return nb::none();
}

nb::object ip_disconnect(nb::handle self, nb::handle options, nb::handle force, nb::handle removeDriverOrigin,
                         nb::handle check) {
    if (!truthy(get_attr(self, ID("_connected"))) && !truthy(removeDriverOrigin))
        raise(tk().DriverException, percent_format(nb::str("Master %s already disconnected."),
                                                   nb::make_tuple(address_of(self))));
    nb::object disconnectMaster = get_attr(fw().PortmastDriver, ID("_disconnectMaster"));
    disconnectMaster(self, options, force, nb::arg("checkOnly") = true);
    self.attr(ID("_disconnectDefault"))(nb::none(), options, check);
    set_attr(self, ID("_connected"), Py_False);
    base_of(self).attr(ID("removeConnected"))(address_of(self));
    disconnectMaster(self, options, force, removeDriverOrigin);
    return nb::none();
}

nb::object ip_master_info(nb::handle self) {
    nb::object info = base_of(self).attr(ID("getMasterInfo"))(address_of(self), stat_of(self, -1L));
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// -- RestIp

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }

[[noreturn]] void not_connected() { raise(tk().NotConnectedException); }

nb::object dev_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd) {
    if (!truthy(nb::borrow(master).attr(ID("connected"))())) raise(tk().MasterNotConnectedException);
    set_attr(self, ID("_devIdent"), Py_None);
    get_attr(fw().Portdev, ID("__init__"))(self, master, port, iodd);
    return nb::none();
}

nb::object dev_connect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    if (!truthy(master.attr(ID("connected"))())) raise(tk().MasterNotConnectedException);
    nb::object start = now_seconds();
    self.attr(ID("_connectReadPage1"))();
    registry().attr(ID("addPort"))(address_of(master), get_attr(self, ID("port")), self);
    set_attr(self, ID("_connectediodd"), iodd);
    nb::object dt = check(PyNumber_Subtract(now_seconds().ptr(), start.ptr()));
    {
        HeldLock held(get_attr(master, ID("_threadLock")));
        get_attr(get_attr(self, ID("stat")), ID("drvConnectDuration")).attr(ID("add"))(dt);
    }
    set_attr(self, ID("_connected"), Py_True);
    return get_attr(self, ID("_connected"));
}

nb::object dev_disconnect(nb::handle self, nb::handle options, nb::handle iodd) {
    nb::object master = master_of(self);
    nb::object port = get_attr(self, ID("port"));
    master.attr(ID("_disconnectDefault"))(port, options, false, iodd);
    registry().attr(ID("removePort"))(address_of(master), port, nb::none());
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_connectediodd"), Py_None);
    return nb::none();
}

nb::object dev_repr(nb::handle self) {
    nb::dict out;
    if (!truthy(self.attr(ID("isValid"))())) {
        out["Portdev"] = "invalid";
        return json_dumps(out);
    }
    nb::object master = master_of(self);
    nb::object info = get_attr(master, ID("_masterInfo"));
    if (info.is_none() || !truthy(info)) master.attr(ID("getMasterInfo"))();
    nb::object ident = get_attr(self, ID("_devIdent"));
    if (ident.is_none() || !truthy(ident))
        set_attr(self, ID("_devIdent"), master.attr(ID("getDeviceInfo"))(get_attr(self, ID("port"))));
    nb::object modes = get_attr(master, ID("_portModes"));
    nb::object mode = nb::none();
    nb::object port = get_attr(self, ID("port"));
    if (!modes.is_none()) {
        PyObject *m = PyObject_GetItem(modes.ptr(), port.ptr());
        if (m)
            mode = nb::steal(m);
        else
            PyErr_Clear();
    }
    nb::handle toolkin = tk().module;
    nb::dict inner;
    inner["address"] = address_of(master);
    inner["port"] = port;
    inner["driverInfo"] = toolkin.attr("undefIfNone")(base_of(master).attr(ID("getDriverInfo"))());
    inner["masterInfo"] = toolkin.attr("undefIfNone")(get_attr(master, ID("_masterInfo")));
    inner["mode"] = to_str(mode);
    inner["connected"] = self.attr(ID("connected"))();
    inner["deviceInfo"] = toolkin.attr("undefIfNone")(get_attr(self, ID("_devIdent")));
    out["Portdev"] = inner;
    return json_dumps(out);
}

}  // namespace

void define_rest_ip_master(nb::module_ &m) {
    nb::object none = nb::none();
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
        if (truthy(get_attr(self, ID("_eventTimer"))))
            return base_of(self).attr(ID("_getStatusEventAvailableFromBuffer"))(address_of(self), port,
                                                                              get_attr(self, ID("numPorts")));
        return self.attr(ID("_getStatusEventAvailableDirect"))(port);
    }, nb::arg("port") = none);
    c.def_static("getMinEventCheckPeriod", []() { return 1.0; });
    c.def_static("driverName", []() { return get_attr(rest_types().RestIpBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(rest_types().RestIpBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(rest_types().RestIp); });
}

void define_rest_device(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "RestIp", {fw().CommonDrv}, "REST API IP driver.");
    rest_types().RestIp = c.type().release();
    c.def("__init__", &dev_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"));
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    c.def("disconnect", &dev_disconnect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("connect", &dev_connect, nb::arg("options") = none, nb::arg("iodd") = none);
    c.def("read", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle simAccessRightsCheck,
                     nb::handle data) {
        if (!truthy(get_attr(self, ID("_connected")))) not_connected();
        return master_of(self).attr(ID("read"))(get_attr(self, ID("port")), index, subIdx, get_attr(self, ID("stat")),
                                                get_attr(self, ID("iodd")));
    }, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = true, nb::arg("data") = none);
    c.def("write", [](nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle simAccessRightsCheck, nb::handle simWriteValueCheck) {
        if (!truthy(get_attr(self, ID("_connected")))) not_connected();
        return master_of(self).attr(ID("write"))(get_attr(self, ID("port")), index, subIdx, data,
                                                 get_attr(self, ID("stat")), get_attr(self, ID("iodd")));
    }, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("simAccessRightsCheck") = true,
          nb::arg("simWriteValueCheck") = true);
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle pdValid) {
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
    c.def("__repr__", &dev_repr);
    c.def_static("getBaseDriverType", []() { return nb::borrow(rest_types().RestIpBaseDriver); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(rest_types().RestIpMasterDriver); });
}

}  // namespace velkor::families::rest
