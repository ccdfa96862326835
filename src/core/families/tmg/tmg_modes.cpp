// Port state, port detection, the raw mode codecs and the port
// configuration of TmgMasterDriver.
#include "families/tmg/tmg_internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::equal;
using velkor::toolkin::LogOp;
using velkor::toolkin::peer_text;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Reads the bytes as an unsigned big-endian number: 01 02 gives 258. An empty view gives 0, which
// get_mode relies on for short answers.
nb::object int_from_big(std::string_view b) {
    return host_class("builtins", "int").attr("from_bytes")(to_bytes(b), "big");
}

void set_item(nb::handle seq, nb::handle i, nb::handle v) {
    if (PyObject_SetItem(seq.ptr(), i.ptr(), v.ptr()) != 0) throw nb::python_error();
}

// Mode.activated by value: OPERATE (8) or PREOPERATE (6).
bool activated(nb::handle mode) {
    if (mode.is_none()) return false;
    return truthy(mode.attr("activated")());
}

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

// ---- codecs

nb::object mode_to_raw(nb::handle modeMap, nb::handle pinMode) {
    nb::object raw = modeMap.attr("get")(pinMode);
    if (PyTuple_Check(raw.ptr())) return nb::make_tuple(item_of(raw, 0), item_of(raw, 1));
    return nb::make_tuple(raw, 0);
}

// Inverse of mode_to_raw, as a search through the map. An exact match of mode and detail wins.
// Failing that, an entry whose tuple has three items accepts a foreign detail: with A: (3, 1) and
// B: (3, 0, x), the raw pair 3,1 gives A and 3,5 gives B.
nb::object mode_from_raw(nb::handle modeMap, nb::handle pinMode, nb::handle detail, nb::handle address,
                         nb::handle port) {
    nb::object fallback = nb::none();
    for (nb::handle kv : modeMap.attr("items")()) {
        nb::object key = item_of(kv, 0), raw = item_of(kv, 1);
        if (PyTuple_Check(raw.ptr())) {
            bool same = equal(item_of(raw, 0), pinMode);
            if (same && equal(item_of(raw, 1), detail)) return key;
            // Only remembered, not returned, because a later entry may still match the detail
            // exactly. If several such entries fit, the last one stays.
            if (same && nb::len(raw) == 3) fallback = key;
        } else if (equal(raw, pinMode)) {
            return key;
        }
    }
    // Neither an exact nor a tolerant match: the port is reported as Mode.UNKNOWN with a warning,
    // so a code missing from the map does not break the reading of a configuration.
    if (fallback.is_none()) {
        velkor::toolkin::log(frontend_logger(), LogOp::warning, "%s, port %s: unknown port mode: %s,%s", address, port,
                             peer_text(pinMode), peer_text(detail));
        return get_attr(types().Mode, ID("UNKNOWN"));
    }
    velkor::toolkin::log(frontend_logger(), LogOp::warning,
                         "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s", address, port,
                         peer_text(pinMode), peer_text(detail), get_attr(fallback, ID("name")));
    return fallback;
}

// Both maps are class attributes of TmgIpBaseDriver and are looked up on each call. One serves the
// CQ side of a port, the other the DIO side, and the two directions of conversion share them.
nb::object cq_map() { return get_attr(tmg_types().TmgIpBaseDriver, ID("_modeCQmap")); }
nb::object dio_map() { return get_attr(tmg_types().TmgIpBaseDriver, ID("_modeDIOmap")); }

nb::object cq_to_raw(nb::handle pin) { return mode_to_raw(cq_map(), pin); }
nb::object dio_to_raw(nb::handle pin) { return mode_to_raw(dio_map(), pin); }
nb::object cq_from_raw(nb::handle mode, nb::handle detail, nb::handle address, nb::handle port) {
    return mode_from_raw(cq_map(), mode, detail, address, port);
}
nb::object dio_from_raw(nb::handle mode, nb::handle detail, nb::handle address, nb::handle port) {
    return mode_from_raw(dio_map(), mode, detail, address, port);
}

// ---- port state

nb::object get_mode(nb::handle self, nb::handle port, nb::handle noLock) {
    std::string t = telegram(0x0E, byte_field(port, "port"));
    Exchange e = process(self, t, stat_of(self, port), {.retPort = Py_True, .noLock = noLock});
    // The port named in the answer goes to _checkPortRet together with the one asked for, before
    // any byte is interpreted.
    self.attr(ID("_checkPortRet"))(port, e.port);
    std::string d = bytes_arg(e.payload);
    nb::object cycle = nb::str("none");
    nb::object actual;
    if (d.size() >= 2) {
        nb::object mode = self.attr(ID("_cqFromRaw"))(std::uint8_t(d[1]), 0, address_of(self), port);
        if (!mode.is_none()) {
            if (activated(mode)) {
                // An activated mode counts as "io-link" only if the answer also has the cycle-time
                // byte. With just two bytes, `actual` stays unset and becomes "unknown" below.
                if (d.size() >= 3) {
                    actual = nb::str("io-link");
                    cycle = get_attr(types().Portdev, ID("parseCycleTime"))(std::uint8_t(d[2]));
                }
            } else {
                actual = get_attr(mode, ID("name")).attr("lower")();
            }
        }
    }
    // Covers each case that left the mode open: fewer than two bytes, no mode found, or an active
    // mode without a cycle time.
    if (!actual.is_valid()) actual = nb::str("unknown");
    nb::dict r;
    bool inactive = equal(actual, nb::str("inactive"));
    std::string_view v(d);
    // An inactive port reports 0 for both IDs whatever bytes came along. The start is clamped to
    // the length because substr throws beyond the end: a 4-byte answer gives an empty view and so
    // ID 0.
    r["DeviceID"] = inactive ? nb::object(nb::int_(0)) : int_from_big(v.substr(std::min<size_t>(7, v.size())));
    r["VendorID"] = inactive ? nb::object(nb::int_(0))
                             : int_from_big(v.substr(std::min<size_t>(5, v.size()), d.size() > 5 ? 2 : 0));
    r["MasterCycleTime"] = cycle;
    r["ActualMode"] = actual;
    return r;
}

// A device that is lost is not a wrong one: True requires that the inspection found a mismatch and
// that _checkLostDev denies the loss. A falsy first result is returned unchanged, which may be
// None.
nb::object is_wrong_device(nb::handle, nb::handle iodd) {
    nb::object wrong = iodd.attr("_checkInspectionLevelWrongDev")();
    if (wrong.is_none() || !truthy(wrong)) return wrong;
    return nb::bool_(!truthy(iodd.attr("_checkLostDev")()));
}

// Returns (active, device ID, mode name) from a single getMode, so the three values describe the
// same moment.
nb::object is_port_active(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object m = self.attr(ID("getMode"))(port, noLock);
    nb::object actual = m["ActualMode"];
    return nb::make_tuple(nb::bool_(equal(actual, nb::str("io-link"))), m["DeviceID"], actual);
}

// Resets the per-port state: nothing activated, modes and inspection levels unknown. _status gets
// two entries per port, so 8 ports give 16 of them, while the other lists get 8. Earlier contents
// are lost, which is why the caller does this only when the count has changed.
void size_port_lists(nb::handle self, long count) {
    auto times = [&](nb::handle v, long n) {
        nb::list l;
        for (long i = 0; i < n; ++i) l.append(v);
        return l;
    };
    set_attr(self, ID("numPorts"), nb::int_(count));
    set_attr(self, ID("_portsActivated"), times(Py_False, count));
    set_attr(self, ID("_portModes"), times(Py_None, count));
    set_attr(self, ID("_dioModes"), times(Py_None, count));
    set_attr(self, ID("_inspLevels"), times(Py_None, count));
    set_attr(self, ID("_status"), times(nb::int_(0), 2 * count));
}

// Derives the port count from the number of process-data records, two to a port: 16 records mean 8
// ports. None or a single one gives 0 and counts as a failed detection.
void get_num_ports(nb::handle self, nb::handle options) {
    nb::object records = self.attr(ID("_readProcessData"))(nb::none(), stat_of(self, -1), 10, 0);
    long count = long(nb::len(records)) / 2;
    nb::object logger = frontend_logger();
    if (count == 0) {
        // With the option portDetectionFailure set to "exception" a failed detection raises.
        // Otherwise 16 ports are assumed with a warning, and the connect can go on.
        if (!options.is_none() && truthy(options)) {
            nb::object how = dict_get(options, nb::str("portDetectionFailure"));
            if (!how.is_none() && equal(how, nb::str("exception"))) raise(tk().MasterMalfunctionException, self);
        }
        nb::object info = get_attr(self, ID("_masterInfo"));
        nb::object text = nb::str("");
        if (!info.is_none() && truthy(info))
            text = percent_format(nb::str("%s, fw %s"),
                                  nb::make_tuple(peer_text(info["Product Name"]),
                                                 peer_text(info["Firmware Version"])));
        count = 16;
        velkor::toolkin::log(
            logger, LogOp::warning,
            "Failed to detect number of ports. Either a master firmware not supporting port number detection or "
            "master is malfunctioning. In case of a malfunction (function failure), please restart the master. "
            "Otherwise please report Master: %s. Setting ports to default number: %s.",
            text, 16);
    }
    velkor::toolkin::log(logger, LogOp::debug, "%s: %s ports detected", address_of(self), count);
    // An unchanged count leaves the lists alone, so cached modes and activation flags survive a
    // repeated detection.
    if (!equal(get_attr(self, ID("numPorts")), nb::int_(count))) size_port_lists(self, count);
}

// ---- configuration

std::string config_request(nb::handle port) { return telegram(0x10, byte_field(port, "port")); }

// Shows the two halves of the byte as major and minor version: 0x11 becomes "1.1". setPortConfig
// reverses this when it reuses the current revision.
std::string iol_rev_text(std::uint8_t b) {
    const char *hex = "0123456789ABCDEF";
    return {hex[b >> 4], '.', hex[b & 0xF]};
}

// Reads the configuration of a port and refreshes the caches for its modes and inspection level on
// the way. A full read takes three exchanges: the port, its DIO port, and getMode for the status.
// With cqModeOnly the last two are left out, and modeDIO and status are None.
nb::object get_port_config(nb::handle self, nb::handle port, nb::handle noLock, nb::handle cqModeOnly) {
    nb::object stat = stat_of(self, port);
    Exchange e = process(self, config_request(port), stat, {.retPort = Py_True, .noLock = noLock});
    self.attr(ID("_checkPortRet"))(port, e.port);
    std::string d = bytes_arg(e.payload);
    // The fixed offsets below reach up to byte 13, and the lengths are the last two bytes. Any
    // answer under 32 bytes is therefore rejected as a whole before it is indexed.
    if (d.size() < 32) raise_driver(nb::str("Port not available"));
    auto byte = [&](const std::string &s, size_t i) { return nb::int_(std::uint8_t(s.at(i))); };
    nb::object address = address_of(self);
    // Only the low four bits of byte 2 are the mode; byte 1 is the detail that tells apart entries
    // with the same mode. So 0x23 is looked up as 3.
    nb::object modeCQ = self.attr(ID("_cqFromRaw"))(std::uint8_t(d[2]) & 0x0F, byte(d, 1), address, port);
    if (!modeCQ.is_none()) set_item(get_attr(self, ID("_portModes")), port, modeCQ);
    nb::object modeDIO = nb::none();
    bool cqOnly = truthy(cqModeOnly);
    if (!cqOnly) {
        // The second pin is configured through a port number of its own, supplied by _getDioPort.
        // From its answer only the mode and detail are used, so three bytes are enough.
        nb::object dp = self.attr(ID("_getDioPort"))(port);
        Exchange e2 = process(self, config_request(dp), stat, {.retPort = Py_True, .noLock = noLock});
        self.attr(ID("_checkPortRet"))(dp, e2.port);
        std::string d2 = bytes_arg(e2.payload);
        if (d2.size() < 3) raise_driver(nb::str("Port not available"));
        modeDIO = self.attr(ID("_dioFromRaw"))(std::uint8_t(d2[2]) & 0x0F, byte(d2, 1), address, port);
        if (!modeDIO.is_none()) set_item(get_attr(self, ID("_dioModes")), port, modeDIO);
    }
    std::string_view v(d);
    // Offsets from here on are those of _setPortConfig plus one, since the answer has a byte in
    // front: inspection level at 8, vendor ID at 9 and 10, device ID at 11 to 13.
    nb::object insp = types().InspectionLevel(byte(d, 8));
    nb::object vid = nb::int_(from_big(v.substr(9, 2)));
    nb::object did = nb::int_(from_big(v.substr(11, 3)));
    self.attr(ID("_setCachedInspLevel"))(port, insp, vid, did);
    nb::object status = nb::none();
    if (!cqOnly) {
        nb::object m = self.attr(ID("getMode"))(port, noLock);
        // Status is "ok" unless an activated mode is configured and the live state contradicts it:
        // then a device ID above 0 and a known cycle time are both required. Ports in other modes
        // report "ok" without a further test.
        bool ok = true;
        if (!modeCQ.is_none() && activated(modeCQ))
            ok = compare(m["DeviceID"], nb::int_(0), Py_GT) &&
                 !equal(m["MasterCycleTime"], nb::str("none"));
        status = nb::str(ok ? "ok" : "failed");
    }
    nb::dict r;
    r["modeCQ"] = modeCQ;
    r["modeDIO"] = modeDIO;
    std::string rev = iol_rev_text(std::uint8_t(d[3]));
    r["iolRev"] = nb::str(rev.c_str());
    r["DS"] = types().DataStorageCfg(byte(d, 4));
    r["inspLevel"] = insp;
    r["vid"] = vid;
    r["did"] = did;
    // The two process-data lengths are taken from the end of the answer, not from a fixed offset.
    r["inBytes"] = byte(d, d.size() - 2);
    r["outBytes"] = byte(d, d.size() - 1);
    r["status"] = status;
    return r;
}

nb::object get_port_mode(nb::handle self, nb::handle port, nb::handle noLock) {
    // The third argument is cqModeOnly, which makes this one exchange instead of three.
    nb::object cfg = self.attr(ID("getPortConfig"))(port, noLock, true);
    return cfg["modeCQ"];
}

// Fills the cached modes of all ports and returns whether at least one is set to OPERATE. Only
// OPERATE marks a port as activated here; PREOPERATE does not, although activated() accepts it. An
// error on one port ends the loop and leaves the later ports as they were.
nb::object read_port_modes(nb::handle self) {
    bool result = false;
    long n = as_long(get_attr(self, ID("numPorts")));
    nb::object operate = get_attr(types().Mode, ID("OPERATE"));
    for (long p = 0; p < n; ++p) {
        nb::int_ port(p);
        nb::object cfg = self.attr(ID("getPortConfig"))(port);
        set_item(get_attr(self, ID("_portModes")), port, cfg["modeCQ"]);
        set_item(get_attr(self, ID("_dioModes")), port, cfg["modeDIO"]);
        bool op = equal(cfg["modeCQ"], operate);
        result = result || op;
        set_item(get_attr(self, ID("_portsActivated")), port, nb::bool_(op));
    }
    return nb::bool_(result);
}

// Writes one configuration as 31 payload bytes: detail, mode, revision and storage setting, 3
// zeros, inspection level, vendor ID in 2 bytes, device ID in 3, 16 zeros, then the input and
// output lengths. getPortConfig reads the same order one byte further on, so the two must change
// together.
void set_port_config_raw(nb::handle self, nb::handle port, nb::handle stat, nb::handle noLock, nb::handle detail,
                         nb::handle mode, nb::handle iolRevID, nb::handle dsCfg, nb::handle inspLevel, nb::handle vid,
                         nb::handle did, nb::handle inBytes, nb::handle outBytes) {
    long v = as_long(vid), d = as_long(did);
    // The casts to char below would silently cut off higher bits, so both IDs are checked first
    // and nothing is sent for a value out of range.
    if (v < 0 || v > 0xFFFF) raise(PyExc_OverflowError, "vid does not fit two bytes");
    if (d < 0 || d > 0xFFFFFF) raise(PyExc_OverflowError, "did does not fit three bytes");
    std::string p;
    p.push_back(char(byte_field(detail, "detail")));
    p.push_back(char(byte_field(mode, "mode")));
    p.push_back(char(byte_field(iolRevID, "iolRevID")));
    p.push_back(char(byte_field(dsCfg, "dsCfg")));
    p.append(3, '\0');
    p.push_back(char(byte_field(inspLevel, "inspLevel")));
    p.push_back(char(v >> 8));
    p.push_back(char(v & 0xFF));
    p.push_back(char(d >> 16));
    // The shift binds tighter than the mask: a device ID of 0x010203 is sent as 01, 02, 03.
    p.push_back(char(d >> 8 & 0xFF));
    p.push_back(char(d & 0xFF));
    p.append(16, '\0');
    p.push_back(char(byte_field(inBytes, "inBytes")));
    p.push_back(char(byte_field(outBytes, "outBytes")));
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle errStr = nb::object(nb::str("Failed to set port mode.")).release();
    Exchange e = process(self, telegram(0x0F, byte_field(port, "port"), p), stat,
                         {.errStr = errStr, .retPort = Py_True, .noLock = noLock});
    self.attr(ID("_checkPortRet"))(port, e.port);
}

// None for an argument means "keep what the port has", except for pinDIO, where it means "leave
// that pin alone". The bindings give most arguments real defaults, such as 32 bytes and NO_CHECK,
// so keeping a current value has to be requested with an explicit None.
void set_port_config(nb::handle self, nb::handle port, nb::handle pinCQArg, nb::handle pinDIO, nb::handle inArg,
                     nb::handle outArg, nb::handle dsArg, nb::handle iolArg, nb::handle inspArg, nb::handle vidArg,
                     nb::handle didArg, nb::handle lastPort, nb::handle noLock, nb::handle checkArg) {
    nb::object pinCQ = nb::borrow(pinCQArg), inBytes = nb::borrow(inArg), outBytes = nb::borrow(outArg),
               dsCfg = nb::borrow(dsArg), insp = nb::borrow(inspArg), vid = nb::borrow(vidArg),
               did = nb::borrow(didArg);
    nb::object cur;
    // The current configuration is read at most once, and only if something has to be taken from
    // it. If no argument is None, `cur` stays empty, and the code below touches it only for
    // arguments that are.
    for (nb::handle h : {pinCQArg, inArg, outArg, dsArg, iolArg, inspArg, vidArg, didArg})
        if (h.is_none()) {
            cur = self.attr(ID("getPortConfig"))(port, noLock);
            break;
        }
    nb::object iolVer;
    if (iolArg.is_none()) {
        // The text form is turned back into the raw byte: "1.1" becomes "11", read in base 16 as
        // 0x11.
        nb::object text = nb::object(cur["iolRev"]).attr("replace")(".", "");
        iolVer = host_class("builtins", "int")(text, 16);
    } else {
        iolVer = check(PyNumber_Long(iolArg.ptr()));
    }
    auto fill = [&](nb::object &v, const char *key) {
        if (v.is_none()) v = cur[key];
    };
    fill(pinCQ, "modeCQ");
    fill(inBytes, "inBytes");
    fill(outBytes, "outBytes");
    fill(dsCfg, "DS");
    fill(insp, "inspLevel");
    fill(vid, "vid");
    fill(did, "did");
    nb::object raw = self.attr(ID("_cqToRaw"))(pinCQ);
    bool isIol = activated(pinCQ);
    if (isIol) {
        // An IO-Link port with both lengths 0 gets 32 for each; if only one of them is 0, both
        // stay as given. A revision of 0 is likewise replaced by IOL_11. Both cases arise when the
        // values come from a port that was not in IO-Link mode before.
        if (equal(inBytes, nb::int_(0)) && equal(outBytes, nb::int_(0))) inBytes = outBytes = nb::int_(32);
        if (equal(iolVer, nb::int_(0))) iolVer = check(PyNumber_Long(get_attr(types().IolVersion, ID("IOL_11")).ptr()));
    }
    nb::object stat = stat_of(self, port);
    // _cqToRaw returns (mode, detail) while the telegram starts with the detail, hence item 1
    // before item 0.
    self.attr(ID("_setPortConfig"))(port, stat, noLock, item_of(raw, 1), item_of(raw, 0), iolVer,
                                    check(PyNumber_Long(dsCfg.ptr())), check(PyNumber_Long(insp.ptr())), vid, did,
                                    inBytes, outBytes);
    if (!pinDIO.is_none()) {
        nb::object dp = self.attr(ID("_getDioPort"))(port);
        nb::object rawDio = self.attr(ID("_dioToRaw"))(pinDIO);
        // The arguments left out default to 0 in the binding: for the second pin only mode and
        // detail matter.
        self.attr(ID("_setPortConfig"))(dp, stat, noLock, item_of(rawDio, 1), item_of(rawDio, 0));
    }
    // The port is asked whether it really reached IO-Link. If not, it is switched off and on again
    // once by command; the outcome is not checked here, that is left to callers such as
    // _checkAndReactivateIolinkMode.
    if (isIol) {
        nb::object m = self.attr(ID("getMode"))(port, noLock);
        if (!equal(m["ActualMode"], nb::str("io-link"))) {
            velkor::toolkin::log(frontend_logger(), LogOp::warning, "%s port %s IO-Link failed, try to revive",
                                 address_of(self), port);
            nb::handle cmd = tmg_types().PortCommand;
            self.attr(ID("_setCommand"))(port, get_attr(cmd, ID("INACTIVE")), noLock);
            self.attr(ID("_setCommand"))(port, get_attr(cmd, ID("IO_LINK")), noLock);
        }
    }
    // The caches follow only after the telegrams have gone through, so a failed write does not
    // leave them describing a configuration that was never set.
    self.attr(ID("_updatePortCfg"))(port, pinCQ, pinDIO, lastPort, noLock, checkArg);
    self.attr(ID("_setCachedInspLevel"))(port, insp, vid, did);
}

// Makes sure a port runs in IO-Link and gives it one second chance. The loop passes at most twice:
// the first failure sets the port inactive and then configures it anew, the second deactivates it.
// The result is 1 only if the port came up after that retry.
nb::object check_and_reactivate(nb::handle self, nb::handle port, nb::handle portMode, nb::handle dsCfg,
                                nb::handle outBytes, nb::handle checkConn, nb::handle noLock) {
    nb::object logger = frontend_logger();
    nb::object inactive = get_attr(types().Mode, ID("INACTIVE"));
    bool conn = truthy(checkConn);
    long result = 0;
    bool setAgain = false;
    while (true) {
        nb::object m = self.attr(ID("getMode"))(port, noLock);
        // With checkConn a known cycle time is required as well, so a port that is in IO-Link mode
        // but reports none counts as failed.
        if (equal(m["ActualMode"], nb::str("io-link")) && (!conn || !equal(m["MasterCycleTime"], nb::str("none"))))
            return nb::int_(result);
        if (!setAgain) {
            velkor::toolkin::log(logger, LogOp::warning, "%s, port %s: set port mode failed. Retrying...",
                                 address_of(self), port);
            // Going through INACTIVE first makes the port start over instead of receiving the same
            // configuration again. lastPort is False on each call here, because this is a repair
            // of a single port.
            self.attr(ID("setPortConfig"))(port, inactive, nb::arg("lastPort") = false, nb::arg("noLock") = noLock);
            self.attr(ID("setPortConfig"))(port, portMode, nb::arg("dsCfg") = dsCfg, nb::arg("outBytes") = outBytes,
                                           nb::arg("lastPort") = false, nb::arg("noLock") = noLock);
            result = 1;
            setAgain = true;
            continue;
        }
        velkor::toolkin::log(logger, LogOp::warning, "%s, port %s: port activation failed. Deactivating it.",
                             address_of(self), port);
        self.attr(ID("setPortConfig"))(port, inactive, nb::arg("lastPort") = false, nb::arg("noLock") = noLock);
        nb::object dioPorts = get_attr(self, ID("_dioPorts"));
        // Without checkConn the port is also noted in _dioPorts, once only, as one that is not
        // used for IO-Link. With checkConn the failure may just mean that no device answered, so
        // the list stays unchanged.
        if (!conn && !contains(dioPorts, port)) dioPorts.attr("append")(port);
        return nb::int_(0);
    }
}

}  // namespace

void fill_modes(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false), t = nb::bool_(true);
    c.def("getMode", &get_mode, nb::arg("port"), nb::arg("noLock") = f);
    c.def("isWrongDevice", &is_wrong_device, nb::arg("iodd"));
    c.def("_isPortActive", &is_port_active, nb::arg("port"), nb::arg("noLock") = f);
    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    c.def_static("_cqToRaw", &cq_to_raw, nb::arg("pinCQ"));
    c.def_static("_dioToRaw", &dio_to_raw, nb::arg("pinDio"));
    c.def_static("_modeToRaw", &mode_to_raw, nb::arg("modeMap"), nb::arg("pinMode"));
    c.def_static("_cqFromRaw", &cq_from_raw, nb::arg("cqMode"), nb::arg("detail"), nb::arg("address"),
                 nb::arg("port"));
    c.def_static("_dioFromRaw", &dio_from_raw, nb::arg("dioMode"), nb::arg("detail"), nb::arg("address"),
                 nb::arg("port"));
    c.def_static("_modeFromRaw", &mode_from_raw, nb::arg("modeMap"), nb::arg("pinMode"), nb::arg("detail"),
                 nb::arg("address"), nb::arg("port"));
    c.def("getPortConfig", &get_port_config, nb::arg("port"), nb::arg("noLock") = f, nb::arg("cqModeOnly") = f);
    c.def("getPortMode", &get_port_mode, nb::arg("port"), nb::arg("noLock") = f);
    c.def("_readPortModes", &read_port_modes);
    nb::handle ds = types().DataStorageCfg, iol = types().IolVersion, insp = types().InspectionLevel;
    // These defaults decide what a short call does: setPortConfig(port, mode) writes 32 bytes each
    // way, storage disabled, revision IOL_11 and no inspection, whatever the port had before. Only
    // pinCQ and pinDIO default to None.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32, nb::arg("dsCfg") = get_attr(ds, ID("DISABLED")),
          nb::arg("iolVer") = get_attr(iol, ID("IOL_11")), nb::arg("inspLevel") = get_attr(insp, ID("NO_CHECK")),
          nb::arg("vid") = 0, nb::arg("did") = 0, nb::arg("lastPort") = t, nb::arg("noLock") = f,
          nb::arg("check") = t);
    c.def("_setPortConfig", &set_port_config_raw, nb::arg("port"), nb::arg("stat"), nb::arg("noLock"),
          nb::arg("detail"), nb::arg("mode"), nb::arg("iolRevID") = 0, nb::arg("dsCfg") = 0, nb::arg("inspLevel") = 0,
          nb::arg("vid") = 0, nb::arg("did") = 0, nb::arg("inBytes") = 0, nb::arg("outBytes") = 0);
    c.def("_checkAndReactivateIolinkMode", &check_and_reactivate, nb::arg("port"), nb::arg("portMode"),
          nb::arg("dsCfg") = get_attr(ds, ID("DISABLED")), nb::arg("outBytes") = 32, nb::arg("checkConn") = f,
          nb::arg("noLock") = f);
}

}  // namespace velkor::families::tmg
