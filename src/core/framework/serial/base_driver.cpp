// SerialBaseDriver: finds USB masters among the system's serial ports by USB
// vendor ID, product ID, serial number and device path, opens each candidate
// once through the family's master driver to learn its identity, and names
// USB masters by their USB IDs.
#include "framework/master/core/internal.hpp"
#include "framework/serial/port.hpp"
#include "framework/serial/transport.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::serial {

using namespace velkor::host;
using master_core::equal;
using master_core::HeldLock;
using master_core::registry;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }


using velkor::host::contains;

// None and empty values both count as not given, so an empty match or address filters nothing.
bool non_empty(nb::handle value) { return !value.is_none() && truthy(value); }

// The fallback applies only when the key is absent. A key stored with None gives None, which is
// why callers test vid and pid for it.
nb::object get(nb::handle mapping, const char *key, nb::handle fallback = nb::none()) {
    return mapping.attr(ID("get"))(nb::str(key), fallback);
}

void init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    // Set before the check below can raise, so that a refused instance still carries the
    // attribute.
    set_attr(self, ID("_active"), Py_False);
    // The check is made for the concrete class of the instance, so what the registry is asked
    // about is the family and not this shared base.
    nb::handle family((PyObject *) Py_TYPE(self.ptr()));
    if (truthy(registry().attr(ID("checkBaseDriverActive"))(family)))
        raise(tk().DriverException, concat(self.attr(ID("driverName"))(), nb::str(" already active.")));
    for (nb::handle name : {ID("_version"), ID("_build"), ID("_datum")}) set_attr(self, name, Py_None);
    get_attr(types().IoddBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    self.attr(ID("refreshOptions"))(options);
}

// Creates the family's master driver for target. Driver and time-out errors are turned into
// CouldNotOpenMasterException, the one error serial_masters takes as a reason to skip a port.
// Other errors pass unchanged.
nb::object get_master(nb::handle self, nb::handle target, nb::handle options, nb::handle connect) {
    nb::object cls = self.attr(ID("getMasterDriverType"))();
    nb::object opts = flat_master_options(self, options);
    try {
        return cls(self, target, opts, connect);
    } catch (nb::python_error &e) {
        // A master that never answers fails with the line's time-out error.
        if (!e.matches(tk().DriverException) && !e.matches(PyExc_TimeoutError)) throw;
        raise(tk().CouldNotOpenMasterException, to_str(e.value()));
    }
}

// Returns the pair (identity, master driver) for a device path. A master already registered is
// asked through its existing driver, so the port is not opened a second time. Otherwise getMaster
// creates a driver and its stored _masterInfo is taken.
nb::object private_master_info(nb::handle self, nb::handle address, nb::handle options, nb::handle noLock) {
    nb::object reg = registry();
    nb::object info, master;
    if (truthy(reg.attr(ID("checkMasterDriver"))(address))) {
        master = reg.attr(ID("getMasterDriver"))(address);
        // The path is in use by another base driver. The pair of None makes serial_masters leave
        // the port out.
        if (!get_attr(master, ID("baseDrv")).is(self)) return nb::make_tuple(nb::none(), nb::none());
        if (!truthy(master.attr(ID("connected"))())) {
            // A master whose lock is held is busy with its own connection
            // (its reconnection runs this discovery): opening it here would
            // wait for itself, so its cached identity stands for it.
            if (truthy(get_attr(master, ID("_threadLock")).attr(ID("locked"))())) {
                info = get_attr(master, ID("_masterInfo"));
            } else {
                // An idle master is connected just long enough to refresh its identity, then
                // returned to the disconnected state it was found in.
                master.attr(ID("connect"))(options, nb::arg("check") = true);
                info = get_attr(master, ID("_masterInfo"));
                master.attr(ID("disconnect"))();
            }
        } else {
            // A live connection is queried directly and stays open. noLock is handed through for
            // the driver to act on.
            info = master.attr(ID("getUsbMasterInfo"))(options, noLock);
        }
    } else {
        master = self.attr(ID("getMaster"))(address, options);
        info = get_attr(master, ID("_masterInfo"));
    }
    return nb::make_tuple(info, master);
}

nb::object get_master_info(nb::handle self, nb::handle address) {
    return self.attr(ID("_getMasterInfo"))(address)[0];
}

nb::object stripped(nb::handle text) {
    if (text.is_none()) return nb::str("");
    return text.attr(ID("strip"))();
}

// Walks the system's serial ports and builds a bridge for each one that passes the filters and can
// be identified. In usbpid and the serial filter, 0 stands for any value. The cheap comparisons
// come first, so that only matching ports are opened.
nb::object serial_masters(nb::handle self, nb::handle usbvid, nb::handle usbpidArg, nb::handle address,
                          nb::handle optionsArg, nb::handle match, nb::handle info, nb::handle noLock) {
    double start = velkor::toolkin::monotonic_seconds();
    nb::object zero = nb::int_(0);
    bool matching = non_empty(match);
    nb::object serialFilter = matching ? get(match, "serial", zero) : zero;
    nb::object usbpid = nb::borrow(usbpidArg);
    // An explicit product ID wins over the one in match, which is read only when the argument is
    // 0.
    if (equal(usbpid, zero) && matching) usbpid = get(match, "usbpid", zero);
    nb::object options = nb::borrow(optionsArg);
    bool addrCheck = non_empty(options) ? truthy(get(options, "addrCheck", Py_True)) : true;
    bool byAddress = non_empty(address);
    // An IP address cannot name a serial port, so the search ends before any port is listed or the
    // lock is taken.
    if (addrCheck && byAddress && truthy(self.attr(ID("isIpAddress"))(address))) return nb::list();
    // Paths are compared in lower case on both sides, so "com3" finds "COM3".
    nb::object wanted = byAddress ? nb::object(address.attr(ID("lower"))()) : nb::none();

    nb::list found;
    {
        HeldLock held(get_attr(self, ID("_threadLock")));
        for (nb::handle entry : list_ports()) {
            nb::object vid = get(entry, "vid"), pid = get(entry, "pid");
            // Ports without USB IDs, such as built-in ones, cannot be USB masters.
            if (vid.is_none() || pid.is_none()) continue;
            // usbvid is a collection in which 0 admits every vendor and a negative ID excludes
            // one. With (0, -0x2630) all vendors pass but 0x2630, and with (0x2843,) only that one
            // passes.
            if ((!contains(usbvid, zero) && !contains(usbvid, vid)) ||
                contains(usbvid, check(PyNumber_Negative(vid.ptr()))))
                continue;
            if (!equal(usbpid, zero) && !equal(usbpid, pid)) continue;
            nb::object serial = get(entry, "serial_number");
            if (!equal(serialFilter, zero) && !equal(serialFilter, serial)) continue;
            nb::object device = get(entry, "device");
            if (byAddress && !equal(device.attr(ID("lower"))(), wanted)) continue;

            nb::object manufacturer = stripped(get(entry, "manufacturer"));
            // Built anew for each port, because the bridge receives this very object and must not
            // see the values of the next port.
            nb::dict special;
            special["USB VID"] = vid;
            special["USB PID"] = pid;
            special["USB Manufacturer"] = manufacturer;
            nb::object masterInfo, masterDrv = nb::none();
            // The caller already knows the identity of this address, so the port is not opened and
            // the bridge gets no master driver.
            if (byAddress && non_empty(info)) {
                masterInfo = nb::borrow(info);
            } else {
                if (options.is_none()) options = nb::dict();
                // The same options object serves all candidates and these two keys are overwritten
                // for each. A mapping passed in by the caller is changed in place.
                options[ID("serial")] = serial;
                options[ID("special")] = special;
                nb::object pair;
                try {
                    pair = self.attr(ID("_getMasterInfo"))(device, options, noLock);
                } catch (nb::python_error &e) {
                    // A port that is busy or does not answer as a master is skipped, and the
                    // search goes on with the others.
                    if (e.matches(tk().CouldNotOpenMasterException)) continue;
                    throw;
                }
                masterInfo = pair[0];
                masterDrv = pair[1];
                // None means skip, but an empty identity is kept: the port is still reported,
                // described by its USB data further down.
                if (masterInfo.is_none()) continue;
            }
            bool known = non_empty(masterInfo);
            nb::object vendorId = vid, deviceId = pid;
            // IDs reported by the master itself take precedence over those of its USB interface.
            // The device ID is read together with the vendor ID, so the two come from the same
            // source.
            if (known && contains(masterInfo, nb::str("Vendor ID"))) {
                vendorId = get(masterInfo, "Vendor ID");
                deviceId = get(masterInfo, "Device ID");
            }
            nb::object vendor, productName, productCode, fw;
            if (known) {
                vendor = get(masterInfo, "Vendor Name");
                productName = get(masterInfo, "Product Name");
                productCode = get(masterInfo, "Product Code");
                fw = get(masterInfo, "Firmware Version");
            } else {
                vendor = manufacturer;
                productName = get(entry, "description");
                productCode = get(entry, "product");
                fw = nb::none();
            }
            // Same argument order as for a network master, with the device path as address and
            // None in the place of the MAC. The USB details and the master driver follow at the
            // end.
            found.append(self.attr(ID("_genMasterBridge"))(device, nb::none(), vendorId, deviceId,
                                                          get(entry, "name"), vendor, productName,
                                                          productCode, fw, serial, special, masterDrv));
            nb::object stat = self.attr(ID("_getStat"))(device);
            // Measured from the start of the whole search, so it includes the ports before this
            // one: after 0.4 s for the first and 0.3 s for the second, the second records 0.7.
            get_attr(stat, ID("discoveryAllDuration")).attr(ID("add"))(nb::float_(velkor::toolkin::monotonic_seconds() - start));
        }
    }
    // One hit for a given address is returned as the bridge itself. All other cases give a list,
    // which is empty when nothing was found.
    if (byAddress && nb::len(found) == 1) return found[0];
    return found;
}

// Returns a (name, code) pair from the USB IDs alone, without opening the port. Unknown
// combinations still get a name, and their code spells out the IDs, as in "vid 0x2843, pid
// 0x0300".
nb::object name_code(nb::handle vid, nb::handle pid) {
    auto unknown = [](const char *vendor) {
        std::string name = "Unknown";
        if (*vendor) name += std::string(" ") + vendor;
        return nb::str((name + " USB master").c_str());
    };
    nb::object idText = percent_format(nb::str("vid 0x%04X, pid 0x%04X"), nb::make_tuple(vid, pid));
    auto is = [](nb::handle v, long n) { return equal(v, nb::int_(n)); };
    nb::object name;
    if (is(vid, 0x2843)) {
        // Three single product IDs and the range 0x0100 to 0x02FF, both ends included, share one
        // name. So 0x0200 is recognised, while 0x0300 falls to the unknown name of this vendor.
        bool v20 = is(pid, 0x0507) || is(pid, 0x0607) || is(pid, 0x0707) ||
                   (!master_core::less(pid, nb::int_(0x0100)) && !master_core::less(nb::int_(0x02FF), pid));
        name = v20 ? nb::object(nb::str("TMG IO-Link USB Master 2.0")) : unknown("TMG");
    } else if (is(vid, 0x2630)) {
        // This one device has a real product code, so it returns at once instead of using the ID
        // text.
        if (is(pid, 0x1060)) return nb::make_tuple(nb::str("ifm IO-Link USB Master"), nb::str("AL1060"));
        name = unknown("ifm");
    } else {
        name = unknown("");
    }
    return nb::make_tuple(name, idText);
}

}  // namespace

// Gives SerialBaseDriver its methods. getMaster does not connect unless asked, and the two static
// methods can be called without an instance.
void fill_base_driver(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("__init__", &init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("getMaster", &get_master, nb::arg("target"), nb::arg("options") = none, nb::arg("connect") = f);
    c.def("getMasterInfo", &get_master_info, nb::arg("address"));
    c.def("_getMasterInfo", &private_master_info, nb::arg("address"), nb::arg("options") = none,
          nb::arg("noLock") = f);
    c.def("_getSerialMasters", &serial_masters, nb::arg("usbvid"), nb::arg("usbpid"),
          nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none,
          nb::arg("info") = none, nb::arg("noLock") = f);
    c.def_static("exist", [](nb::handle) { return nb::make_tuple(true, nb::none(), nb::none()); },
                 nb::arg("searchPaths") = none);
    c.def_static("_usbToNameCode", &name_code, nb::arg("vid"), nb::arg("pid"));
}

void sleep_seconds(double secs) { velkor::host::host_sleep(secs); }

// Only path and time-out vary here. The baud rate is the same for every master port.
nb::object open_master_port(nb::handle path, nb::handle timeout) {
    return make_port(path, kBaudrate, timeout, true);
}

}  // namespace velkor::framework::serial

namespace velkor::framework {

// Defines the serial port class first, then fills the three driver classes declared elsewhere. The
// master driver takes its methods from two functions that share one builder.
void fill_serial_transport(nb::module_ &m) {
    serial::define_serial_port(m);
    velkor::host::ClassBuilder base(types().SerialBaseDriver);
    serial::fill_base_driver(base);
    velkor::host::ClassBuilder master(types().UsbSerialMasterDriver);
    serial::fill_master(master);
    serial::fill_reconnect(master);
    velkor::host::ClassBuilder device(types().UsbSerial);
    serial::fill_device(device);
}

}  // namespace velkor::framework
