// Iq2MasterDriver: process data in and out of its one port, the SIO pin,
// events (status bit, then IQI command 40), the data-storage upload
// command, the streaming hooks (timed software reading only), the refused
// operations, and the class itself with its command set.
#include "families/iq2/iq2_internal.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;
using fw::master_core::equal;

namespace {

// The pauses add up to 200 * 0.001 = 0.2 seconds, the status exchanges not counted.
constexpr int kPdOutPolls = 200;
constexpr double kPdOutPause = 0.001;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// With noLock true the caller holds the lock (a reconnection holds
// _threadLock, the timed stream tick _commThreadLock), so the exchange takes
// none; the serial line keeps each telegram whole against the other threads.
nb::object read_process_data(nb::handle self, nb::handle, nb::handle stat, nb::handle noLock) {
    nb::object reply = self.attr(ID("_getStatusPdIn"))(stat, nb::bool_(truthy(noLock)));
    // the process data follow the status byte, which must be there
    if (nb::len(reply) == 0) raise(tk().DriverException, "IQI telegram response too short");
    return tail(reply, 1);
}

nb::object write_process_data(nb::handle self, nb::handle, nb::handle pdOut, nb::handle stat) {
    iol_cmd(self, 35, pdOut, stat, false);
    nb::object pending = self.attr(ID("_getStatusPdOutSet"));
    for (int i = 0; i < kPdOutPolls; ++i) {
        // A truthy answer means that the output data are still pending. After the last poll the
        // method goes on without an exception, so its result of 0 says that the data were sent,
        // not that they were taken over.
        if (!truthy(pending(stat))) break;
        fw::master_core::sleep_seconds(kPdOutPause);
    }
    return nb::int_(0);
}

nb::object transfer_process_data(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
    // The read comes first, so the returned input dates from before the new output is sent. These
    // are two separate exchanges, and other threads may get in between. Both go through the Python
    // attributes, so an override in a subclass takes effect here too.
    nb::object data = self.attr(ID("readProcessData"))(ports, stat);
    self.attr(ID("writeProcessData"))(ports, pdOut, stat);
    return data;
}

nb::object read_sio_input(nb::handle self, nb::handle ports, nb::handle stat) {
    // Only the first input byte is returned, as an int from 0 to 255.
    return nb::int_(byte_at(self.attr(ID("readProcessData"))(ports, stat), 0));
}

nb::object write_sio_output(nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
    // A Python bool is an int as well, so True is sent as the byte 01. Any other value goes to
    // writeProcessData unchanged.
    nb::object data = PyLong_Check(value.ptr()) ? one_byte(value) : nb::borrow(value);
    return self.attr(ID("writeProcessData"))(ports, data, stat);
}

// Does not wait: the port, stat and timeout arguments are ignored, and without an event the result
// is (None, None, False) at once. Command 40 is sent only after the status bit has announced an
// event. The port in the result is always 0.
nb::object read_event(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object zero = nb::int_(0);
    if (!truthy(self.attr(ID("getStatusEventAvailable"))(zero)))
        return nb::make_tuple(nb::none(), nb::none(), false);
    nb::object raw = iol_cmd(self, 40, nb::bytes("", 0), stat_of(self, zero), false);
    // Taken from the registered class, not from self, so an override of _parseRawEvent in a
    // subclass is not used. It needs define_master_driver to have stored the class.
    nb::object decoder = get_attr(types().Iq2MasterDriver, ID("_parseRawEvent"));
    nb::object event = self.attr(ID("_iq2processEvent"))(zero, raw, get_attr(self, ID("address")), decoder, nb::bool_(false));
    return nb::make_tuple(zero, event, false);
}

nb::object data_storage_command(nb::handle self, nb::handle port, nb::handle cmd, nb::handle) {
    if (!equal(cmd, nb::getattr(fw::types().DataStorageCmd, "UPLOAD")))
        raise(tk().NotSupportedError, "Data Storage command not supported by Iq2 masters");
    // An ordinary ISDU write of the single byte 05 to index 2, subindex 0. It takes the ISDU lock
    // like any other write, and None lets isdu_write work out the status argument.
    self.attr(ID("write"))(port, 2, 0, nb::bytes("\x05", 1), nb::none());
    return nb::none();
}

// stream_start picks these values by position, so their order must not change. Only the last one
// depends on the platform: 50 on Windows, 1 elsewhere.
nb::object streaming_spec() {
    nb::object system = host_module("platform").attr(ID("system"))();
    bool windows = equal(system, nb::str("Windows"));
    return nb::make_tuple(2147483647, 1, -1, windows ? 50 : 1);
}

nb::object stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    auto at = [&limits](Py_ssize_t i) { return fw::master_core::item(limits, i); };
    // The limits are not passed in tuple order: item 1 goes before item 0, then come items 2 and
    // 3.
    nb::object r = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, at(1), at(0), at(2), at(3), timedSampling);
    if (!truthy(fw::master_core::item(r, 2))) raise(tk().NotSupportedError, "IQ2: only SW streaming available");
    // The product is formed with Python numbers, so an int stays an int and a float stays a float.
    // Nothing is sent to the master here; the caller gets -1 and this interval.
    nb::object dt = check(PyNumber_Multiply(fw::master_core::item(r, 0).ptr(), fw::master_core::item(r, 1).ptr()));
    return nb::make_tuple(-1, dt);
}

// ---- the command set

nb::object master_of(nb::handle self) { return get_attr(self, ID("_master")); }
nb::object cmd_stat(nb::handle self) { return get_attr(self, ID("_stat")); }

void commands_init(nb::handle self, nb::handle master) {
    // The base initialiser is called through its class with self passed by hand, since a C++
    // function has no super().
    get_attr(fw::types().IpMasterCommands, ID("__init__"))(self, master);
    // Worked out once, for port -1, and reused by every command of this object.
    set_attr(self, ID("_stat"), stat_of(master, nb::int_(-1)));
}

nb::object power_control(nb::handle self, nb::handle sw) {
    // False becomes 0 and True becomes 1. The int conversion comes first so that one_byte gets a
    // number.
    nb::object value = check(PyNumber_Long(sw.ptr()));
    return iol_cmd(master_of(self), 19, one_byte(value), cmd_stat(self), false);
}

// The number here is a master parameter, not an IQI command. Parameters 38 and 39 below have
// nothing to do with commands 38 and 39 of an ISDU read. The write goes through the master's
// _writeParam, while powerControl sends a command of its own.
nb::object write_master_param(nb::handle self, int par, nb::object value) {
    return self.attr(ID("_master")).attr(ID("_writeParam"))(nb::int_(par), value, cmd_stat(self));
}

}  // namespace

void fill_process(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("readProcessData", &read_process_data, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("writeProcessData", &write_process_data, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("transferProcessData", &transfer_process_data, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("readSioInput", &read_sio_input, nb::arg("ports"), nb::arg("stat"));
    c.def("writeSioOutput", &write_sio_output, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("readEvent", &read_event, nb::arg("port") = none, nb::arg("stat") = none, nb::arg("timeout") = 0);
    c.def("dataStorageCommand", &data_storage_command, nb::arg("port"), nb::arg("cmd"), nb::arg("iodd") = none);
    // Static because the limits depend on the platform alone, so they can be asked for without a
    // master.
    c.def_static("getStreamingSpec", &streaming_spec);
    c.def("streamProcessDataStartCmd", &stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    // The argument names are listed so that each refused method keeps a signature of its own. The
    // error type passed at the end is NotSupportedError, the one raised elsewhere for unsupported
    // modes.
    fw::declare_refusing(c,
                         {
                             {"getWriteProcessData", {"ports", "stat"}},
                             {"readDigitalInput", {"ports", "stat"}},
                             {"writeDigitalOutput", {"ports", "value", "stat"}},
                             {"getWriteDigitalOutput", {"ports", "stat"}},
                             {"getWriteSioOutput", {"ports", "stat"}},
                             {"getDataStorage", {"port", {"iodd", none}}},
                             {"setDataStorage",
                              {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", {"iodd", none}}},
                             {"parseStreamProcessDataCmd", {"data", "finish"}},
                             {"streamProcessDataStopCmd", {}},
                         },
                         tk().NotSupportedError);
}

void define_master_driver(nb::module_ &m) {
    nb::handle PM = fw::types().PortmastDriver;
    ClassBuilder c(m, "Iq2MasterDriver", {fw::types().CommonMasterDriver}, "IQ2 master driver.");
    nb::object errors = get_attr(PM, ID("_isduErrors"));
    nb::dict table;
    // The order matters: where both tables hold the same code, the later update wins, so the IQ2
    // text replaces the standard one.
    table.update(errors["STD"]);
    table.update(errors["IQ2"]);
    c.attr("isduErrorsDef", table);
    // release() gives up the reference without dropping it, so the class stays alive for the rest
    // of the process. read_event looks it up here at each call.
    types().Iq2MasterDriver = c.type().release();

    // Created in the scope of the driver class, so Python code reaches it as
    // Iq2MasterDriver.Iq2MasterCommands.
    ClassBuilder cmds(c, "Iq2MasterCommands", {fw::types().IpMasterCommands}, "IQ2 master commands");
    cmds.def("__init__", &commands_init, nb::arg("master"));
    cmds.def("powerControl", &power_control, nb::arg("switch"),
             "Power supply control.\n\nArgs:\n    switch (bool): False = off (disable), True = on (enable)");
    cmds.def("setIsduCacheMode", [](nb::handle self, nb::handle mode) {
        // The value is two bytes, the mode and then a zero: mode 1 is written as 01 00.
        return write_master_param(self, 90, concat(one_byte(mode), nb::bytes("\0", 1)));
    }, nb::arg("mode"), "Set ISDU cache mode.\n\nArgs:\n    mode (int): 0 = cache disabled, 1 = cache enabled, "
                        "2 = fast ISDU processing");
    cmds.def("interferenceActivateInvalidMSeq", [](nb::handle self, nb::handle freq, nb::handle itype) {
        // One byte each, in this order: freq 2 with itype 1 is written as 02 01.
        return write_master_param(self, 22, concat(one_byte(freq), one_byte(itype)));
    }, nb::arg("freq"), nb::arg("itype") = 0,
             "Activate invalid M-sequences (iqInterface with hardware 3.0 or later and firmware 1.2.3.x).\n\n"
             "Args:\n    freq (int): interference per 3 repeated M-sequences, 0 (disabled), 1, 2 or 3\n"
             "    itype (int): 0x00 invalid CRC, 0x01 M-sequence with wrong length, 0x02 invalid message "
             "type with wrong CRC");
    // The parameter needs a value, so a single zero byte is written; reboot does the same with its
    // own parameter.
    cmds.def("factoryReset", [](nb::handle self) { return write_master_param(self, 39, nb::bytes("\0", 1)); },
             "Reset the master to its factory settings.");
    cmds.def("reboot", [](nb::handle self) { return write_master_param(self, 38, nb::bytes("\0", 1)); },
             "Reboot the master.");
    types().Iq2MasterCommands = cmds.type().release();

    // Each of these adds one group of methods to the same class. The methods look each other up by
    // name only when called, so a group may use methods of a later one.
    fill_exchange(c);
    fill_status(c);
    fill_ports(c);
    fill_isdu(c);
    fill_process(c);
}

}  // namespace velkor::families::iq2
