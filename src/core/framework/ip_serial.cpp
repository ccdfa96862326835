// The master and device transports for IP, TCP and USB serial lines
// (IpMasterDriver, TcpMasterDriver, the serial errors, SerialBaseDriver,
// UsbSerialMasterDriver, UsbSerial), and the statement that ends the module
// body.  Operations are declared as in master/core/driver.cpp.
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// The class is made without bases. In the parameter lists here a bare name is a required argument,
// a pair carries its default, and the receiver is not listed.
void define_ip_master_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "IpMasterDriver", {}, "IP master driver.");
    // release() gives up the reference without dropping it, so the plain handle in types() stays
    // valid after the builder is gone. Later class statements read their bases from there.
    types().IpMasterDriver = c.type().release();
    declare(c, {
        {"__init__", {"baseDrv", "address", {"options", none}, {"connect", false}}},
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"hasConnectionError", {}},
        {"getLostDeviceInfo", {"port"}},
        {"clearStatus", {"port"}},
        {"_getWrongDeviceInfo", {"port"}},
    });
}

void define_tcp_master_driver(nb::module_ &m, const nb::object &none) {
    // The order of the bases matters: a name that both define resolves to IpMasterDriver first,
    // and PortmastDriver supplies the rest. Both handles must be filled before this line,
    // PortmastDriver's by its own earlier builder.
    ClassBuilder c(m, "TcpMasterDriver", {types().IpMasterDriver, types().PortmastDriver},
                   "TCP master driver");
    types().TcpMasterDriver = c.type().release();
    declare(c, {
        {"__init__",
         {"baseDrv", "address", "port", {"options", none}, {"connect", false}, {"defTimeout", 2.0},
          {"defRecvRetries", 30}}},
        {"connect", master_connect_params()},
        {"tcpReconnect", {}, Kind::Method, "Reconnect TCP socket"},
        {"connected", {}},
        {"disconnect", master_disconnect_params()},
        {"refreshOptions", {"options"}},
        {"_tcpWriteRead", {"data", {"num", none}, {"noLock", false}}},
        {"_tcpWriteReadLock", {"data", {"num", none}}},
        {"_tcpWriteReadNoLock", {"data", {"num", none}}},
        {"_tcpWriteNoLock", {"data"}},
        {"_tcpReadNoLock", {"num"}},
        {"_connect", {}},
    });
}

// The errors of every serial path: existing `except OSError` and `except
// TimeoutError` clauses catch them as before.
void define_serial_errors(nb::module_ &m) {
    {
        // The inner block ends this builder before the next class is made, so SerialException's
        // handle is stored by the time it serves as a base.
        ClassBuilder c(m, "SerialException", {PyExc_OSError}, "Serial port error.");
        types().SerialException = c.type().release();
    }
    // TimeoutError is itself an OSError, so Python looks names up in SerialException, then
    // TimeoutError, then OSError. A clause for SerialException also catches the time-out, so code
    // that treats time-outs differently must test for this class first.
    ClassBuilder c(m, "SerialTimeoutException", {types().SerialException, PyExc_TimeoutError},
                   "Serial port time-out.");
    types().SerialTimeoutException = c.type().release();
}

void define_serial_base_driver(nb::module_ &m, const nb::object &none) {
    ClassBuilder c(m, "SerialBaseDriver", {types().IoddBaseDriver}, "USB serial base driver.");
    types().SerialBaseDriver = c.type().release();
    // Static entries list their parameters just as methods do, so Kind::Static alone marks that
    // exist and _usbToNameCode take no receiver.
    declare(c, {
        {"__init__", base_driver_init_params()},
        {"getMaster", {"target", {"options", none}, {"connect", false}}},
        {"getMasterInfo", {"address"}},
        {"_getMasterInfo", {"address", {"options", none}, {"noLock", false}}},
        {"_getSerialMasters",
         {"usbvid", "usbpid", {"address", none}, {"options", none}, {"match", none}, {"info", none},
          {"noLock", false}}},
        {"exist", {{"searchPaths", none}}, Kind::Static},
        {"_usbToNameCode", {"vid", "pid"}, Kind::Static},
    });
}

void define_usb_serial_master_driver(nb::module_ &m, const nb::object &none) {
    // Unlike TcpMasterDriver, this class names no base, so nothing is inherited from
    // PortmastDriver or IpMasterDriver. What it shares with them by name, such as connect or
    // clearStatus, it has to declare itself.
    ClassBuilder c(m, "UsbSerialMasterDriver", {}, "USB master driver.");
    types().UsbSerialMasterDriver = c.type().release();
    // The defaults differ from those of TcpMasterDriver: defTimeout is 2.3 rather than 2.0, and
    // defRecvRetries is 3 rather than 30.
    declare(c, {
        {"__init__",
         {"baseDrv", "address", {"options", none}, {"connect", false}, {"defTimeout", 2.3},
          {"defRecvRetries", 3}}},
        {"connect", master_connect_params()},
        {"connected", {}},
        {"disconnect", master_disconnect_params()},
        {"reconnect", {{"options", none}}},
        {"refreshOptions", {"options"}},
        {"getUsbMasterInfo", {{"options", none}, {"noLock", false}}, Kind::Method,
         "Retrieve USB master information.\n\n"
         "Returns:\n"
         "    None if not connected, otherwise the master information (dict) with\n"
         "    \"Firmware Version\" and \"Stack Version\""},
        {"clearStatus", {"port"}},
        {"disableEventChecking", {}},
        {"enableEventChecking", {}},
        {"hasConnectionError", {}},
        {"_reconfigurePorts", {"modes", "dioModes"}},
        {"_getWrongDeviceInfo", {"port"}},
        {"_readEventBuffer", {{"port", none}}, Kind::Method, "Read event from buffer."},
    });
}

void define_usb_serial(nb::module_ &m, const nb::object &none) {
    // CommonDrv comes from define_common_classes, which has to run before this builder.
    ClassBuilder c(m, "UsbSerial", {types().CommonDrv}, "USB IO-Link driver.");
    types().UsbSerial = c.type().release();
    declare(c, {
        {"__init__", {"master", "port", "iodd"}},
        {"connected", {}},
        {"disconnect", device_connect_params()},
        {"connect", device_connect_params()},
        {"read", device_read_params()},
        {"write", device_write_params()},
        {"_updateTimeout", {"minTimeout"}},
        {"__repr__", {}, Kind::Method, "Returns the object data in JSON format"},
    });
}

}  // namespace

// The IP class must precede the TCP class, which reads its handle from types() as a base. The
// other bases come from earlier build steps. One None object is shared as the default value
// throughout.
void define_ip_serial_classes(nb::module_ &m) {
    nb::object none = nb::none();
    define_ip_master_driver(m, none);
    define_tcp_master_driver(m, none);
    define_serial_errors(m);
    define_serial_base_driver(m, none);
    define_usb_serial_master_driver(m, none);
    define_usb_serial(m, none);
}

// The ifm masters also report the TMG event codes: their table takes every
// TMG entry behind its own.
void finish_module_body(nb::module_ &) {
    nb::object events = get_attr(types().CommonMasterDriver, ID("_masterEvents"));
    // The IFM table is changed in place, and on a shared key the TMG entry wins: {1: a, 2: b}
    // updated with {2: c, 3: d} becomes {1: a, 2: c, 3: d}. The entries are copied once, so keys
    // added to the TMG table later do not reach IFM.
    events["IFM"].attr(ID("update"))(events["TMG"]);
}

}  // namespace velkor::framework
