// Iq2MasterDriver: construction, master information, the status byte and
// the questions answered from it, sizing, port activation hooks, the raw
// event decoder, master event names, refusals and the JSON rendering.
#include "families/iq2/engine/iq2_telegram.hpp"
#include "families/iq2/iq2_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object member(nb::handle enumeration, const char *name) { return nb::getattr(enumeration, name); }

// Prepares the driver's own fields on the Python object before the common master constructor runs,
// so they already exist if that constructor, or anything it calls, looks at them. The lists and
// dicts are created anew for each instance and are not shared between masters.
void init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect,
          nb::handle numPorts) {
    set_attr(self, ID("_commAddr"), Py_None);
    set_attr(self, ID("_timerWithIntervals"), nb::list());
    set_attr(self, ID("_lastEvent"), nb::dict());
    set_attr(self, ID("_statusEvents"), nb::dict());
    // The ISDU sequence of one master: who runs it and which one is current.
    set_attr(self, ID("_isduLock"), fw::own_lock(get_attr(fw::types().IoddBaseDriver, ID("getThreadingLock"))()));
    set_attr(self, ID("_isduSeq"), nb::int_(0));
    // No options (the USB base driver hands on what getMaster was given) are none set.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    get_attr(fw::types().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, opts, connect, numPorts);
}

// Builds the information from two parameter reads: 5 holds the serial number as UTF-8 text, 16 the
// stack version in its first two bytes. Entries with no source here stay None or "unknown". The
// dict is stored in _masterInfo and also returned, so caller and driver hold the same object, and
// render() can show it later without reading again.
nb::object get_master_info(nb::handle self, nb::handle noLock) {
    nb::object stat = stat_of(self, nb::int_(-1));
    nb::object serial = read_param(self, 5, stat, truthy(noLock)).attr(ID("decode"))("utf-8");
    nb::object stack = read_param(self, 16, stat, truthy(noLock));
    // The two bytes are printed as decimal numbers with a dot between them: bytes 1 and 12 give
    // "1.12".
    nb::object version = nb::str((std::to_string(byte_at(stack, 0)) + "." + std::to_string(byte_at(stack, 1))).c_str());
    nb::dict info;
    info["Address"] = get_attr(self, ID("address"));
    info["Vendor ID"] = nb::none();
    info["Device ID"] = nb::none();
    info["Vendor Name"] = "unknown";
    info["Product Name"] = nb::none();
    info["Product Code"] = nb::none();
    info["Firmware Version"] = nb::none();
    info["Serial Number"] = serial;
    info["Stack Version"] = version;
    set_attr(self, ID("_masterInfo"), info);
    return info;
}

// Sends command 34 with an empty payload and hands back the raw reply; _getStatusEx takes the
// status byte from its front.
nb::object status_pd_in(nb::handle self, nb::handle stat, nb::handle noLock) {
    return self.attr(ID("_iolCmd"))(nb::int_(34), nb::bytes("", 0), stat, noLock);
}

// Goes through the _getStatusPdIn attribute rather than calling the function above, so a subclass
// that fetches the bytes differently is respected. An empty reply has no byte 0 to return and
// becomes a DriverException.
nb::object status_ex(nb::handle self, nb::handle stat, nb::handle noLock) {
    nb::object data = self.attr(ID("_getStatusPdIn"))(stat, noLock);
    if (nb::len(data) == 0) raise(tk().DriverException, "IQI telegram response too short");
    return nb::int_(byte_at(data, 0));
}

// Spreads one status byte over a dict, so all the flags in it come from the same reading and agree
// with each other. Separate calls for single flags would each read the byte again.
nb::object status_record(nb::handle self, nb::handle stat, nb::handle noLock) {
    auto s = velkor::iq2::decode_status(std::uint8_t(status_byte(self, stat, truthy(noLock))));
    nb::dict d;
    d["state"] = nb::int_(s.state);
    d["pdOutInvalid"] = nb::bool_(s.pdOutInvalid);
    d["pdInInvalid"] = nb::bool_(s.pdInInvalid);
    d["event"] = nb::bool_(s.event);
    d["od"] = nb::bool_(s.od);
    d["pdOutSet"] = nb::bool_(s.pdOutSet);
    return d;
}

// A status flag of the one port: a list of one for None or a list of ports.
nb::object port_flag(nb::handle self, nb::handle port, int mask) {
    // The port has no influence on the reading, only on the shape of the answer. A status byte of
    // 0x24 with mask 0x20 leaves 0x20, so the flag is True.
    bool flag = (status_byte(self, stat_of(self, nb::int_(0)), false) & mask) != 0;
    // The list form has one element however many ports the caller listed. A tuple does not count
    // as a list here and gets the bare bool.
    if (port.is_none() || PyList_Check(port.ptr())) {
        nb::list out;
        out.append(nb::bool_(flag));
        return out;
    }
    return nb::bool_(flag);
}

// States 3 and 5 both mean OPERATE. Callers pass three bits, so 6 and 7 are the values left
// without a name; they come back as plain integers instead of raising.
nb::object mode_of_state(int state) {
    nb::handle Mode = fw::types().Mode;
    switch (state) {
    case 0: return member(Mode, "INACTIVE");
    case 1: return member(Mode, "SIO_OUTPUT");
    case 2: return member(Mode, "SIO_INPUT");
    case 3: case 5: return member(Mode, "OPERATE");
    case 4: return member(Mode, "PREOPERATE");
    default: return nb::int_(state);
    }
}

// The low three bits of the status byte are the state and the upper bits are flags, so the mask
// must come first: 0xA3 & 0x07 is 3, which gives OPERATE.
nb::object get_port_mode(nb::handle self, nb::handle port, nb::handle noLock) {
    return mode_of_state(status_byte(self, stat_of(self, port), truthy(noLock)) & 0x07);
}

// A device counts as wrong when the inspection check fails and the device is not lost. The lost
// check is asked only after a failed inspection; otherwise the falsy inspection result is returned
// as it came.
nb::object is_wrong_device(nb::handle self, nb::handle iodd) {
    nb::object wrong = iodd.attr(ID("_checkInspectionLevelWrongDev"))();
    if (!truthy(wrong)) return wrong;
    return nb::bool_(!truthy(iodd.attr(ID("_checkLostDev"))()));
}

// Fixes the port count at one and resets the per-port lists to their starting values, whatever
// options are passed. Calling it again discards what those lists held. All have one entry except
// _status, which has two.
void get_num_ports(nb::handle self, nb::handle) {
    set_attr(self, ID("numPorts"), nb::int_(1));
    nb::list activated, modes, dio, status, insp;
    activated.append(nb::bool_(false));
    modes.append(nb::none());
    dio.append(nb::none());
    status.append(nb::int_(0));
    status.append(nb::int_(0));
    insp.append(nb::none());
    set_attr(self, ID("_portsActivated"), activated);
    set_attr(self, ID("_portModes"), modes);
    set_attr(self, ID("_dioModes"), dio);
    set_attr(self, ID("_status"), status);
    set_attr(self, ID("_inspLevels"), insp);
}

// ---- activation hooks

nb::object port_status(nb::handle self, nb::handle port, nb::handle noLock) {
    // Uses the same three state bits as getPortMode but a coarser answer: states 1 and 2, which
    // getPortMode reports as SIO modes, are NOT_CONNECTED here, as are 0, 6 and 7.
    int state = status_byte(self, stat_of(self, port), truthy(noLock)) & 0x07;
    nb::handle ps = types().PortStatus;
    if (state == 3 || state == 5) return member(ps, "OPERATE");
    if (state == 4) return member(ps, "PREOPERATE");
    return member(ps, "NOT_CONNECTED");
}

// Returns (active, active, status). The status is fetched once and the flag derived from it, so
// the three values cannot contradict each other.
nb::object is_port_active(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object status = self.attr(ID("_getPortStatus"))(port, noLock);
    nb::object active = nb::bool_(truthy(status.attr(ID("active"))()));
    return nb::make_tuple(active, active, status);
}

nb::object check_and_reactivate(nb::handle self, nb::handle port, nb::handle portMode, nb::handle dsCfg,
                                nb::handle outBytes, nb::handle checkConn, nb::handle noLock) {
    // Looks at the port at most twice, with no pause between. A port that passes on the first look
    // gives 0, one that passes on the second gives 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        nb::object status = self.attr(ID("_getPortStatus"))(port, noLock);
        nb::object cycle = nb::none();
        // With checkConn the port must also report a cycle time. The test is against None, so a
        // cycle time of 0 still counts as a connection.
        if (truthy(checkConn)) cycle = self.attr(ID("_getMasterCycleTime"))(port, noLock);
        if (truthy(status.attr(ID("active"))()) && (!truthy(checkConn) || !cycle.is_none()))
            return nb::int_(attempt);
    }
    return nb::int_(0);
}

// Forwards to _activatePortsEx with the third argument fixed to "auto", looked up on the object so
// that a subclass's version is used.
nb::object activate_ports(nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
    return self.attr(ID("_activatePortsEx"))(ports, options, "auto", noLock);
}

// ---- events

nb::object parse_raw_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters) {
    // Decoding comes before any change to the counters, so a telegram too short to decode raises
    // without being counted.
    std::string data = velkor::framework::net::bytes_of(ret);
    velkor::iq2::RawEvent ev;
    if (!velkor::iq2::decode_raw_event(reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), ev))
        raise(tk().DriverException, "IQI telegram response too short");
    nb::handle common = fw::types().CommonMasterDriver;
    nb::object qualifier = nb::int_(ev.qualifier);
    // Type and mode are both taken from the one qualifier byte, while the source comes from the
    // decoder's fromMaster flag.
    nb::object type = get_attr(common, ID("_evTypeFromRaw"))(qualifier);
    nb::object mode = get_attr(common, ID("_evModeFromRaw"))(qualifier);
    nb::object source = get_attr(fw::types().EventSource, ID("fromSimple"))(nb::bool_(ev.fromMaster));
    nb::object count = nb::int_(0);
    // counters belongs to the caller and is updated in place. A port without an entry starts from
    // 0, so its first event carries count 1; the membership test keeps a missing key from raising.
    bool has = velkor::host::contains(counters, port);
    if (has) count = check(PyObject_GetItem(counters.ptr(), port.ptr()));
    count = concat(count, nb::int_(1));
    if (PyObject_SetItem(counters.ptr(), port.ptr(), count.ptr()) != 0) throw nb::python_error();
    nb::object now = host_module("time").attr(ID("time"))();
    // The event tuple is nested in an outer one that adds instance, master flag and port. Callers
    // depend on positions, so the order of both must stay. The time is wall-clock seconds from
    // time.time().
    nb::object event = nb::make_tuple(nb::int_(ev.code), type, mode, source, count, now, nb::none());
    return nb::make_tuple(event, nb::int_(ev.instance), nb::bool_(ev.fromMaster), port);
}

// Picks the "STD" table out of the master events shared by all common masters; a missing key
// surfaces as the Python lookup error.
nb::object master_event_def() {
    return check(PyObject_GetItem(get_attr(fw::types().CommonMasterDriver, ID("_masterEvents")).ptr(),
                                  nb::str("STD").ptr()));
}

bool is_master_event_code(nb::handle code) {
    return contains(master_event_def(), code);
}

nb::object master_event_name(nb::handle code, nb::handle mode) {
    return get_attr(fw::types().PortmastDriver, ID("getMasterEventNameEx"))(master_event_def(), code, mode);
}

// ---- rendering

nb::object undefined_if_none(nb::handle value) {
    return value.is_none() ? nb::object(nb::str("undefined")) : nb::borrow(value);
}

// Serves as __repr__, so it may be called at odd moments, such as from a log line. An object that
// is not valid is rendered as "invalid" before any of its other details are touched.
nb::object render(nb::handle self) {
    bool locked = truthy(get_attr(self, ID("_threadLock")).attr(ID("locked"))());
    bool connected = truthy(self.attr(ID("connected"))());
    nb::dict outer;
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["PortmastDriver"] = "invalid";
        return json_dumps(outer);
    }
    nb::object info = get_attr(self, ID("_masterInfo"));
    // Master information is fetched only when connected, not yet known, and the thread lock is
    // free, so that printing the object does not start a telegram while another exchange holds the
    // lock. The dict below reads _masterInfo afresh to pick up what this call stored.
    if (connected && !locked && !truthy(info)) self.attr(ID("getMasterInfo"))();
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object portInfo;
    if (modes.is_none()) {
        portInfo = nb::str("undefined");
    } else {
        nb::list texts;
        for (nb::handle mode : modes) {
            // Exact integers are states without a name and print as digits, for example "6". An
            // integer enumeration member is a subclass, fails the exact check and prints its name.
            if (mode.is_none()) texts.append(nb::str("None"));
            else if (PyLong_CheckExact(mode.ptr())) texts.append(to_str(mode));
            else texts.append(get_attr(mode, ID("name")));
        }
        portInfo = texts;
    }
    nb::dict value;
    value["address"] = get_attr(self, ID("address"));
    value["driverInfo"] = undefined_if_none(self.attr(ID("getDriverInfo"))());
    value["masterInfo"] = undefined_if_none(get_attr(self, ID("_masterInfo")));
    value["portInfo"] = portInfo;
    value["connected"] = nb::bool_(connected);
    outer["PortmastDriver"] = value;
    return json_dumps(outer);
}

}  // namespace

// Adds these methods to a class still being built. Default values are evaluated here, so the
// framework's DataStorageCfg must already be registered when this runs.
void fill_status(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("__init__", &init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"), nb::arg("connect"),
          nb::arg("numPorts"));
    c.def("getMasterInfo", &get_master_info, nb::arg("noLock") = f);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle port) { return port_flag(self, port, 0x20); },
          nb::arg("port") = none);
    c.def("getStatusPdInvalid", [](nb::handle self, nb::handle port) { return port_flag(self, port, 0x10); },
          nb::arg("port"));
    c.def("isWrongDevice", &is_wrong_device, nb::arg("iodd"));
    c.def("getPortMode", &get_port_mode, nb::arg("port"), nb::arg("noLock") = f);
    c.def("_readPortModes", [](nb::handle) {});
    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    c.def("_getStatusPdIn", &status_pd_in, nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_getStatusEx", &status_ex, nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_getStatus", &status_record, nb::arg("stat"), nb::arg("noLock") = f);
    // The mask result is compared with 0 so that Python receives a bool and not the number 64.
    c.def("_getStatusOd", [](nb::handle self, nb::handle stat, nb::handle noLock) {
        return (status_byte(self, stat, truthy(noLock)) & 0x40) != 0;
    }, nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_getStatusPdOutSet", [](nb::handle self, nb::handle stat, nb::handle noLock) {
        return (status_byte(self, stat, truthy(noLock)) & 0x80) != 0;
    }, nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_getPortStatus", &port_status, nb::arg("port"), nb::arg("noLock") = f);
    // This class has no cycle time to offer and answers None, which _checkAndReactivateIolinkMode
    // reads as no connection when checkConn is set.
    c.def("_getMasterCycleTime", [](nb::handle, nb::handle, nb::handle) { return nb::none(); }, nb::arg("port"),
          nb::arg("noLock") = f);
    c.def("_isPortActive", &is_port_active, nb::arg("port"), nb::arg("noLock") = f);
    c.def("_checkAndReactivateIolinkMode", &check_and_reactivate, nb::arg("port"), nb::arg("portMode"),
          nb::arg("dsCfg") = member(fw::types().DataStorageCfg, "DISABLED"), nb::arg("outBytes") = 32,
          nb::arg("checkConn") = f, nb::arg("noLock") = f);
    c.def("_activatePorts", &activate_ports, nb::arg("ports") = none, nb::arg("options") = none,
          nb::arg("noLock") = f);
    c.def_static("_parseRawEvent", &parse_raw_event, nb::arg("ret"), nb::arg("port"), nb::arg("address"),
                 nb::arg("eventCounters"));
    c.def_static("getMasterEventDef", &master_event_def);
    c.def_static("isMasterEventCode", &is_master_event_code, nb::arg("code"));
    c.def_static("getMasterEventName", &master_event_name, nb::arg("code"), nb::arg("mode") = none);
    c.def_static("multiDataCapabilities", []() { return nb::tuple(); });
    // Accepts any arguments so that every call ends in NotSupportedError rather than a complaint
    // about the signature; the empty tuple above announces no capabilities to match.
    c.def("prepareMultiData", [](nb::handle, nb::args, nb::kwargs) { raise(tk().NotSupportedError); });
    c.def("__repr__", &render);
}

}  // namespace velkor::families::iq2
