// UsbSerialMasterDriver: bringing a USB master back after it was unplugged
// and plugged in again, under its old device path or a new one, and restoring
// the port modes it had.  Everything runs under the master's _threadLock; the
// port is closed and reopened, or put in the place of the old one, once the
// exchange in flight on the line has ended (the timed stream's exchanges run
// under another lock).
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

nb::object key(nb::handle info, const char *name) { return nb::borrow(info)[nb::str(name)]; }

bool has(nb::handle info, const char *name) {
    return velkor::host::contains(info, nb::str(name));
}

// Closes and opens the port object again and restores the ports; false when
// any step fails.
bool reopen_in_place(nb::handle self, nb::handle handle, nb::handle modes, nb::handle dioModes) {
    try {
        master_core::beside_exchanges(
            self,
            [&] {
                handle.attr(ID("close"))();
                handle.attr(ID("open"))();
            },
            true);
        self.attr(ID("_reconfigurePorts"))(modes, dioModes);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

void reconnect(nb::handle self, nb::handle options) {
    HeldLock held(get_attr(self, ID("_threadLock")));
    nb::object handle = get_attr(self, ID("handle"));
    if (handle.is_none()) return;

    nb::object info = get_attr(self, ID("_masterInfo"));
    bool usbIds = !has(info, "Vendor ID") && !has(info, "Device ID");
    nb::object vendorId = key(info, usbIds ? "USB VID" : "Vendor ID");
    nb::object deviceId = key(info, usbIds ? "USB PID" : "Device ID");
    nb::object productName = key(info, "Product Name");
    nb::object serial = key(info, "Serial Number");
    nb::object usbPid = key(info, "USB PID");
    nb::object modes = nb::tuple(get_attr(self, ID("_portModes")));
    nb::object dioModes = nb::tuple(get_attr(self, ID("_dioModes")));
    auto failure = [&](const char *head) {
        return percent_format(nb::str(head), nb::make_tuple(productName, serial));
    };

    nb::object path = get_attr(handle, ID("port"));
    for (nb::handle entry : list_ports()) {
        if (!equal(entry.attr(ID("get"))(nb::str("device")), path)) continue;
        if (reopen_in_place(self, handle, modes, dioModes)) return;
        break;
    }

    nb::dict match;
    match["usbpid"] = usbPid;
    match["serial"] = serial;
    nb::object found = get_attr(self, ID("baseDrv"))
                           .attr(ID("discover"))(nb::arg("match") = match, nb::arg("noLock") = true);
    if (is_instance(found, types().PortmastBridge)) found = nb::make_tuple(found);

    // The new port takes the old read time-out; a port without one would
    // wait without end, so it gets the master's time-out then.
    nb::object timeout = get_attr(handle, ID("timeout"));
    if (timeout.is_none() || !truthy(timeout)) timeout = get_attr(self, ID("_timeout"));

    nb::object address = get_attr(self, ID("address"));
    nb::object newPort = nb::none(), newAddress = nb::none();
    auto drop_new = [&] {
        if (!newPort.is_none()) newPort.attr(ID("close"))();
        newPort = nb::none();
    };
    for (nb::handle bridge : found) {
        if (!equal(get_attr(bridge, ID("vendorId")), vendorId) || !equal(get_attr(bridge, ID("deviceId")), deviceId) ||
            !equal(get_attr(bridge, ID("serial")), serial))
            continue;
        nb::object at = get_attr(bridge, ID("address"));
        if (equal(at, address)) {
            drop_new();
            raise(tk().DriverException, failure("Failed to reconnect: %s, serial %s"));
        }
        drop_new();
        newPort = open_master_port(at, timeout);
        newAddress = at;
    }
    if (newPort.is_none()) raise(tk().DriverException, failure("Master not found: %s, serial %s"));

    master_core::beside_exchanges(
        self,
        [&] {
            if (truthy(get_attr(handle, ID("is_open"))) && !handle.is(newPort)) handle.attr(ID("close"))();
            set_attr(self, ID("handle"), newPort);
        },
        true);
    if (!equal(newAddress, address)) {
        set_attr(self, ID("address"), newAddress);
        registry().attr(ID("renameAddress"))(address, newAddress);
    }
    self.attr(ID("_reconfigurePorts"))(modes, dioModes);
}

void reconfigure_ports(nb::handle self, nb::handle modes, nb::handle dioModes) {
    Py_ssize_t n = velkor::host::as_int64(master_core::to_int(get_attr(self, ID("numPorts"))));
    nb::object t = nb::bool_(true), f = nb::bool_(false);
    for (Py_ssize_t p = 0; p < n; ++p) {
        nb::object port = nb::int_(p);
        nb::object cfg = self.attr(ID("getPortConfig"))(port, nb::arg("noLock") = t);
        nb::object mode = master_core::item(modes, p), dio = master_core::item(dioModes, p);
        if (!equal(cfg[nb::str("modeCQ")], mode) || !equal(cfg[nb::str("modeDIO")], dio))
            self.attr(ID("setPortConfig"))(port, mode, dio, nb::arg("lastPort") = f, nb::arg("noLock") = t);
    }
    // Without ports there is no last port to check.
    if (n == 0) return;
    nb::object last = nb::int_(n - 1);
    nb::object mode = master_core::item(modes, n - 1);
    if (!mode.is_none() && truthy(mode.attr(ID("activated"))())) {
        sleep_seconds(1.0);
        self.attr(ID("read"))(last, 0, nb::arg("noLock") = t);
    } else {
        self.attr(ID("readProcessData"))(last, nb::none(), nb::arg("noLock") = t);
    }
}

}  // namespace

void fill_reconnect(ClassBuilder &c) {
    c.def("reconnect", &reconnect, nb::arg("options") = nb::none());
    c.def("_reconfigurePorts", &reconfigure_ports, nb::arg("modes"), nb::arg("dioModes"));
}

}  // namespace velkor::framework::serial
