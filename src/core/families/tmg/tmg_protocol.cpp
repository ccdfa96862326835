// TmgMasterDriver: constructor, transport hooks, the port command, the
// answered-port check, the pin-2 pseudo-port, ISDU access and the device
// identification.
#include "families/tmg/tmg_internal.hpp"
#include "framework/driver/declarations.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::Kind;
using velkor::framework::types;
using velkor::framework::master_core::equal;
using velkor::toolkin::LogOp;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Options of None become a fresh dict, so the base constructor receives a dict in that case and
// the caller's own object otherwise. The retry count is stored before the base constructor runs
// and the byte-length flag after it, so the flag overrides whatever that constructor may have set.
void init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle optionsArg, nb::handle connect,
          nb::handle numPorts) {
    nb::object options = optionsArg.is_none() ? nb::object(nb::dict()) : nb::borrow(optionsArg);
    nb::object retries = dict_get(options, nb::str("connectRetries"));
    // Without a connectRetries option the count is 5. Values below 1 are raised to 1, so 0 and -3
    // both end up as a single try.
    long n = retries.is_none() ? 5 : as_long(retries);
    set_attr(self, ID("_retries"), nb::int_(n < 1 ? 1 : n));
    get_attr(types().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, numPorts);
    set_attr(self, ID("_pdByteLenSupport"), Py_True);
}

// Sends frame 0x01 with a two-byte payload, a zero followed by the command, and reports the first
// byte of the answer, or None when there is none. Errors are not raised for a different answer
// code because raiseErr is False, so callers must test for None.
nb::object set_command(nb::handle self, nb::handle port, nb::handle cmd, nb::handle noLock) {
    std::string payload{char(0), char(byte_field(cmd, "command"))};
    std::string t = telegram(0x01, byte_field(port, "port"), payload);
    Exchange e = process(self, t, stat_of(self, port), {.raiseErr = Py_False, .noLock = noLock});
    // Another answer code yields no data: there is no first byte to report.
    if (e.payload.is_none() || nb::len(e.payload) == 0) return nb::none();
    return item_of(e.payload, 0);
}

// Compares with Python equality and leaves self unused. read and write reach it through the Python
// attribute, so a subclass can replace the check.
void check_port_ret(nb::handle, nb::handle port, nb::handle rport) {
    if (!equal(port, rport)) raise_driver(nb::str("Invalid port data. Please send report!"));
}

// Pseudo-ports are numbered directly after the real ones: with numPorts 4, port 1 becomes 5.
// _processDioEvent undoes this by subtraction, so the two must keep the same offset.
nb::object dio_port(nb::handle self, nb::handle port) {
    return check(PyNumber_Add(port.ptr(), get_attr(self, ID("numPorts")).ptr()));
}

// index (2 bytes little-endian) and subindex.
std::string index_field(nb::handle index, nb::handle subIdx) {
    // The range is tested before the split, since the shifts below would otherwise drop the upper
    // bits silently. Index 300 (0x012C) with subindex 0 gives the bytes 2C 01 00.
    long i = as_long(index);
    if (i < 0 || i > 0xFFFF) raise(PyExc_OverflowError, "index does not fit two bytes");
    return {char(i & 0xFF), char(i >> 8), char(byte_field(subIdx, "subindex"))};
}

// Sends frame 0x02 with index and subindex, expects confirmation code 9, checks the answering port
// and then strips the length byte from the payload. Failures surface as exceptions; an empty
// result means the device answered with length 0.
nb::object read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle statArg,
                nb::handle iodd, nb::handle noLock) {
    // A status of None or 0 counts as not given and is replaced by the one stat_of returns for the
    // port.
    nb::object stat = (statArg.is_none() || !truthy(statArg)) ? stat_of(self, port) : nb::borrow(statArg);
    std::string t = telegram(0x02, byte_field(port, "port"), index_field(index, subIdx));
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle nine = nb::object(nb::int_(9)).release();
    Exchange e = process(self, t, stat, {.confCode = nine, .iodd = iodd, .retPort = Py_True, .noLock = noLock});
    // The port is checked before the payload is looked at, so data that belongs to another port is
    // not returned as this port's value.
    self.attr(ID("_checkPortRet"))(port, e.port);
    std::string d = bytes_arg(e.payload);
    // The data length byte must be there and match the bytes behind it.
    if (d.empty() || std::size_t(std::uint8_t(d[0])) != d.size() - 1)
        raise_driver(nb::str("Invalid data length"));
    // The payload 03 41 42 43 returns 41 42 43, and a lone 00 returns empty bytes.
    return to_bytes(std::string_view(d).substr(1));
}

// Sends frame 0x03 and expects confirmation code 8. The payload is index low byte, index high
// byte, subindex, data length and then the data. The answer is used for the port check alone, so
// success is the constant 0 and a failure is an exception.
nb::object write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                 nb::handle statArg, nb::handle iodd) {
    nb::object stat = (statArg.is_none() || !truthy(statArg)) ? stat_of(self, port) : nb::borrow(statArg);
    std::string d = bytes_arg(data);
    // The length travels in one byte, so 255 bytes still fit (sent as FF) and 256 would wrap to 0.
    if (d.size() > 255) raise_driver(nb::str("Parameter length exceeded"));
    std::string payload = index_field(index, subIdx);
    payload.push_back(char(d.size()));
    payload += d;
    std::string t = telegram(0x03, byte_field(port, "port"), payload);
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle eight = nb::object(nb::int_(8)).release();
    Exchange e = process(self, t, stat, {.confCode = eight, .iodd = iodd, .retPort = Py_True});
    self.attr(ID("_checkPortRet"))(port, e.port);
    return nb::int_(0);
}

// The identification text of one index, or None; failures are logged.
nb::object ident_text(nb::handle self, nb::handle port, nb::handle index, nb::handle iodd, nb::handle logger,
                      bool &gotData) {
    try {
        velkor::toolkin::log(logger, LogOp::rw, "reading index %s", index);
        // Goes through the Python attribute, so an overridden read is honoured. Subindex 0 is
        // requested.
        nb::object r = self.attr(ID("read"))(port, index, 0, stat_of(self, port), iodd);
        // Set before the decoding below, so a non-empty answer that is not valid UTF-8 still
        // counts as data although its text becomes None.
        if (PyBytes_Check(r.ptr()) && PyBytes_GET_SIZE(r.ptr()) > 0) gotData = true;
        // Zero bytes are removed wherever they stand, not just at the end: "AB", zero, "C" becomes
        // "ABC".
        nb::object stripped = r.attr("replace")(nb::bytes("\0", 1), nb::bytes("", 0));
        return stripped.attr("decode")("utf-8", "strict");
    } catch (nb::python_error &e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, pass through, so a user can
        // still interrupt a long scan.
        if (!e.matches(PyExc_Exception)) throw;
        velkor::toolkin::log(frontend_logger(), LogOp::debug, "%s, port %s: read device info index %s: %s",
                             get_attr(self, ID("address")), port, index, velkor::toolkin::peer_text(e.value()));
        return nb::none();
    }
}

// Builds one dict per parsed port, mapping the identification name of an index to its text. A port
// whose mode shows no device is not read at all, which saves requests that could not be answered.
nb::object get_device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle loggerArg) {
    nb::object portList = self.attr(ID("_parsePorts"))(ports);
    nb::object iodd = get_attr(tk().CommonDriverManager, ID("iodd"));
    nb::object logger = (loggerArg.is_none() || !truthy(loggerArg)) ? get_attr(iodd, ID("_logger"))
                                                                      : nb::borrow(loggerArg);
    nb::object indexes = nb::borrow(identIndexes);
    // hasattr(indexes, "__iter__"), whose lookup errors other than
    // AttributeError (an interrupt among them) are raised, not taken for "no".
    if (!get_attr_opt(indexes, ID("__iter__")).is_valid()) indexes = nb::make_tuple(identIndexes);
    nb::list result;
    for (nb::handle port : portList) {
        nb::dict info;
        nb::object mode = self.attr(ID("getMode"))(port);
        nb::object did = mode["DeviceID"];
        // Both conditions must hold: a device ID above 0 and a cycle time other than "none".
        bool present = compare(did, nb::int_(0), Py_GT) &&
                       !equal(mode["MasterCycleTime"], nb::str("none"));
        if (present) {
            bool gotData = false;
            for (nb::handle index : indexes) {
                nb::object var = iodd.attr(ID("_getIndexVar"))(index);
                // An index the IODD lookup does not know is skipped without a read and leaves no
                // key in the dict.
                if (var.is_none() || !truthy(var)) continue;
                nb::object key = self.attr(ID("getIdentName"))(index, var);
                // Two indexes with the same name share a key, and the later one wins.
                info[key] = ident_text(self, port, index, iodd, logger, gotData);
            }
            // When no read returned a byte, the dict of None or empty texts is replaced by an
            // empty one, so callers can tell "nothing read" by its being empty.
            if (!gotData) info = nb::dict();
        }
        // Ports without a device also append their empty dict, which keeps the list aligned with
        // the parsed ports.
        result.append(info);
    }
    // A single result is unwrapped unless the caller passed a list: port 2 gives a dict, [2] gives
    // a list holding one dict.
    if (nb::len(result) == 1 && !is_list(ports)) return result[0];
    return result;
}

}  // namespace

void fill_protocol(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("__init__", &init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"), nb::arg("connect"),
          nb::arg("numPorts"));
    velkor::framework::declare(c, {
        {"_processTMG",
         {"data", "stat", {"confCode", none}, {"wait", 0.001}, {"raiseErr", true}, {"errStr", none},
          {"iodd", none}, {"retPort", none}, {"noLock", false}},
         Kind::Method, "Send, receive and process telegram"},
        {"_processTMGmsg", {"ret", "confCode", {"retPort", none}}, Kind::Method, "Process received telegram"},
        {"_sendTMGdata", {"data", {"wait", 0}}, Kind::Method, "Send telegram"},
        {"_recvTMG", {"stat", {"readStream", false}}, Kind::Method, "Receive next telegram"},
    });
    c.def("_setCommand", &set_command, nb::arg("port"), nb::arg("cmd"), nb::arg("noLock") = f);
    c.def("_checkPortRet", &check_port_ret, nb::arg("port"), nb::arg("rport"));
    c.def("_getDioPort", &dio_port, nb::arg("port"));
    c.def("read", &read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = f);
    c.def("write", &write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("stat"),
          nb::arg("iodd") = none);
    // The default range covers indexes 16 to 24, as the upper bound 25 is excluded. It is created
    // once at registration and shared by the calls.
    c.def("getDeviceInfo", &get_device_info, nb::arg("ports") = none,
          nb::arg("identIndexes") = host_class("builtins", "range")(16, 25), nb::arg("logger") = none);
}

}  // namespace velkor::families::tmg
