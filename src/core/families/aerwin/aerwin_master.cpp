// AerwinMasterDriver: the transport-independent Aerwin master.  The command
// codec and reply checks (static operations over the engine), the event
// decoder and lost-device state, the fixed one-port model that accepts only
// its own configuration, the refused operations, the streaming limits, the
// device identification and the JSON rendering.
#include <chrono>
#include <stdexcept>

#include "families/aerwin/aerwin_internal.hpp"
#include "families/aerwin/engine/aerwin_frames.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::aerwin {

using namespace velkor::host;
namespace fw = velkor::framework;
namespace engine = velkor::aerwin;
using fw::master_core::equal;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

// The function-local static is built on the first call and shared by every later one.
// define_master fills its AerwinMasterDriver slot, so the slot is meaningful only after the module
// has been set up.
Classes &classes() {
    static Classes c;
    return c;
}

// Accepts whatever exposes a simple contiguous buffer, such as bytes, bytearray or memoryview;
// anything else leaves with the Python error already set. The bytes are copied before the view is
// released, so the result stays valid if the caller's buffer later changes. The explicit length
// keeps embedded zero bytes.
std::string bytes_arg(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out(static_cast<const char *>(view.buf), std::size_t(view.len));
    PyBuffer_Release(&view);
    return out;
}

// Passing the size keeps zero bytes inside a frame, which a plain C string conversion would cut
// at.
nb::bytes to_bytes(const std::string &s) { return nb::bytes(s.data(), s.size()); }

// PyNumber_Index admits ints and objects with __index__ and refuses floats with a TypeError, so
// 1.5 is never silently truncated to 1.
long int_arg(nb::handle value) {
    nb::object v = check(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long r = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    // A result of -1 is ambiguous: it can be the value itself, a failure, or an overflow. Only a
    // pending Python error marks a failure; an overflow sets no error and is sorted out by its
    // sign below.
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) raise(nb::handle(PyExc_OverflowError), "int too big to convert");
    // Reached only for values below the range of long. An ordinary negative such as -5 is returned
    // unchanged, so range checks on it are left to the code that takes the value.
    if (overflow < 0) raise(nb::handle(PyExc_OverflowError), "can't convert negative int to unsigned");
    return r;
}

// Maps a C++ exception to a Python one: std::overflow_error becomes OverflowError, everything else
// IndexError. It relies on raise() throwing, since the second call would otherwise run after the
// first.
void raise_frame_error(const std::exception &e) {
    if (dynamic_cast<const std::overflow_error *>(&e)) raise(nb::handle(PyExc_OverflowError), e.what());
    raise(nb::handle(PyExc_IndexError), e.what());
}

// Looked up on every call, not cached, so a front end installed or replaced later is seen. The
// value may be None, which logger() checks for.
nb::object frontend() { return get_attr(velkor::toolkin::types().CommonDriverManager, ID("iodd")); }

nb::object logger() {
    nb::object fe = frontend();
    return fe.is_none() ? nb::none() : get_attr(fe, ID("_logger"));
}

// Wall-clock seconds since the epoch, used to stamp events. The system clock can be set back or
// forward, so differences between two values are not reliable durations.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// ---------------------------------------------------------------- codec

nb::object gen_cmd(nb::handle cmd, nb::handle data) {
    // Both arguments are converted before frame_step, so a bad argument raises its own Python
    // error and the lambda handles plain C++ values only. gen_isdu_cmd follows the same order.
    long c = int_arg(cmd);
    std::string d = bytes_arg(data);
    return to_bytes(frame_step([&] { return engine::gen_cmd(c, d); }));
}

nb::object gen_isdu_cmd(nb::handle index, nb::handle subIdx, nb::handle value) {
    long i = int_arg(index), s = int_arg(subIdx);
    std::string v = bytes_arg(value);
    return to_bytes(frame_step([&] { return engine::gen_isdu_cmd(i, s, v); }));
}

}  // namespace

// The engine hands back a text only when the reply does not fit the command; that text becomes the
// InvalidDataException message. A fitting reply yields None, so callers learn of trouble through
// the exception alone.
nb::object check_cmd_ret(nb::handle ret, nb::handle idx) {
    std::string r = bytes_arg(ret);
    long cmd = int_arg(idx);
    auto wrong = frame_step([&] { return engine::check_cmd_ret(r, cmd); });
    if (wrong) raise(tk().InvalidDataException, *wrong);
    return nb::none();
}

// Unlike check_cmd_ret this returns the payload: a failed result raises DriverException with the
// engine's text, otherwise the extracted data comes back as bytes.
nb::object process_cmd_ret(nb::handle ret, nb::handle idx) {
    std::string r = bytes_arg(ret);
    long cmd = int_arg(idx);
    auto result = frame_step([&] { return engine::process_cmd_ret(r, cmd); });
    if (result.failed) raise(tk().DriverException, result.text);
    return to_bytes(result.data);
}

// The iodd object goes into the exception unchanged, next to the code, so a handler has both at
// hand.
void raise_iolink(long code, nb::handle iodd) { raise(tk().IOLinkException, code, iodd); }

nb::object process_isdu_ret(nb::handle data, nb::handle index, nb::handle subIdx, nb::handle iodd) {
    std::string r = bytes_arg(data);
    long i = int_arg(index), s = int_arg(subIdx);
    auto result = frame_step([&] { return engine::process_isdu_ret(r, i, s); });
    // The raising cases have no break because raise() and raise_iolink() leave by exception. If
    // either could return, control would fall into the next case and report the wrong kind of
    // error.
    switch (result.kind) {
    case engine::IsduResult::Invalid:
        raise(tk().InvalidDataException, result.text);
    case engine::IsduResult::IoLink:
        raise_iolink(result.code, iodd);
    case engine::IsduResult::Request:
        raise(tk().RequestException, result.text, result.code);
    default:
        return to_bytes(result.data);
    }
}

// ---------------------------------------------------------------- events

nb::object parse_raw_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters) {
    std::string frame = bytes_arg(ret);
    auto e = frame_step([&] { return engine::parse_event(frame); });
    nb::handle cmd = fw::types().CommonMasterDriver;
    nb::object code, type, mode, flag;
    // A short frame carries only code bytes, read as an unsigned little-endian number: 34 12 (hex)
    // gives 0x1234, or 4660. Type, mode and flag are therefore fixed here, while a long frame
    // supplies raw values that the common driver's helpers translate.
    if (e.shortForm) {
        code = check(_PyLong_FromByteArray(reinterpret_cast<const unsigned char *>(e.codeBytes.data()),
                                           e.codeBytes.size(), 1, 0));
        type = get_attr(fw::types().EventType, ID("NOTIFICATION"));
        mode = get_attr(fw::types().EventMode, ID("SINGLE_SHOT"));
        flag = nb::bool_(true);
    } else {
        mode = cmd.attr(ID("_evModeFromRaw"))(e.modeRaw);
        type = cmd.attr(ID("_evTypeFromRaw"))(e.typeRaw);
        flag = nb::int_(e.masterFlag);
        code = nb::int_(e.code);
    }
    // The counter lives in the caller's mapping and is changed in place: the first event of a port
    // gets count 1, the next 2. A frame that fails to parse has already raised, so it does not use
    // up a number.
    bool has = velkor::host::contains(counters, port);
    if (!has) counters[port] = 0;
    nb::object count = concat(check(PyObject_GetItem(counters.ptr(), port.ptr())), nb::int_(1));
    counters[port] = count;
    nb::object source = get_attr(fw::types().EventSource, ID("fromSimple"))(flag);
    nb::object event = nb::make_tuple(code, type, mode, source, count, now(), nb::none());
    return nb::make_tuple(event, e.shortForm ? 0 : e.instance, flag, 0);
}

// Code 5 marks the port's device as lost, 153 and 154 clear the mark, and other codes leave it as
// it was. Every call first makes sure the port has an entry: for a new port, code 7 stores False,
// code 5 then True, another 7 keeps True, and 153 returns it to False.
void master_events_state(nb::handle code, nb::handle port, nb::handle lostDevice) {
    bool has = velkor::host::contains(lostDevice, port);
    if (!has) lostDevice[port] = false;
    if (equal(code, nb::int_(5)))
        lostDevice[port] = true;
    else if (equal(code, nb::int_(154)) || equal(code, nb::int_(153)))
        lostDevice[port] = false;
}

namespace {

// Fetched from the common driver on each call, so changes to its table show at once. A missing
// "aerwin" entry surfaces as the lookup's Python error.
nb::object event_table() {
    return check(PyObject_GetItem(get_attr(fw::types().CommonMasterDriver, ID("_masterEvents")).ptr(),
                                  nb::str("aerwin").ptr()));
}

// ---------------------------------------------------------------- port model

nb::object mode_member(const char *name) { return get_attr(fw::types().Mode, nb::str(name)); }

void master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect,
                 nb::handle numPorts) {
    // These attributes must exist before the base __init__ runs, as code called from there may
    // already use them. Set afterwards, they would wipe whatever the base had stored under the
    // same names.
    set_attr(self, ID("_commAddr"), Py_None);
    set_attr(self, ID("_timerWithIntervals"), nb::list());
    set_attr(self, ID("_lastEvent"), nb::dict());
    set_attr(self, ID("_statusEvents"), nb::dict());
    get_attr(fw::types().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, numPorts);
    // Applies when numPorts is None or 0. The call goes through the instance, so a subclass can
    // override it. With a non-zero numPorts this constructor does not set up the per-port lists
    // itself.
    if (!truthy(numPorts)) self.attr(ID("_getNumPorts"))();
}

// Sets the port count to 1 without asking the device and gives each per-port list a single entry;
// the options argument is ignored. The lists are new on every call, so earlier per-port state is
// replaced.
void get_num_ports(nb::handle self, nb::handle) {
    set_attr(self, ID("numPorts"), nb::int_(1));
    nb::list activated, modes, dio, insp;
    activated.append(true);
    modes.append(mode_member("OPERATE"));
    dio.append(get_attr(fw::types().DioMode, ID("DISABLED")));
    insp.append(get_attr(fw::types().InspectionLevel, ID("NO_CHECK")));
    set_attr(self, ID("_portsActivated"), activated);
    set_attr(self, ID("_portModes"), modes);
    set_attr(self, ID("_dioModes"), dio);
    nb::list status;
    status.append(0);
    // Python list repetition: [0] times 2 gives [0, 0], one entry more than the other lists have.
    set_attr(self, ID("_status"), check(PyNumber_Multiply(status.ptr(), nb::int_(2).ptr())));
    set_attr(self, ID("_inspLevels"), insp);
}

// Only the mode is asked for, through self so that an override counts; the rest is constant and
// needs no exchange with the master. iolRev is the text "1.1" here, whereas set_port_config
// compares its iolVer with the IolVersion member.
nb::object get_port_config(nb::handle self, nb::handle port, nb::handle) {
    nb::dict cfg;
    cfg["modeCQ"] = self.attr(ID("getPortMode"))(port);
    cfg["modeDIO"] = get_attr(fw::types().DioMode, ID("DISABLED"));
    cfg["iolRev"] = "1.1";
    cfg["DS"] = get_attr(fw::types().DataStorageCfg, ID("DISABLED"));
    cfg["inspLevel"] = get_attr(fw::types().InspectionLevel, ID("NO_CHECK"));
    cfg["vid"] = 0;
    cfg["did"] = 0;
    cfg["inBytes"] = nb::none();
    cfg["outBytes"] = nb::none();
    cfg["status"] = "ok";
    return cfg;
}

// Validates and changes nothing. inBytes, outBytes, port, lastPort, noLock and check have no
// influence on the result. The parameter check also hides the helper check() inside this body.
nb::object set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                           nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel,
                           nb::handle vid, nb::handle did, nb::handle lastPort, nb::handle noLock, nb::handle check) {
    const std::pair<nb::handle, nb::object> pairs[] = {
        {pinCQ, mode_member("OPERATE")},
        {pinDIO, get_attr(fw::types().DioMode, ID("DISABLED"))},
        {dsCfg, get_attr(fw::types().DataStorageCfg, ID("DISABLED"))},
        {iolVer, get_attr(fw::types().IolVersion, ID("IOL_11"))},
        {inspLevel, get_attr(fw::types().InspectionLevel, ID("NO_CHECK"))},
        {vid, nb::int_(0)},
        {did, nb::int_(0)},
    };
    for (auto &[given, accepted] : pairs) {
        // None means "not given" and is skipped. Anything else is compared by Python inequality,
        // not identity: vid=0 passes, while vid=310 raises NotSupportedError.
        if (given.is_none()) continue;
        bool differs = velkor::host::compare(given, accepted, Py_NE);
        if (differs) raise(tk().NotSupportedError);
    }
    return nb::none();
}

// The first three values are fixed; the last is 50 on Windows and 10 on other systems, decided on
// each call.
nb::object streaming_spec(nb::handle) {
    nb::object system = host_module("platform").attr(ID("system"))();
    return nb::make_tuple(1, 250, 1000, equal(system, nb::str("Windows")) ? 50 : 10);
}

// Reads the mapping that master_events_state maintains. A port without any event so far has no
// entry and counts as not lost; the lookup adds none.
nb::object lost_device_info(nb::handle self, nb::handle port) {
    nb::object lost = get_attr(self, ID("_lostDevice"));
    nb::object v = lost.attr(ID("get"))(port, false);
    return v;
}

nb::object undef(nb::handle v) { return get_attr(fw::types().Toolkin, ID("undefIfNone"))(v); }

nb::object master_repr(nb::handle self) {
    bool locked = truthy(get_attr(self, ID("_threadLock")).attr(ID("locked"))());
    bool connected = truthy(self.attr(ID("connected"))());
    nb::dict body;
    if (!truthy(self.attr(ID("isValid"))())) {
        body["PortmastDriver"] = "invalid";
        return json_dumps(body);
    }
    // The master info is fetched only if it is not cached, the master is connected and _threadLock
    // is free. While the lock is held, the rendering shows what is cached instead of starting a
    // request.
    if (connected && !locked && !truthy(get_attr(self, ID("_masterInfo")))) self.attr(ID("getMasterInfo"))();
    nb::dict inner;
    inner["address"] = get_attr(self, ID("address"));
    inner["driverInfo"] = undef(self.attr(ID("getDriverInfo"))());
    inner["masterInfo"] = undef(get_attr(self, ID("_masterInfo")));
    inner["portInfo"] = "OPERATE";
    inner["connected"] = nb::bool_(connected);
    body["PortmastDriver"] = inner;
    return json_dumps(body);
}

// ---------------------------------------------------------------- identification

nb::object get_device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle loggerArg) {
    nb::object portList = self.attr(ID("_parsePorts"))(ports);
    nb::object front = frontend();
    // None and falsy loggers both fall back to the front end's logger.
    nb::object lg = (loggerArg.is_none() || !truthy(loggerArg)) ? get_attr(front, ID("_logger")) : nb::borrow(loggerArg);
    nb::object indexes = nb::borrow(identIndexes);
    // A single index such as 16 is wrapped in a list, so the loop below handles both forms.
    if (!is_iterable(indexes)) {
        nb::list one;
        one.append(indexes);
        indexes = one;
    }
    nb::list result;
    for (nb::handle port : portList) {
        // A fresh dict per port. An inactive port keeps it empty and is still appended, so results
        // stay in step with portList.
        nb::dict devInfo;
        nb::object mode = self.attr(ID("getPortMode"))(port);
        if (truthy(get_attr(mode, ID("activated")))) {
            bool anyData = false;
            for (nb::handle index : indexes) {
                nb::object var = front.attr(ID("_getIndexVar"))(index);
                // An index without a variable in the front end is skipped and gets no entry at
                // all, in contrast to a failed read, which may leave None.
                if (var.is_none() || !truthy(var)) continue;
                nb::object name = get_attr(fw::types().PortmastDriver, ID("getIdentName"))(index, var);
                nb::object value;
                try {
                    log(lg, LogOp::rw, "reading index %s", index);
                    nb::object ret = self.attr(ID("read"))(port, index, 0, self.attr(ID("_getStat"))(port), front);
                    // Set before decoding, so bytes that arrive but are not valid UTF-8 still
                    // count as data. Once true it stays true for the port.
                    if (!anyData) anyData = truthy(ret);
                    // Removes every zero byte, not just trailing padding: the bytes A B 0 C 0
                    // become "ABC".
                    nb::object cleaned = ret.attr(ID("replace"))(nb::bytes("\0", 1), nb::bytes("", 0));
                    value = cleaned.attr(ID("decode"))("utf-8");
                } catch (nb::python_error &e) {
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass
                    // through and stop the whole scan.
                    if (!e.matches(PyExc_Exception)) throw;
                    nb::object err = nb::borrow(e.value());
                    // Indexes 16 and 18 are treated as essential: their failure is logged whatever
                    // the error. For other indexes an IOLinkException with code 0x8011 is passed
                    // over without a debug line.
                    bool key = equal(index, nb::int_(16)) || equal(index, nb::int_(18));
                    bool quiet = !key && is_instance(err, tk().IOLinkException) &&
                                 equal(get_attr(err, ID("code")), nb::int_(0x8011));
                    if (!quiet)
                        log(get_attr(front, ID("_logger")), LogOp::debug, "%s, port %s: read device info index %s: %s",
                            get_attr(self, ID("address")), port, index, velkor::toolkin::peer_text(err));
                    // Ends this port only. If 16 was read as "AB" and 18 fails, the dict holds
                    // just the entry for 16; if 16 fails first, it stays empty. Failures of other
                    // indexes store None and the loop goes on.
                    if (key) break;
                    value = nb::none();
                }
                devInfo[name] = value;
            }
            // When no read returned a byte, entries holding only None or empty text are discarded,
            // so an empty dict means nothing was learned about the port.
            if (!anyData) devInfo = nb::dict();
        }
        result.append(devInfo);
    }
    // The shape follows the argument: ports=1 gives the dict itself, ports=[1] a list with one
    // dict. Only a real list keeps the list form, so a one-element tuple is unwrapped too.
    if (nb::len(result) == 1 && !PyList_Check(ports.ptr())) return result[0];
    return result;
}

}  // namespace

void define_master(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "AerwinMasterDriver", {fw::types().CommonMasterDriver}, "aer-win master communication driver.");
    // release() gives up ownership without dropping the reference, so the class object stays alive
    // for the handle kept in classes().
    classes().AerwinMasterDriver = c.type().release();
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"), nb::arg("connect"),
          nb::arg("numPorts"));

    // the isdu error texts: the standard ones and the IQ2 ones over them, a map of its own
    nb::object tables = get_attr(fw::types().PortmastDriver, ID("_isduErrors"));
    nb::dict errors;
    errors.update(tables["STD"]);
    errors.update(tables["IQ2"]);
    c.attr("isduErrorsDef", errors);

    c.def_static("_genCmd", &gen_cmd, nb::arg("cmd"), nb::arg("data") = nb::bytes("", 0));
    c.def_static("_genIsduCmd", &gen_isdu_cmd, nb::arg("index"), nb::arg("subIdx"), nb::arg("value") = nb::bytes("", 0));
    c.def_static("_checkCmdRet", &check_cmd_ret, nb::arg("ret"), nb::arg("idx"));
    c.def_static("_processCmdRet", &process_cmd_ret, nb::arg("ret"), nb::arg("idx"));
    c.def_static("_processIsduRet", &process_isdu_ret, nb::arg("data"), nb::arg("index"), nb::arg("subIdx"),
                 nb::arg("iodd"));

    c.def_static("_parseAerwinRawEvent", &parse_raw_event, nb::arg("ret"), nb::arg("port"), nb::arg("address"),
                 nb::arg("eventCounters"));
    // The static form works on the lostDevice mapping the caller passes; the instance form below
    // uses the driver's own _lostDevice. Both act on code and port only and share
    // master_events_state.
    c.def_static("_processMasterAerwinEventsState",
                 [](nb::handle mode, nb::handle code, nb::handle instance, nb::handle address, nb::handle port,
                    nb::handle wrongDevice, nb::handle lostDevice) { master_events_state(code, port, lostDevice); },
                 nb::arg("mode"), nb::arg("code"), nb::arg("instance"), nb::arg("address"), nb::arg("port"),
                 nb::arg("wrongDevice"), nb::arg("lostDevice"));
    c.def("_processMasterEventsState",
          [](nb::handle self, nb::handle mode, nb::handle code, nb::handle instance, nb::handle address,
             nb::handle port) { master_events_state(code, port, get_attr(self, ID("_lostDevice"))); },
          nb::arg("mode"), nb::arg("code"), nb::arg("instance"), nb::arg("address"), nb::arg("port"));
    c.def_static("getMasterEventDef", [] { return event_table(); });
    c.def_static("isMasterEventCode", [](nb::handle code) {
        bool r = velkor::host::contains(event_table(), code);
        return r != 0;
    }, nb::arg("code"));
    c.def_static("getMasterEventName", [](nb::handle code, nb::handle mode) {
        return get_attr(fw::types().PortmastDriver, ID("getMasterEventNameEx"))(event_table(), code, mode);
    }, nb::arg("code"), nb::arg("mode") = none);
    c.def_static("multiDataCapabilities", [] { return nb::tuple(); });
    // None and empty data both give None, so callers need a single test. Otherwise the same object
    // is returned, not a copy; finish has no effect.
    c.def("parseStreamProcessDataCmd", [](nb::handle self, nb::handle data, nb::handle finish) -> nb::object {
        if (!data.is_none() && nb::len(data) > 0) return nb::borrow(data);
        return nb::none();
    }, nb::arg("data"), nb::arg("finish"));
    // The default index collection is evaluated once, when the class is defined, and is then
    // shared by all calls that omit identIndexes.
    c.def("getDeviceInfo", &get_device_info, nb::arg("ports") = none, nb::arg("identIndexes") = fw::ident_indexes(),
          nb::arg("logger") = none);

    // Gives OPERATE for whatever port is passed, without a range check. get_port_config and
    // get_device_info call it through self, so an override changes both.
    c.def("getPortMode", [](nb::handle, nb::handle, nb::handle) { return mode_member("OPERATE"); }, nb::arg("port"),
          nb::arg("noLock") = false);
    c.def("getPortConfig", &get_port_config, nb::arg("port"), nb::arg("noLock") = false);
    // The defaults are None or exactly the accepted values, so a call with just the port passes. A
    // change to the accepted set in set_port_config has to be matched here.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32,
          nb::arg("dsCfg") = get_attr(fw::types().DataStorageCfg, ID("DISABLED")),
          nb::arg("iolVer") = get_attr(fw::types().IolVersion, ID("IOL_11")),
          nb::arg("inspLevel") = get_attr(fw::types().InspectionLevel, ID("NO_CHECK")), nb::arg("vid") = 0,
          nb::arg("did") = 0, nb::arg("lastPort") = true, nb::arg("noLock") = false, nb::arg("check") = true);
    c.def("getStreamingSpec", &streaming_spec);
    c.def("_getWrongDeviceInfo", [](nb::handle, nb::handle) { return false; }, nb::arg("port"));
    c.def("getLostDeviceInfo", &lost_device_info, nb::arg("port"));
    c.def("_readPortModes", [](nb::handle) {});
    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    // Ignores its arguments and returns a new [0] each time, so a caller may modify the list
    // without affecting later calls.
    c.def("_activatePorts", [](nb::handle, nb::handle, nb::handle, nb::handle) {
        nb::list r;
        r.append(0);
        return r;
    }, nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = false);
    c.def("_checkAndReactivateIolinkMode",
          [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return 0; },
          nb::arg("port"), nb::arg("portMode"), nb::arg("dsCfg") = get_attr(fw::types().DataStorageCfg, ID("DISABLED")),
          nb::arg("outBytes") = 32, nb::arg("checkConn") = false, nb::arg("noLock") = false);
    c.def("__repr__", &master_repr);

    using fw::Op;
    using fw::Param;
    nb::object n = nb::none();
    // A bare name is a required parameter, a pair carries its default; n stands for None.
    fw::declare_refusing(c, {
        {"getStatusEventAvailable", {{"port", n}}},
        {"getStatusPdInvalid", {"port"}},
        {"isWrongDevice", {"iodd"}},
        {"readMultiData", {"coll", "globalColl"}},
    }, tk().NotSupportedError);
    // Kept apart from the other tables because it refuses with a different exception,
    // NotImplementedYet, which callers can tell from NotSupportedError.
    fw::declare_refusing(c, {{"readEvent", {{"port", n}, {"stat", n}, {"timeout", 0}}}}, tk().NotImplementedYet);
    fw::declare_refusing(c, {
        {"getWriteProcessData", {"ports", "stat"}},
        {"readDigitalInput", {"ports", "stat"}},
        {"writeDigitalOutput", {"ports", "value", "stat"}},
        {"getWriteDigitalOutput", {"ports", "stat"}},
        {"readSioInput", {"ports", "stat"}},
        {"writeSioOutput", {"ports", "value", "stat"}},
        {"getWriteSioOutput", {"ports", "stat"}},
        {"getDataStorage", {"port", {"iodd", n}}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", {"iodd", n}}},
        {"dataStorageCommand", {"port", "cmd", {"iodd", n}}},
    }, tk().NotSupportedError);
    // Takes further positional arguments through nb::args, so it is bound directly with a lambda
    // that raises whatever it is given.
    c.def("prepareMultiData", [](nb::handle, nb::handle, nb::handle, nb::args) { raise(tk().NotSupportedError); },
          nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
}

}  // namespace velkor::families::aerwin
