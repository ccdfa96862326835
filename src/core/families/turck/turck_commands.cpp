// TurckIpMasterDriver.TurckMasterCommands: the master's name, the IO-Link link
// statistics and the diagnosis flags of each port.
#include "families/turck/turck_internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "proto/number_text.hpp"

namespace velkor::families::turck {

using namespace velkor::host;

namespace {

// A text's position is its status code, so the order matters: code 3 must stay "preop", the value
// `_readStatisticsStatusPreop` tests for. The lengths 5 and 7 passed in `get_statistics` must
// follow these two arrays.
const char *const kLinkStatus[] = {"idle", "establish", "startup", "preop", "operate"};
const char *const kStorageStatus[] = {"idle", "upload", "download", "locked", "ready", "fault", "check"};

// (offset, key) of the counters, in record order.
const std::pair<std::size_t, const char *> kCounters[] = {
    {0, "Number of sent frames"},
    {4, "Number of reaceived valid frames"},
    {8, "Number of timeouts"},
    {12, "Number of frame errors"},
    {16, "Number of frame checksum errors"},
    {20, "Number of sent Wakeup-Signals"},
    {32, "Number of sent Wakeup-Sequences"},
    {36, "Number of successful connections"},
    {40, "Seconds since power reset"},
    {44, "Number of ISDU requests"},
    {48, "Number of ISDU requests pos."},
};

// One flag of the diagnosis record: the byte offset, the bit within that byte, and the key it is
// reported under.
struct DiagFlag {
    std::size_t byte;
    unsigned mask;
    const char *key;
};
const DiagFlag kDiagFlags[] = {
    {1, 0x20, "No device"}, {1, 0x01, "Invalid PD in"}, {0, 0x08, "Error DS"},
    {0, 0x40, "Wrong cycle time"}, {1, 0x40, "Wrong device"},
};

nb::object master_of(nb::handle self) { return get_attr(self, ID("_master")); }

// The explicit check turns a short record into the host's IndexError, as `operator[]` checks
// nothing. The cast keeps bytes from 0x80 up from turning negative.
unsigned char byte_at(const std::string &s, std::size_t i) {
    if (i >= s.size()) raise(nb::handle(PyExc_IndexError), "index out of range");
    return (unsigned char) s[i];
}

// The code's text from the table, then " (0x" + at least two upper-case hex
// digits + ")"; a code the table does not hold is "unknown".
nb::object status_value(nb::handle vals, nb::handle val) {
    // With the link table, 3 gives "preop (0x03)" and 5 gives "unknown (0x05)".
    long long code = as_long(val);
    nb::object text = dict_get(vals, val);
    if (text.is_none()) text = nb::str("unknown");
    const std::string hex = " (0x" + velkor::proto::hex_number(std::uint64_t(code), 2) + ")";
    return concat(text, nb::str(hex.c_str()));
}

nb::dict table(const char *const *texts, std::size_t n) {
    nb::dict d;
    for (std::size_t i = 0; i < n; ++i) d[nb::int_(i)] = nb::str(texts[i]);
    return d;
}

// Calls the operation by name on the object, so a subclass override takes effect. Ports count from
// 0, and passing a number rather than None ends the recursion. An error on one port ends the whole
// call without a partial list.
nb::object per_port(nb::handle self, nb::handle port, const char *op) {
    nb::list out;
    long n = long(as_long(get_attr(master_of(self), ID("numPorts"))));
    for (long p = 0; p < n; ++p) out.append(self.attr(nb::str(op))(p));
    return out;
}

nb::object get_statistics(nb::handle self, nb::handle port) {
    if (port.is_none()) return per_port(self, port, "getStatistics");
    std::string r = bytes_arg(master_of(self).attr(ID("_readStatistics"))(port));
    nb::dict d;
    for (auto &[at, key] : kCounters) {
        // Called only for its bounds check on the counter's last byte; `substr` would quietly
        // return fewer than four bytes and yield a wrong number.
        byte_at(r, at + 3);
        d[key] = le_int(std::string_view(r).substr(at, 4));
    }
    nb::object statusValue = get_attr(self, ID("_statusValue"));
    // The status bytes lie behind the counters, so a record shorter than 69 bytes raises
    // IndexError.
    d["Status DataLink"] = statusValue(table(kLinkStatus, 5), byte_at(r, 64));
    d["Status DataStorage"] = statusValue(table(kStorageStatus, 7), byte_at(r, 68));
    return d;
}

nb::object get_diagnostics(nb::handle self, nb::handle port) {
    if (port.is_none()) return per_port(self, port, "getDiagnostics");
    std::string r = bytes_arg(master_of(self).attr(ID("_readDiag"))(port));
    nb::dict d;
    // Clear flags are reported as False, not left out. Record bytes 0x08 0x40 set "Error DS" and
    // "Wrong device".
    for (auto &f : kDiagFlags) d[f.key] = nb::bool_((byte_at(r, f.byte) & f.mask) != 0);
    return d;
}

nb::object config_names(nb::handle self, nb::handle name) {
    nb::object master = master_of(self);
    // None, empty text and an empty dict all read the name; writing an empty one takes {"name":
    // ""}.
    if (!truthy(name)) {
        nb::dict d;
        d["Name"] = master.attr(ID("_readGomString"))(to_bytes(gom::kName));
        return d;
    }
    nb::object text = nb::borrow(name);
    if (PyDict_Check(name.ptr())) {
        nb::object found;
        // Keys match in any letter case and non-text keys are skipped; if several match, the last
        // one wins.
        for (const auto &[k, v] : velkor::host::items_of(name))
            if (PyUnicode_Check(k.ptr()) && velkor::host::text_bytes(k.attr("lower")()) == "name") found = v;
        if (!found.is_valid()) raise(nb::handle(PyExc_KeyError), "name");
        text = found;
    }
    nb::object encoded = check(PyUnicode_AsUTF8String(text.ptr()));
    // The name is sent with a closing zero byte. The length 1 is needed because "\0" taken as a C
    // string would be empty.
    master.attr(ID("_writeGom"))(to_bytes(gom::kName), concat(encoded, nb::bytes("\0", 1)));
    return nb::none();
}

}  // namespace

void define_master_commands(nb::handle master) {
    nb::object none = nb::none();
    ClassBuilder c(master, "TurckMasterCommands", {fw().IpMasterCommands}, "Turck master commands.");
    c.def("__init__", [](nb::handle self, nb::handle master) {
        get_attr(fw().IpMasterCommands, ID("__init__"))(self, master);
        set_attr(self, ID("_stat"), master.attr(ID("_getStat"))(-1));
    }, nb::arg("master"));
    c.def("configNames", &config_names, nb::arg("name") = none, "Configure master description.");
    c.def("getStatistics", &get_statistics, nb::arg("port") = none, "Get port statistics");
    c.def("getDiagnostics", &get_diagnostics, nb::arg("port") = none, "Get port diagnostics");
    c.def_static("_statusValue", &status_value, nb::arg("vals"), nb::arg("val"));
    // The handle owns nothing, so `release` hands it the reference that keeps the class alive.
    turck_types().TurckMasterCommands = c.type().release();
}

}  // namespace velkor::families::turck
