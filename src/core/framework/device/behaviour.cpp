// Behaviour of the device drivers: Portdev, the abstract driver of the device
// at one master port, and CommonDrv, the device driver of the real master
// families.  A device driver reaches its device only through its master: each
// operation calls the master operation of the same name with the device's
// own port.  Nothing here takes a lock or does I/O of its own, and every
// error of the master reaches the caller unchanged.
#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework {

using namespace velkor::host;
namespace tk = velkor::toolkin;

namespace {

// ---- the device's fields and its master

nb::object master_of(nb::handle self) { return get_attr(self, ID("master")); }
nb::object port_of(nb::handle self) { return get_attr(self, ID("port")); }
// Set last by portdev_init. The pin and process-data operations hand this object to the master
// with each call.
nb::object stat_of(nb::handle self) { return get_attr(self, ID("stat")); }

// An interned name kept for the process.
nb::handle intern(const char *name) { return nb::handle(PyUnicode_InternFromString(name)); }

// master.<name>(args...)
template <typename... Args>
nb::object call_master(nb::handle self, nb::handle name, Args &&...args) {
    // Master and method are looked up at each call, so a replaced master or an overridden method
    // takes effect at once. With no master the look-up is made on None and fails, so operations
    // that allow a missing master test for it first.
    return get_attr(master_of(self), name)(std::forward<Args>(args)...);
}

// The device's own connection test, through the object.
void require_connected(nb::handle self) {
    // Called through the object, so a subclass decides what connected means. The operations that
    // use this test run it before anything else.
    if (!truthy(self.attr(ID("connected"))())) raise(tk::types().NotConnectedException);
}

bool compare(nb::handle a, long b, int op) {
    return velkor::host::compare(a, nb::int_(b), op);
}

// ---- construction and identity

void portdev_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd,
                  nb::handle baseDrv) {
    // Without an explicit base driver the device shares the one of its master, so the master must
    // have that attribute in this case.
    nb::object base = baseDrv.is_none() ? get_attr(master, ID("baseDrv")) : nb::borrow(baseDrv);
    set_attr(self, ID("baseDrv"), base);
    set_attr(self, ID("master"), master);
    set_attr(self, ID("port"), port);
    set_attr(self, ID("iodd"), iodd);
    nb::handle none = Py_None;
    // From here on the fields describe a device not yet read: None for values that are unknown, 0
    // for the two identity numbers. connect_read_page1 fills in the page, the identity, the
    // lengths, the ISDU support and the cycle time.
    set_attr(self, ID("_connectediodd"), none);
    set_attr(self, ID("_connected"), Py_False);
    set_attr(self, ID("_isduSupport"), none);
    set_attr(self, ID("_masterCycleTimeSec"), none);
    set_attr(self, ID("vendorId"), nb::int_(0));
    set_attr(self, ID("deviceId"), nb::int_(0));
    set_attr(self, ID("pdInByteLength"), none);
    set_attr(self, ID("pdOutByteLength"), none);
    set_attr(self, ID("varPdStatus"), none);
    set_attr(self, ID("_devIdent"), none);
    set_attr(self, ID("_page1"), none);
    // Last: the store builds the device selector from the fields above.
    nb::object store = get_attr(types().IoddBaseDriver, ID("globalStat"));
    set_attr(self, ID("stat"), store.attr(ID("getDevStatistics"))(self));
}

nb::object driver_name(nb::handle cls) {
    return cls.attr(ID("getBaseDriverType"))().attr(ID("driverName"))();
}

// The connect step of every family: takes the identity of the device from its
// direct parameter page 1 and raises the communication time-out to 232
// master cycles.
void connect_read_page1(nb::handle self, nb::args args) {
    // Without arguments the page is read through the master. A caller that already has the result
    // passes it as four arguments: the decoded page, the input length, the output length and the
    // cycle time in milliseconds.
    std::vector<nb::object> page;
    if (args.size() == 0)
        page = unpack_exact(call_master(self, ID("readPage1"), port_of(self), get_attr(self, ID("iodd"))), 4);
    else
        page = unpack_exact(args, 4);
    nb::handle page1 = page[0], cycleMs = page[3];
    // Page and lengths are stored before the page is tested. After a failed read `_page1` is
    // therefore None, while vendorId and deviceId keep their earlier values.
    set_attr(self, ID("_page1"), page1);
    set_attr(self, ID("pdInByteLength"), page[1]);
    set_attr(self, ID("pdOutByteLength"), page[2]);
    if (page1.is_none()) raise(tk::types().DriverException, "No direct parameter page 1 from the device.");
    set_attr(self, ID("vendorId"), page1[ID("Vendor ID")]);
    set_attr(self, ID("deviceId"), page1[ID("Device ID")]);
    set_attr(self, ID("_isduSupport"), page1[ID("Frame Capability")][ID("IsduSupport")]);
    // The time-out and `_masterCycleTimeSec` then stay as they were, and the connect step still
    // succeeds.
    if (cycleMs.is_none()) return;  // the page defines no cycle time
    // Milliseconds become seconds. A cycle of 10 ms gives 0.01 s and so a time-out of 2.32 s.
    nb::object seconds = check(PyNumber_TrueDivide(cycleMs.ptr(), nb::float_(1000.0).ptr()));
    set_attr(self, ID("_masterCycleTimeSec"), seconds);
    // Called through the object, so a subclass can apply the time-out in its own way.
    self.attr(ID("_updateTimeout"))(check(PyNumber_Multiply(seconds.ptr(), nb::int_(232).ptr())));
}

// The identification indexes default of getDeviceInfo: the one range object
// made with the class statement.
nb::object declared_default(nb::handle cls, const char *name, size_t i) {
    // The signature attribute of a nanobind function holds one tuple per overload, with the
    // default values as its third item. This takes the first overload, and i counts within the
    // defaults, not within the parameters.
    nb::object fn = get_attr(cls, nb::str(name));
    nb::object defaults = get_attr(fn, ID("__nb_signature__"))[0][2];
    return defaults[i];
}

// The third parameter, data, is accepted for the call signature and not used. The logger comes
// from the iodd object, which must therefore be set.
nb::object get_device_info(nb::handle self, nb::handle identIndexes, nb::handle) {
    nb::object logger = get_attr(get_attr(self, ID("iodd")), ID("_logger"));
    return call_master(self, ID("getDeviceInfo"), port_of(self), identIndexes, logger);
}

nb::object get_master_info(nb::handle self) {
    nb::object master = master_of(self);
    // A device without a master answers None here instead of failing.
    if (master.is_none()) return nb::none();
    return master.attr(ID("getMasterInfo"))();
}

// ---- forwarding

// An operation that calls master.<name>(port, extra...) and returns its result.
auto port_call(const char *name) {
    // The name is interned once, when the operation is defined, and the returned function keeps
    // just the handle. An operation made for readEvent on a device at port 2 calls
    // master.readEvent(2).
    nb::handle id = intern(name);
    return [id](nb::handle self) { return call_master(self, id, port_of(self)); };
}
auto port_call_1(const char *name) {
    nb::handle id = intern(name);
    // The extra argument follows the port, so the master's method must take them in this order.
    return [id](nb::handle self, nb::handle a) { return call_master(self, id, port_of(self), a); };
}
auto port_call_2(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self, nb::handle a, nb::handle b) {
        return call_master(self, id, port_of(self), a, b);
    };
}
// The same, returning None whatever the master returns.
auto port_call_none(const char *name) {
    nb::handle id = intern(name);
    // The lambda has no return statement, which nanobind turns into None.
    return [id](nb::handle self) { call_master(self, id, port_of(self)); };
}
// master.<name>() without the port.
auto master_call(const char *name) {
    // For operations that concern the master as a whole, such as isValid or getStreamTable, where
    // a port would be one argument too many.
    nb::handle id = intern(name);
    return [id](nb::handle self) { return call_master(self, id); };
}

// Pin operations: they refuse a device that is not connected and pass the
// device's statistics; the readers answer 0 when there is no master.
auto pin_read(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self) -> nb::object {
        // The connection test comes first, so an unconnected device raises even when it has no
        // master. The 0 is reached just when connected() answers true without a master.
        require_connected(self);
        if (master_of(self).is_none()) return nb::int_(0);
        return call_master(self, id, port_of(self), stat_of(self));
    };
}
auto pin_get_written(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self) {
        require_connected(self);
        return call_master(self, id, port_of(self), stat_of(self));
    };
}
auto pin_write(const char *name) {
    nb::handle id = intern(name);
    return [id](nb::handle self, nb::handle value) {
        require_connected(self);
        // The value stands between port and statistics. The master's result is dropped, so the
        // caller gets None, but an exception still passes through.
        call_master(self, id, port_of(self), value, stat_of(self));
    };
}

void set_event_callback(nb::handle self, nb::handle callback, nb::handle iodd) {
    call_master(self, ID("setEventCallback"), port_of(self), callback, iodd);
}

void stream_start(nb::handle self, nb::handle filename, nb::handle sampleTimeMs, nb::handle timedSampling,
                  nb::handle iodd, nb::handle format, nb::handle append, nb::handle plot,
                  nb::handle callback, nb::handle matlabFieldNaming, nb::handle readNamedValues,
                  nb::handle maxPlotRows, nb::kwargs plotFigKwArgs) {
    nb::object fn = get_attr(master_of(self), ID("streamProcessDataStart"));
    // All arguments go by position, so their order must match the parameters of the master's
    // method. A new parameter has to be added at the same place on both sides.
    nb::tuple args = nb::make_tuple(port_of(self), filename, sampleTimeMs, timedSampling, iodd, format,
                                    append, plot, callback, matlabFieldNaming, readNamedValues,
                                    maxPlotRows);
    // The extra keywords are meant for the plot figure and are passed on one by one, not as a
    // dict. With none given a null pointer is passed, which the call accepts as no keywords.
    PyObject *kw = PyDict_GET_SIZE(plotFigKwArgs.ptr()) ? plotFigKwArgs.ptr() : nullptr;
    check(velkor::host::host_call([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); }));
}

// ---- CommonDrv

nb::object has_iolink(nb::handle self, nb::handle) {
    // -1 stands for not connected. It reads the stored flag, not connected(), and needs no master
    // call. The diag parameter does not change the answer.
    if (!truthy(get_attr(self, ID("_connected")))) return nb::int_(-1);
    nb::object master = master_of(self), port = port_of(self);
    nb::object mode = get_attr(master, ID("_portModes"))[port];
    // None in the table means that the mode is not known there, so the master is asked for it. The
    // answer is not written back here.
    if (mode.is_none()) mode = master.attr(ID("getPortMode"))(port);
    // The mode is judged by the master driver class, so device and master share one rule for which
    // modes count as IO-Link.
    return get_attr(types().PortmastDriver, ID("_hasIolink"))(mode);
}

// A length test of the process-data operations: the port is in IO-Link mode
// (asked through the object) and the length is 0 or less.
bool iolink_without(nb::handle self, nb::handle length) {
    // The length is read just when hasIolink() is above 0. A result of 1 with length 0 is refused;
    // a result of 0 or -1 lets the operation go on to the master whatever the length is.
    return compare(self.attr(ID("hasIolink"))(), 0, Py_GT) && compare(get_attr(self, length), 0, Py_LE);
}

void refuse(const char *message) { raise(tk::types().DriverException, message); }

nb::object read_process_data(nb::handle self) {
    require_connected(self);
    // Tested before the master is called, so a device without input data costs no process-data
    // transfer. The connection test above has to come first, because the lengths are filled in by
    // the connect step.
    if (iolink_without(self, ID("pdInByteLength"))) refuse("Process data in is not available.");
    return call_master(self, ID("readProcessData"), port_of(self), stat_of(self));
}

nb::object write_process_data(nb::handle self, nb::handle pdOut) {
    require_connected(self);
    if (iolink_without(self, ID("pdOutByteLength"))) refuse("Process data out is not available.");
    return call_master(self, ID("writeProcessData"), port_of(self), pdOut, stat_of(self));
}

nb::object transfer_process_data(nb::handle self, nb::handle pdOut) {
    require_connected(self);
    // Both directions must have data, and the port mode is not asked. A device with 2 input bytes
    // and 0 output bytes is refused here although read_process_data accepts it.
    if (compare(get_attr(self, ID("pdInByteLength")), 0, Py_LE) ||
        compare(get_attr(self, ID("pdOutByteLength")), 0, Py_LE))
        refuse("Process data in/out is not available.");
    return call_master(self, ID("transferProcessData"), port_of(self), pdOut, stat_of(self));
}

nb::object get_write_process_data(nb::handle self) {
    require_connected(self);
    // The output length decides, although the call returns data, because the data concerned is the
    // output.
    if (iolink_without(self, ID("pdOutByteLength"))) refuse("Process data out is not available.");
    return call_master(self, ID("getWriteProcessData"), port_of(self), stat_of(self));
}

void fill_portdev(nb::handle cls) {
    ClassBuilder c(cls);
    nb::object none = nb::none();
    fill_page1_codec(c);
    c.def("__init__", &portdev_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"),
          nb::arg("baseDrv") = none);
    c.def("isStreamingActive", port_call("isStreamingActive"));
    c.def("isValid", master_call("isValid"));
    // The default is read from the class while the arguments of def are evaluated, before the new
    // getDeviceInfo is put in place. Moving this look-up after the definition would read the new
    // function instead of the declared one.
    c.def("getDeviceInfo", &get_device_info,
          nb::arg("identIndexes") = declared_default(cls, "getDeviceInfo", 0), nb::arg("data") = none,
          "Device identification read through the master.");
    // The cached getters answer from fields of the device without a master call. Their value is
    // None until the field has been filled.
    c.def("getCachedDevIdent", [](nb::handle self) { return get_attr(self, ID("_devIdent")); });
    c.def("getCachedPage1", [](nb::handle self) { return get_attr(self, ID("_page1")); });
    c.def("getMasterInfo", &get_master_info);
    c.def("readDigitalInput", pin_read("readDigitalInput"));
    c.def("writeDigitalOutput", pin_write("writeDigitalOutput"), nb::arg("value"));
    c.def("getWriteDigitalOutput", pin_get_written("getWriteDigitalOutput"));
    c.def("readSioInput", pin_read("readSioInput"));
    c.def("writeSioOutput", pin_write("writeSioOutput"), nb::arg("value"));
    c.def("getWriteSioOutput", pin_get_written("getWriteSioOutput"));
    c.def("streamProcessDataGetNumErrors", master_call("streamProcessDataGetNumErrors"));
    // Keywords that match none of the named parameters are collected in plotFigKwArgs and reach
    // stream_start as its last argument.
    c.def("streamProcessDataStart", &stream_start, nb::arg("filename") = none, nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none, nb::arg("iodd") = none, nb::arg("format") = "",
          nb::arg("append") = false, nb::arg("plot") = none, nb::arg("callback") = none,
          nb::arg("matlabFieldNaming") = false, nb::arg("readNamedValues") = none,
          nb::arg("maxPlotRows") = none, nb::arg("plotFigKwArgs"));
    c.def("getStreamTable", master_call("getStreamTable"));
    c.def("streamProcessDataEstimatedTime", port_call_2("streamProcessDataEstimatedTime"),
          nb::arg("maxNumber") = 0, nb::arg("maxDurationSecs") = 0);
    c.def("streamProcessDataStop", port_call_2("streamProcessDataStop"), nb::arg("maxNumber") = 0,
          nb::arg("maxDurationSecs") = 0);
    c.def("readEvent", port_call("readEvent"));
    c.def("getStatusEventAvailable", port_call("getStatusEventAvailable"));
    c.def("getStatusPdInvalid", port_call("getStatusPdInvalid"));
    c.def("getEventCollectionSize", port_call("getEventCollectionSize"));
    c.def("setEventCollectionSize", port_call_1("setEventCollectionSize"), nb::arg("size"));
    c.def("getEventCollection", port_call("getEventCollection"));
    c.def("clearEventCollection", port_call_none("clearEventCollection"));
    c.def("getEventCallback", port_call("getEventCallback"));
    c.def("setEventCallback", &set_event_callback, nb::arg("callback") = none, nb::arg("iodd") = none);
    // Returns the value taken from page 1 by the connect step, so it is None for a device that has
    // not been through it.
    c.def("hasIsduSupport", [](nb::handle self) { return get_attr(self, ID("_isduSupport")); });
    // Takes a variable number of arguments: none to read the page, or the four values of a page
    // already read.
    c.def("_connectReadPage1", &connect_read_page1, nb::arg("args"));
    // Defined on the class, so driver_name receives the class and works without a device object.
    c.def_class("driverName", &driver_name);
}

// The process-data operations and hasIolink go to CommonDrv, not to Portdev, because
// iolink_without relies on the port modes of a real master.
void fill_common_drv(nb::handle cls) {
    ClassBuilder c(cls);
    c.def("hasIolink", &has_iolink, nb::arg("diag") = false);
    c.def("readProcessData", &read_process_data);
    c.def("writeProcessData", &write_process_data, nb::arg("pdOut"));
    c.def("transferProcessData", &transfer_process_data, nb::arg("pdOut"));
    c.def("getWriteProcessData", &get_write_process_data);
}

}  // namespace

// Adds the methods to classes that exist already, so types() must hold Portdev and CommonDrv
// before this runs.
void fill_device_driver(nb::module_ &m) {
    fill_portdev(types().Portdev);
    fill_common_drv(types().CommonDrv);
    fill_timeout_helpers(m);
}

}  // namespace velkor::framework
