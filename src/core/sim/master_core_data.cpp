// SimMasterCore: parameters, process data, pin-2 and SIO values and BLOBs of
// the simulated devices at its ports.
#include "host/checked.hpp"
#include "host/own_operation.hpp"
#include "sim/master_internal.hpp"
#include "toolkin/rendering.hpp"
#include "host/thread_exit.hpp"

namespace velkor::sim {

namespace {

// The explicit length is needed: read as a C string, the literal would end at once and give empty
// bytes. This single zero byte is the answer for ports that have no data to give.
nb::object zero_byte() { return nb::bytes("\0", 1); }

// The device object registered at the port, or null.
nb::object device_at(nb::handle self, nb::handle port) { return find_item(get_attr(self, ID("_simDevices")), port); }

// The IO-Link guard of read and write: a device at the port in a preoperate
// or operate mode, else IOLinkException 1.  A core that takes the guard's
// steps from its class unchanged takes the road in one step: device lookup,
// port mode (refreshing the mode cache as getPortMode does) and its IO-Link
// level.
nb::object iolink_device(nb::handle self, nb::handle port, nb::handle iodd) {
    core_check_valid(self);
    static velkor::host::OwnOperation hasIolink(types().SimMasterCore, "hasIolink"),
        portMode(types().SimMasterCore, "getPortMode"), simDev(types().SimMasterCore, "_getSimDev");
    // All three steps must be the class's own. A single override sends the call down the attribute
    // road below, where the override takes effect.
    if (hasIolink(self) && portMode(self) && simDev(self)) {
        nb::object obj = device_at(self, port);
        // A missing device and an unsuitable mode both fall through to the same IOLinkException.
        if (obj) {
            HostMaster &h = host_master(self);
            std::size_t i = port_index(h, port);
            std::int64_t mode = h.state.get(Column::cfgPortMode, i);
            nb::object member = column_value(Column::cfgPortMode, mode);
            nb::object modes = get_attr(self, ID("_portModes"));
            // Done before the mode is judged, so the cache is refreshed even when the guard then
            // refuses the port, just as a getPortMode call would leave it.
            if (PyObject_SetItem(modes.ptr(), port.ptr(), member.ptr()) != 0) throw nb::python_error();
            // The range is inclusive: mode 5 is refused, while 6 and 9 pass. The result is the
            // inner _dev object, on which read and write are then called.
            if (mode >= 6 && mode <= 9) return get_attr(obj, ID("_dev"));
        }
        raise(tk().IOLinkException, 1, iodd);
    }
    // Each step is looked up on the object here, so a subclass that overrides hasIolink or
    // _getSimDev gets its own version called.
    if (velkor::host::as_int(self.attr(ID("hasIolink"))(port)) <= 0) raise(tk().IOLinkException, 1, iodd);
    return self.attr(ID("_getSimDev"))(port);
}

nb::object call_method(nb::handle obj, nb::handle name, std::initializer_list<PyObject *> args) {
    // Room for the receiver and three arguments, which write uses up exactly. A call with more
    // arguments needs a larger array. The pointers are borrowed, so the caller must keep the
    // objects alive during the call.
    PyObject *argv[4] = {obj.ptr()};
    std::size_t n = 1;
    for (PyObject *a : args) argv[n++] = a;
    return check(velkor::host::host_call([&] {
        // The count n includes the receiver in argv[0]. The offset flag permits the callee to
        // change that slot for a while, which is acceptable because argv is local.
        return PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

}  // namespace

// Tells whether the core still runs the read bound in fill_core_data or an override. The static is
// built on the first call and serves later ones.
bool own_core_read(nb::handle core) {
    static velkor::host::OwnOperation own(types().SimMasterCore, "read");
    return own(core);
}

bool own_core_process_data(nb::handle core) {
    static velkor::host::OwnOperation own(types().SimMasterCore, "readProcessData");
    return own(core);
}

// The guard runs first, so the device sees a read only when its port is in a suitable mode. The
// device's result and its exceptions are passed on unchanged.
nb::object core_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                     nb::handle iodd, nb::handle noLock) {
    return call_method(iolink_device(self, port, iodd), ID("read"), {index.ptr(), subIdx.ptr()});
}

namespace {

// Takes the same guard as core_read, so reading and writing are refused under the same conditions.
nb::object core_write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle stat, nb::handle iodd) {
    return call_method(iolink_device(self, port, iodd), ID("write"), {index.ptr(), subIdx.ptr(), data.ptr()});
}

}  // namespace

nb::object read_process_data(nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock) {
    core_check_valid(self);
    // One port as a plain number, on a core that parses ports as its class
    // does: the one value.
    static velkor::host::OwnOperation parsePorts(types().SimMasterCore, "_parsePorts");
    // The exact type check keeps bool and other int subclasses out of the short road; they go
    // through parse_ports, as does any port on a core that overrides _parsePorts.
    if (PyLong_CheckExact(ports.ptr()) && parsePorts(self)) {
        Py_ssize_t p = PyLong_AsSsize_t(ports.ptr());
        // -1 is both a legal port number and the error mark, so the pending exception decides. A
        // number too large for Py_ssize_t has its error cleared and is left to parse_ports below.
        if (p == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            nb::object port = nb::borrow(ports);
            // Negative numbers count from the last port: with 8 ports, -1 becomes 7 and -8 becomes
            // 0. -9 is out of range and is looked up unchanged.
            if (p < 0) {
                Py_ssize_t n = static_cast<Py_ssize_t>(host_master(self).state.numPorts());
                if (p >= -n) port = nb::int_(p + n);
            }
            nb::object obj = device_at(self, port);
            if (!obj) return zero_byte();
            return call_method(get_attr(obj, ID("_dev")), ID("readProcessData"), {});
        }
    }
    nb::list out;
    for (nb::handle p : parse_ports(self, ports)) {
        nb::object obj = device_at(self, p);
        // A port without a device still adds an entry, so the results stay in line with the
        // requested ports.
        out.append(obj ? get_attr(obj, ID("_dev")).attr(ID("readProcessData"))() : zero_byte());
    }
    return shaped(std::move(out), ports);
}

namespace {

// Decides whether data is spread over the ports entry by entry. A bytes object is neither type and
// so counts as one value.
bool list_or_tuple(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Puts the values into the master through set_pd_out without calling a device method here;
// get_write_process_data reads them back. The result is one 0 for each port.
nb::object write_process_data(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
    core_check_valid(self);
    bool isList = list_or_tuple(pdOut);
    nb::object len = nb::int_(isList ? nb::len(pdOut) : 0);
    nb::object extract = nb::handle(fw().PortmastDriver).attr(ID("extractData"));
    HostMaster &h = host_master(self);
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle p : parse_ports(self, ports, pdOut)) {
        // i is the position in the port selection, not the port number: for ports 3 and 5 the
        // positions are 0 and 1.
        nb::object value = nb::handle(extract)(pdOut, i++, isList, len);
        set_pd_out(h, port_index(h, p), value);
        out.append(nb::int_(0));
    }
    return shaped(std::move(out), ports);
}

nb::object transfer_process_data(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
    core_check_valid(self);
    bool isList = list_or_tuple(pdOut);
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle p : parse_ports(self, ports, pdOut)) {
        nb::object obj = device_at(self, p);
        if (obj) {
            // A list is indexed by position, so it needs an entry for each port that has a device;
            // any other value goes whole to each device.
            nb::object data = isList ? nb::object(nb::borrow(pdOut)[i]) : nb::borrow(pdOut);
            out.append(get_attr(obj, ID("_dev")).attr(ID("transferProcessData"))(data));
        } else {
            out.append(zero_byte());
        }
        // Advances for ports without a device too. With ports 0, 1, 2 and no device at 1, port 2
        // still receives entry 2.
        ++i;
    }
    return shaped(std::move(out), ports);
}

nb::object get_write_process_data(nb::handle self, nb::handle ports, nb::handle stat) {
    core_check_valid(self);
    HostMaster &h = host_master(self);
    nb::list out;
    for (nb::handle p : parse_ports(self, ports)) {
        std::size_t i = port_index(h, p);
        std::int64_t mode = h.state.get(Column::cfgPortMode, i);
        // The port mode decides the length before the configuration does: mode 1 has no output
        // bytes, mode 4 has one, and other modes use the configured count.
        std::int64_t n = mode == 1 ? 0 : mode == 4 ? 1 : h.state.get(Column::cfgPdOutBytes, i);
        nb::object pd = pd_out_value(h, i);
        // No output bytes are reported as a single zero byte, not as an empty string.
        if (n == 0) {
            out.append(zero_byte());
            continue;
        }
        // Slicing would also work on a list or a str and return that type, so other types are
        // rejected before it.
        if (!PyBytes_Check(pd.ptr()) && !PyByteArray_Check(pd.ptr()))
            raise(PyExc_TypeError, fmt("process data out of port %s is no byte string", p));
        // The slice cuts but does not pad: 4 stored bytes with n = 2 give the first 2, while 2
        // stored bytes with n = 32 give just those 2.
        out.append(check(PySequence_GetSlice(pd.ptr(), 0, static_cast<Py_ssize_t>(n))));
    }
    return shaped(std::move(out), ports);
}

// Serves both readSioInput and readDigitalInput, with name selecting the device method. A port
// without a device reads as 0.
nb::object read_input(nb::handle self, nb::handle ports, nb::handle name) {
    core_check_valid(self);
    nb::list out;
    for (nb::handle p : parse_ports(self, ports)) {
        nb::object obj = device_at(self, p);
        out.append(obj ? get_attr(obj, ID("_dev")).attr(name)() : nb::int_(0));
    }
    return shaped(std::move(out), ports);
}

// Holds exactly one unsigned byte: 200 becomes the byte 0xC8, whereas 256 or -1 makes to_bytes
// raise OverflowError.
nb::object int_bytes_val(nb::handle val) {
    nb::object i = to_int(val);
    return check(velkor::host::host_call([&] { return PyObject_CallMethod(i.ptr(), "to_bytes", "is", 1, "big"); }));
}

nb::object write_digital_output(nb::handle self, nb::handle ports, nb::handle value, nb::handle stat,
                                nb::handle sio) {
    core_check_valid(self);
    bool isList = velkor::toolkin::is_list(value);
    nb::object len = nb::int_(isList ? nb::len(value) : 0);
    nb::object extract = nb::handle(fw().PortmastDriver).attr(ID("extractData"));
    bool toSio = truthy(sio);
    HostMaster &h = host_master(self);
    Py_ssize_t i = 0;
    // Ports are written one after the other, so a value that fails to convert raises after the
    // earlier ports have already been changed.
    for (nb::handle p : parse_ports(self, ports)) {
        nb::object v = to_int(nb::handle(extract)(value, i++, isList, len));
        std::size_t port = port_index(h, p);
        // An SIO value goes into the same slot as process data out, so it and writeProcessData
        // overwrite each other. The plain digital output has its own column.
        if (toSio)
            set_pd_out(h, port, int_bytes_val(v));
        else
            h.state.set(Column::digitalOutput, port, int_of(v));
    }
    // A single 0 whatever the number of ports, unlike writeProcessData, which returns one for
    // each.
    return nb::int_(0);
}

nb::object get_write_digital_output(nb::handle self, nb::handle ports, nb::handle stat, nb::handle sio) {
    core_check_valid(self);
    bool fromSio = truthy(sio);
    HostMaster &h = host_master(self);
    nb::list out;
    for (nb::handle p : parse_ports(self, ports)) {
        std::size_t port = port_index(h, p);
        if (!fromSio) {
            out.append(nb::int_(h.state.get(Column::digitalOutput, port)));
            continue;
        }
        // Reads the whole slot as one unsigned number, the reverse of int_bytes_val: the byte 0xC8
        // gives 200. If process data of two bytes 01 02 was written there instead, the result is
        // 258.
        out.append(nb::handle((PyObject *) &PyLong_Type)
                       .attr(ID("from_bytes"))(pd_out_value(h, port), nb::str("big"), nb::arg("signed") = false));
    }
    return shaped(std::move(out), ports);
}

nb::object set_read_process_data(nb::handle self, nb::handle ports, nb::handle pdIn, nb::handle invalid) {
    core_check_valid(self);
    nb::handle tk_module = tk().module;
    // A list is spread over the ports only when ports is itself a list or None; for a single port
    // number the list is that port's data.
    bool portsListNone = ports.is_none() || velkor::toolkin::is_list(ports);
    // A list that passes is_int_list is one port's data written as numbers, so it is not split:
    // each selected port is given the whole list.
    bool pdList = portsListNone && velkor::toolkin::is_list(pdIn) &&
                  !truthy(tk_module.attr(ID("is_int_list"))(pdIn));
    bool invList = portsListNone && velkor::toolkin::is_list(invalid);
    nb::object pdLen = nb::int_(pdList ? nb::len(pdIn) : 0), invLen = nb::int_(invList ? nb::len(invalid) : 0);
    nb::object extract = nb::handle(fw().PortmastDriver).attr(ID("extractData"));
    Py_ssize_t i = 0;
    for (nb::handle p : parse_ports(self, ports)) {
        // Counted before the skip below, so ports without a device use up their position and later
        // ports keep their own entries.
        nb::object idx = nb::int_(i++);
        // Asks for no exception, since a selection of ports may include some without a device;
        // those are passed over.
        nb::object obj = self.attr(ID("getSimDevices"))(p, nb::arg("raiseException") = false);
        if (!truthy(obj)) continue;
        get_attr(obj, ID("_dev")).attr(ID("setReadProcessData"))(nb::handle(extract)(pdIn, idx, pdList, pdLen),
                                                                nb::handle(extract)(invalid, idx, invList, invLen));
    }
    return nb::none();
}

nb::object set_read_digital_input(nb::handle self, nb::handle ports, nb::handle value, nb::handle sio) {
    core_check_valid(self);
    bool isList = (ports.is_none() || velkor::toolkin::is_list(ports)) && velkor::toolkin::is_list(value);
    nb::object len = nb::int_(isList ? nb::len(value) : 0);
    nb::object extract = nb::handle(fw().PortmastDriver).attr(ID("extractData"));
    // Chosen once for all ports; this is the only point where the SIO and the digital input
    // differ.
    nb::handle name = truthy(sio) ? ID("setReadSioInput") : ID("setReadDigitalInput");
    Py_ssize_t i = 0;
    for (nb::handle p : parse_ports(self, ports)) {
        nb::object idx = nb::int_(i++);
        nb::object obj = self.attr(ID("getSimDevices"))(p, nb::arg("raiseException") = false);
        if (!truthy(obj)) continue;
        get_attr(obj, ID("_dev")).attr(name)(nb::handle(extract)(value, idx, isList, len));
    }
    return nb::none();
}

}  // namespace

void fill_core_data(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("read", &core_read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = false);
    c.def("write", &core_write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("stat"), nb::arg("iodd") = none);
    c.def("readProcessData", &read_process_data, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("writeProcessData", &write_process_data, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("transferProcessData", &transfer_process_data, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("getWriteProcessData", &get_write_process_data, nb::arg("ports"), nb::arg("stat"));
    c.def("readSioInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_input(self, ports, ID("readSioInput"));
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readDigitalInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_input(self, ports, ID("readDigitalInput"));
    }, nb::arg("ports"), nb::arg("stat"));
    // This and the writeSioOutput group of methods only fix the sio flag and go through the
    // underscore method by attribute, so one override there changes both the digital and the SIO
    // variant.
    c.def("getWriteDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("_getWriteDigitalOutput"))(ports, stat, false);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("getWriteSioOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("_getWriteDigitalOutput"))(ports, stat, true);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return self.attr(ID("_writeDigitalOutput"))(ports, value, stat, false);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("writeSioOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return self.attr(ID("_writeDigitalOutput"))(ports, value, stat, true);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("_writeDigitalOutput", &write_digital_output, nb::arg("ports"), nb::arg("value"), nb::arg("stat"),
          nb::arg("sio") = false);
    c.def("_getWriteDigitalOutput", &get_write_digital_output, nb::arg("ports"), nb::arg("stat"),
          nb::arg("sio") = false);
    c.def("setReadProcessData", &set_read_process_data, nb::arg("ports"), nb::arg("pdIn"), nb::arg("invalid") = false);
    // Both input setters likewise share _setReadDigitalInput and differ only in the flag.
    c.def("setReadDigitalInput", [](nb::handle self, nb::handle ports, nb::handle value) {
        return self.attr(ID("_setReadDigitalInput"))(ports, value, false);
    }, nb::arg("ports"), nb::arg("value"));
    c.def("setReadSioInput", [](nb::handle self, nb::handle ports, nb::handle value) {
        return self.attr(ID("_setReadDigitalInput"))(ports, value, true);
    }, nb::arg("ports"), nb::arg("value"));
    c.def("_setReadDigitalInput", &set_read_digital_input, nb::arg("ports"), nb::arg("value"), nb::arg("sio"));
    // Calls the registered device object itself, not its _dev, and leaves raiseException at its
    // default, unlike the input setters above.
    c.def("setBlobRead", [](nb::handle self, nb::handle port, nb::handle bid, nb::handle data) {
        core_check_valid(self);
        self.attr(ID("getSimDevices"))(port).attr(ID("setBlobRead"))(bid, data);
    }, nb::arg("port"), nb::arg("bid"), nb::arg("data"));
    c.def("getBlobWritten", [](nb::handle self, nb::handle port, nb::handle bid) {
        core_check_valid(self);
        return self.attr(ID("getSimDevices"))(port).attr(ID("getBlobWritten"))(bid);
    }, nb::arg("port"), nb::arg("bid"));
    // Static, so the conversion can be used without a core object.
    c.def_static("_intVal", [](nb::handle val) { return to_int(val); }, nb::arg("val"));
    c.def_static("_intBytesVal", &int_bytes_val, nb::arg("val"));
}

}  // namespace velkor::sim
