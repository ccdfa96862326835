// Process data, pin I/O and multi-data access of TmgMasterDriver.
//
// Port bytes: C/Q port p is p, pin 2 of port p is p + numPorts, 0xFF all
// ports and pins in one telegram.  An all-ports payload holds one record per
// port and one per pin: length byte L, then L bytes (in input answers the
// last of them is the port's status byte).
#include "families/tmg/tmg_internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::equal;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

constexpr long kAllPorts = 255;

// None and lists fail this test, which is how _parsePdPorts tells a single port from a
// whole-device read.
bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

long num_ports(nb::handle self) { return as_long(get_attr(self, ID("numPorts"))); }

// Replaces an existing item in place. An index outside the sequence leaves a Python error pending,
// which is thrown on from here.
void set_item(nb::handle seq, Py_ssize_t i, nb::handle v) {
    if (PySequence_SetItem(seq.ptr(), i, v.ptr()) != 0) throw nb::python_error();
}

// Packs a number into a bytes object of length one, so that integers can take the same path as raw
// data.
nb::object one_byte(nb::handle v) {
    std::uint8_t b = byte_field(v, "value");
    return to_bytes(std::string_view(reinterpret_cast<const char *>(&b), 1));
}

// The data of an exchange that was asked not to raise; another answer code
// is reported by the rules of the error answers, never as data.
nb::object data_or_raise(nb::handle self, const Exchange &e, const std::string &request) {
    if (!e.payload.is_none()) return e.payload;
    // The byte is made unsigned before it widens to int, so a request byte of 0x80 or more stays
    // positive and cannot be mistaken for -1, which stands for a request without a fifth byte.
    raise_error_tail(self, bytes_arg(e.code), request.size() > 4 ? std::uint8_t(request[4]) : -1);
}

[[noreturn]] void too_short(const std::string &data) {
    raise_driver("Process data answer too short: " + hex_delim(data, "."));
}

// Picks the port byte of a read. None or a list of ports becomes 255, so that one telegram fetches
// all records and _processPDret picks the wanted ones afterwards. A float is cut to its integer
// part.
nb::object parse_pd_ports(nb::handle self, nb::handle ports, nb::handle pdSel) {
    if (!is_number(ports)) return nb::int_(kAllPorts);
    nb::object p = check(PyNumber_Long(ports.ptr()));
    // Selection 2 alone is moved to the pin 2 port byte. Selections 1 and 3 both read the port
    // itself and differ later, in how _processPDret presents the record.
    if (equal(pdSel, nb::int_(2))) return self.attr(ID("_getDioPort"))(p);
    return p;
}

// Reads in four steps: choose the port byte, exchange one telegram, cut the answer into data and
// status, then shape it for the caller. The last step gets the caller's own ports argument, not
// the port byte, because its type decides whether one value or a list comes back.
nb::object read_pd(nb::handle self, nb::handle ports, nb::handle statArg, nb::handle code, nb::handle pdSel,
                   nb::handle noLock) {
    nb::object b = self.attr(ID("_parsePdPorts"))(ports, pdSel);
    long port = as_long(b);
    // A statistics object from the caller wins. Otherwise the driver's own is looked up by port
    // byte, with -1 for a read of all ports.
    nb::object stat = truthy(statArg) ? nb::borrow(statArg) : stat_of(self, port < kAllPorts ? port : -1);
    std::string t = telegram(byte_field(code, "code"), byte_field(b, "port"));
    Exchange e = process(self, t, stat, {.raiseErr = Py_False, .retPort = Py_True, .noLock = noLock});
    nb::object data = data_or_raise(self, e, t);
    // The answer names its port: another port's answer (a late or repeated
    // one) is no value of this one.
    self.attr(ID("_checkPortRet"))(b, e.port);
    // Must come after the port check, because for input answers this step also stores the status
    // byte in _status under the requested port.
    nb::object split = self.attr(ID("_processPdIn"))(data, b, code);
    return self.attr(ID("_processPDret"))(ports, split, pdSel);
}

// Separates data from status. Code 10 marks an input answer, whose last byte is the port status.
// With code 10 and port 3, the answer 12 34 81 stores 0x81 in _status[3] and returns 12 34. For
// port 255 the result is a list with one bytes object per record.
nb::object process_pd_in(nb::handle self, nb::handle ret, nb::handle portArg, nb::handle codeArg) {
    std::string d = bytes_arg(ret);
    long port = as_long(portArg);
    bool input = as_long(codeArg) == 10;
    nb::object status = get_attr(self, ID("_status"));
    if (port == kAllPorts) {
        Py_ssize_t slots = nb::len(status);
        // With an empty _status list the records are split as if they carried no status byte, even
        // for code 10.
        bool withStatus = input && slots > 0;
        Split s = split_records(u8(d), d.size(), withStatus);
        // A payload whose length bytes do not fit its size is refused as a whole, before any
        // status is stored.
        if (s.status != Split::Status::Ok) too_short(d);
        nb::list out;
        for (std::size_t k = 0; k < s.records.size(); ++k) {
            const Record &r = s.records[k];
            // A status beyond the list (more records than known ports) is not kept.
            if (withStatus && Py_ssize_t(k) < slots) set_item(status, Py_ssize_t(k), nb::int_(r.status));
            out.append(to_bytes(std::string_view(d).substr(r.offset, r.length)));
        }
        return out;
    }
    // Other codes have no status byte at the end, so the data is returned whole and _status stays
    // as it is.
    if (!input) return to_bytes(d);
    // An empty answer has no last byte to read, and size() - 1 below would wrap around.
    if (d.empty()) too_short(d);
    // The status byte is cut off in every case but kept for C/Q ports alone. With four ports, an
    // answer for port byte 6 (pin 2 of port 2) leaves _status untouched.
    if (port >= 0 && port < num_ports(self)) set_item(status, port, nb::int_(std::uint8_t(d.back())));
    return to_bytes(std::string_view(d).substr(0, d.size() - 1));
}

// Gives the first byte of a record as a number and ignores the rest. The fallback lets callers
// choose between 0 and None for an empty record.
nb::object first_byte_or(nb::handle rec, nb::handle fallback) {
    std::string r = bytes_arg(rec);
    return r.empty() ? nb::borrow(fallback) : nb::object(nb::int_(std::uint8_t(r[0])));
}

// Reads the whole record as one unsigned number, lowest byte first: 34 12 gives 0x1234. The empty
// record is caught beforehand, since int.from_bytes would turn it into 0 and hide that there was
// no data.
nb::object little_int_or_none(nb::handle rec) {
    std::string r = bytes_arg(rec);
    if (r.empty()) return nb::none();
    return host_class("builtins", "int").attr("from_bytes")(rec, "little");
}

// Shapes split records for the caller. In an all-ports list the first half belongs to the ports
// and the second half to their pins 2, so with four ports and selection 2 the value of port 1 is
// record 5. None asks for a whole half, a list for the named ports in the given order, and a plain
// number for the one record already at hand.
nb::object process_pd_ret(nb::handle ports, nb::handle retPD, nb::handle pdSelArg) {
    long pdSel = as_long(pdSelArg);
    if (ports.is_none()) {
        // Selection 0 returns both halves untouched. readAllPDin relies on this to serve process
        // data and pin inputs from one telegram.
        if (pdSel == 0) return nb::borrow(retPD);
        Py_ssize_t n = nb::len(retPD), half = n / 2;
        nb::list out;
        if (pdSel % 2 == 1) {
            for (Py_ssize_t i = 0; i < half; ++i) out.append(item_of(retPD, i));
        } else {
            // An empty pin record counts as 0 here, so the list keeps one number per port.
            for (Py_ssize_t i = half; i < n; ++i) out.append(first_byte_or(item_of(retPD, i), nb::int_(0)));
        }
        return out;
    }
    // For a single port retPD is that port's record itself and not a list, so there is nothing to
    // index.
    if (!is_list(ports)) {
        if (pdSel >= 2) return first_byte_or(retPD, nb::none());
        return nb::borrow(retPD);
    }
    Py_ssize_t half = nb::len(retPD) / 2;
    nb::list out;
    for (nb::handle p : ports) {
        // The offset applies to selection 2 alone. Selection 3 takes the port's own record and
        // merely turns it into a number.
        Py_ssize_t i = as_long(p) + (pdSel == 2 ? half : 0);
        nb::object rec = item_of(retPD, i);
        out.append(pdSel >= 2 ? little_int_or_none(rec) : rec);
    }
    return out;
}

// Sends one telegram per port, in the order of the ports. An error answer raises at once, so ports
// earlier in the list have already been written when a later one fails. Port 255 sends a payload
// that was joined beforehand, as _writeProcessDataAll does.
nb::object write_pd(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle statArg, nb::handle codeArg,
                    nb::handle pdSelArg) {
    long pdSel = as_long(pdSelArg);
    std::uint8_t code = byte_field(codeArg, "code");
    bool valuesIsList = is_list(pdOut);
    nb::object count = nb::int_(valuesIsList ? nb::len(pdOut) : 0);
    // Kept for later, because ports is replaced by a parsed list below: an all-ports payload is
    // exempt from the 32-byte limit and may be confirmed under a second code.
    bool allPorts = !is_list(ports) && !ports.is_none() && as_long(ports) >= kAllPorts;
    nb::object tports = self.attr(ID("_parsePorts"))(ports);
    // Port byte 255 already covers the pins, so it must not be shifted to a pin 2 port byte.
    if (pdSel == 2 && !(is_number(ports) && as_long(ports) == kAllPorts)) {
        nb::list dio;
        for (nb::handle p : tports) dio.append(self.attr(ID("_getDioPort"))(p));
        tports = dio;
    }
    nb::object extractData = get_attr(types().PortmastDriver, ID("extractData"));
    nb::list elements;
    Py_ssize_t idx = 0;
    for (nb::handle p : tports) {
        nb::object stat = truthy(statArg) ? nb::borrow(statArg) : stat_of(self, p);
        // Values are matched to ports by position in the list and not by port number, hence the
        // running index.
        nb::object v = extractData(pdOut, idx++, nb::bool_(valuesIsList), count);
        // Pin selections accept plain integers and send them as one byte. Values that are already
        // bytes go through unchanged.
        if (pdSel >= 2 && PyLong_Check(v.ptr())) v = one_byte(v);
        std::string value = bytes_arg(v);
        // The limit holds for the data of one port. An all-ports payload joins the records of all
        // ports and pins and may well be longer.
        if (!allPorts && value.size() > 32) raise_driver(nb::str("Process data length exceeded"));
        std::string t = telegram(code, byte_field(p, "port"), value);
        // A plain write keeps the first answer byte as a number and asks for no port in return.
        // The other codes bring data back, so there the answering port is checked and the bytes
        // are kept raw, with the status byte still in place for transferProcessData to cut off.
        if (code == 11) {
            Exchange e = process(self, t, stat, {.raiseErr = Py_False, .retPort = Py_False});
            std::string d = bytes_arg(data_or_raise(self, e, t));
            if (d.empty()) too_short(d);
            elements.append(nb::int_(std::uint8_t(d[0])));
        } else {
            nb::object conf = allPorts ? nb::object(nb::make_tuple(code, 10)) : nb::object(nb::none());
            Exchange e = process(self, t, stat, {.confCode = conf, .raiseErr = Py_False, .retPort = Py_True});
            nb::object data = data_or_raise(self, e, t);
            self.attr(ID("_checkPortRet"))(p, e.port);
            elements.append(data);
        }
    }
    // Unwraps the list when the caller asked for one port, so that one port gives one value.
    if (truthy(get_attr(types().PortmastDriver, ID("isSinglePortRet"))(elements, ports))) return elements[0];
    return elements;
}

// Builds a single all-ports payload from two passes over the ports: first the C/Q records, then
// the pin 2 records, always numPorts of each. A port that is not selected gets an empty record to
// keep the positions right. With four ports, portsPd [0, 2] and pdOut [A, B], the first pass gives
// A, empty, B, empty.
nb::object write_pd_all(nb::handle self, nb::handle portsPd, nb::handle pdOut, nb::handle portsDo, nb::handle dOut,
                        nb::handle stat, nb::handle code, nb::handle pdSelArg) {
    long pdSel = as_long(pdSelArg);
    long n = num_ports(self);
    std::vector<std::string> records;
    for (int pass = 0; pass < 2; ++pass) {
        nb::handle ports = pass ? portsDo : portsPd, values = pass ? dOut : pdOut;
        nb::list sel = nb::list(self.attr(ID("_parsePorts"))(ports));
        nb::list vals;
        if (is_list(values))
            for (nb::handle v : values) vals.append(v);
        else
            vals.append(values);
        Py_ssize_t m = nb::len(vals);
        for (long q = 0; q < n; ++q) {
            // The position within the selection, not the port number, picks the value. A port
            // named twice uses its first position.
            Py_ssize_t pos = find_index(sel, nb::int_(q));
            if (pos < 0) {
                records.emplace_back();
                continue;
            }
            // A list shorter than the selection repeats its last value: with ports [0, 1, 2] and
            // values [A, B], port 2 gets B as well.
            nb::object v = item_of(vals, std::min(pos, m - 1));
            // Pin values may always be integers. In the C/Q pass integers are packed for
            // selections 2 and 3 alone.
            if ((pdSel >= 2 || pass == 1) && PyLong_Check(v.ptr())) v = one_byte(v);
            records.push_back(bytes_arg(v));
        }
    }
    auto payload = join_records(records);
    if (!payload) raise_driver(nb::str("Process data length exceeded"));
    // Port 255 makes _writeProcessData send the payload as it is, in one telegram, without the
    // 32-byte check or the pin 2 shift.
    return self.attr(ID("_writeProcessData"))(kAllPorts, to_bytes(*payload), stat, code, pdSelArg);
}

nb::object all_ports(nb::handle self) { return host_class("builtins", "list")(host_class("builtins", "range")(num_ports(self))); }

// Common path of the public writes. Several ports go out together in one all-ports telegram,
// anything else through _writeProcessData port by port.
nb::object write_with(nb::handle self, nb::handle ports, nb::handle value, nb::handle stat, int code, int pdSel) {
    if (truthy(self.attr(ID("_isMultiPorts"))(ports))) {
        nb::list none;
        // For selection 2 the ports and values fill the pin 2 half and the C/Q half gets an empty
        // selection. The other selections do the reverse.
        if (pdSel == 2)
            return self.attr(ID("_writeProcessDataAll"))(none, nb::none(), ports, value, stat, code, pdSel);
        return self.attr(ID("_writeProcessDataAll"))(ports, value, none, nb::none(), stat, code, pdSel);
    }
    nb::object p = ports.is_none() ? all_ports(self) : nb::borrow(ports);
    return self.attr(ID("_writeProcessData"))(p, value, stat, code, pdSel);
}

// Writes and reads back in one exchange with code 12. The answers are split with code 10, since
// they end in a status byte just like input answers.
nb::object transfer_pd(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
    nb::object r = write_with(self, ports, pdOut, stat, 12, 1);
    if (PyList_Check(r.ptr())) {
        nb::list out;
        for (nb::handle a : r) out.append(self.attr(ID("_processPdIn"))(a, 0, 10));
        return out;
    }
    // An undivided answer. For a list of ports _parsePdPorts yields 255, so the answer is cut into
    // records and the requested ports are picked from them. For a single port its data comes back
    // directly.
    nb::object split = self.attr(ID("_processPdIn"))(r, self.attr(ID("_parsePdPorts"))(ports), 10);
    return self.attr(ID("_processPDret"))(ports, split, 1);
}

// Answers from the status byte that _processPdIn stored last and sends no telegram, so the result
// is as old as the last input read of the port.
nb::object status_pd_invalid(nb::handle self, nb::handle port) {
    nb::object status = get_attr(self, ID("_status"));
    long p = as_long(port);
    // No input answer yet for a port the list does not hold.
    if (p < 0 || p >= long(nb::len(status))) return nb::bool_(false);
    nb::object bit = get_attr(tmg_types().SensorStatus, ID("SS_PDVALID"));
    return nb::bool_(truthy(velkor::framework::master_core::bit_and(item_of(status, p), bit)));
}

// ---- multi-data

nb::object flag(const char *name) { return get_attr(types().MultiDataFunc, nb::str(name)); }
// True as soon as one bit of the named flag is set in func.
bool has(nb::handle func, const char *name) { return truthy(velkor::framework::master_core::bit_and(func, flag(name))); }
// Reduces func to its operation bits, so that the result can be compared for equality while
// modifier flags such as RAW are left out.
nb::object op_of(nb::handle func) { return velkor::framework::master_core::bit_and(func, flag("RW_MASK")); }

// (ports, device object or None) of an entry's arguments.
std::pair<nb::object, nb::object> entry_ports(nb::handle self, nb::handle func, nb::handle args) {
    nb::object pair = get_attr(types().PortmastDriver, ID("_getMultiDataPort"))(func, args);
    nb::object device = item_of(pair, 1);
    nb::object ports = item_of(pair, 0);
    // Ports that come from a device object are used as delivered. Without a device they are
    // normalised by _parsePorts first.
    if (device.is_none()) ports = self.attr(ID("_parsePorts"))(ports);
    return {ports, device};
}

nb::object capabilities() {
    nb::handle c = types().MultiDataCapabilities;
    return nb::make_tuple(get_attr(c, ID("READ_PROCESSDATA")), get_attr(c, ID("READ_DIGITAL_INPUT")),
                          get_attr(c, ID("WRITE_PROCESSDATA")), get_attr(c, ID("WRITE_DIGITAL_OUTPUT")),
                          get_attr(c, ID("MULTI_PORT")));
}

// Collects the ports of one multi-data entry. globalColl is a tuple of three sets, created on the
// first call and handed back in for the following ones: set 0 takes process data ports, set 2
// digital I/O ports, and set 1 is left alone here. Being sets, they hold a port once even if
// several entries name it.
nb::object prepare_multi_data(nb::handle self, nb::handle func, nb::handle globalColl, nb::args args) {
    bool pd = has(func, "PROCESS_DATA");
    if (!pd && !has(func, "DIGITAL_IO"))
        raise_driver(nb::str("Function not supported for multi data by this master"));
    auto [ports, device] = entry_ports(self, func, args);
    nb::object coll = nb::borrow(globalColl);
    if (coll.is_none()) {
        nb::handle set = host_class("builtins", "set");
        coll = nb::make_tuple(set(), set(), set());
    }
    // An entry that has both flags counts as process data.
    nb::object target = item_of(coll, pd ? 0 : 2);
    for (nb::handle p : ports) target.attr("add")(p);
    return nb::make_tuple(nb::list(), coll);
}

[[noreturn]] void port_not_available(nb::handle p) {
    raise_driver(percent_format(nb::str("Multi data port not available: %s"), nb::make_tuple(p)));
}

// Serves all collected ports from one read. The result is three lists indexed by port number: raw
// process data, the C/Q record as a bool, and pin 2 as a bool. Ports nobody asked for hold None,
// so the set {0, 3} gives a list of four with None at 1 and 2.
nb::object read_all_pd_in(nb::handle self, nb::handle stat, nb::handle pdPorts) {
    double t0 = velkor::toolkin::monotonic_seconds();
    // None with selection 0 returns the unfiltered list of port and pin records.
    nb::object records = self.attr(ID("_readProcessData"))(nb::none(), stat, 10, 0);
    if (truthy(stat))
        get_attr(stat, ID("sendReceiveDuration")).attr("add")(nb::float_(velkor::toolkin::monotonic_seconds() - t0));
    long n = num_ports(self);
    Py_ssize_t count = nb::len(records);
    nb::list result;
    for (int i = 0; i < 3; ++i) {
        nb::object set = item_of(pdPorts, i);
        // Starts at -1 so that an empty set yields an empty list.
        long top = -1;
        for (nb::handle p : set) top = std::max(top, as_long(p));
        nb::list values;
        for (long k = 0; k <= top; ++k) values.append(nb::none());
        for (nb::handle p : set) {
            long port = as_long(p);
            long at = i == 2 ? port + n : port;
            // Checks the port against the device and its record index against the answer, which
            // may hold fewer records than there are ports and pins.
            if (port < 0 || port >= n || at >= count) port_not_available(p);
            nb::object r = item_of(records, at);
            if (i == 0) {
                set_item(values, port, r);
                continue;
            }
            std::string b = bytes_arg(r);
            // A bool needs a first byte to look at. Raw process data does not, so an empty record
            // passes through above.
            if (b.empty()) raise_driver(percent_format(nb::str("Empty process data record for port %s"), nb::make_tuple(p)));
            set_item(values, port, nb::bool_(b[0] != 0));
        }
        result.append(values);
    }
    return result;
}

// Creates the list on the first use of a key, so keys appear in the result for those kinds of
// entry that occurred.
void append_to(nb::dict &result, const char *key, nb::handle element) {
    nb::str k(key);
    if (!result.contains(k)) result[k] = nb::list();
    nb::object(result[k]).attr("append")(element);
}

// Replaces one-element lists by their element. Assigning to a key that exists does not resize the
// dict, so this is allowed while iterating over it.
nb::object collapse(nb::dict result) {
    for (auto [k, v] : result)
        if (nb::len(v) == 1) result[k] = item_of(v, 0);
    return result;
}

// Answers all entries from a single readAllPDin call, then hands each its ports in order. Each
// entry gives a list, and collapse removes just the outer level: one entry for port 1 returns
// {"processData": [record]}.
nb::object read_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl) {
    nb::object stat = stat_of(self, -1);
    nb::object all = self.attr(ID("readAllPDin"))(stat, globalColl);
    nb::object pd = item_of(all, 0), dio = item_of(all, 2);
    nb::dict result;
    for (nb::handle entry : coll) {
        nb::object func = item_of(entry, 0);
        // The arguments of an entry start at index 2, after func at index 0.
        nb::object args = check(PySequence_GetSlice(entry.ptr(), 2, PY_SSIZE_T_MAX));
        nb::object op = op_of(func);
        auto [ports, device] = entry_ports(self, func, args);
        bool readPd = equal(op, flag("READ_PROCESS_DATA"));
        if (!readPd && !equal(op, flag("READ_DIGITAL_INPUT"))) raise(tk().NotImplementedYet);
        nb::handle source = readPd ? pd : dio;
        nb::list element;
        for (nb::handle p : ports) element.append(item_of(source, as_long(p)));
        nb::object value = element;
        // Without the RAW flag a device object converts the records itself. They are passed in as
        // data, so the values come from the telegram already read.
        if (!device.is_none() && !has(func, "RAW") && readPd) value = device.attr("_readProcessData")(nb::arg("data") = element);
        append_to(result, readPd ? "processData" : "digitalInput", value);
    }
    return collapse(result);
}

// Sets have no order of their own. Sorting gives the fixed port order by which values are paired.
nb::object sorted_ports(nb::handle globalColl, int i) { return host_class("builtins", "sorted")(item_of(globalColl, i)); }

// Prepares the values entry by entry and then writes everything with one _writeProcessDataAll
// call. Values belong to the collected ports in ascending order, not in the order of the entries.
nb::object write_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl, nb::handle values, nb::handle) {
    nb::object stat = stat_of(self, -1);
    nb::object pdPorts = sorted_ports(globalColl, 0), dioPorts = sorted_ports(globalColl, 2);
    long n = num_ports(self);
    // All ports are checked before any value is converted. The all-ports write walks through
    // existing ports only, so a port outside the range would otherwise be skipped silently.
    for (nb::handle list : {nb::handle(pdPorts), nb::handle(dioPorts)})
        for (nb::handle p : list)
            if (as_long(p) < 0 || as_long(p) >= n) port_not_available(p);
    nb::object pdValues = values.attr("get")("processData");
    // A single value is wrapped so that the loop below can index, pad and replace it like a list.
    if (!pdValues.is_none() && truthy(pdValues) && !is_list(pdValues)) {
        nb::list l;
        l.append(pdValues);
        pdValues = l;
    }
    nb::object dioValues = values.attr("get")("digitalOutput");
    nb::dict result;
    for (nb::handle entry : coll) {
        nb::object func = item_of(entry, 0);
        nb::object args = check(PySequence_GetSlice(entry.ptr(), 2, PY_SSIZE_T_MAX));
        nb::object op = op_of(func);
        if (equal(op, flag("WRITE_PROCESS_DATA"))) {
            auto [ports, device] = entry_ports(self, func, args);
            if (!device.is_none() && !has(func, "RAW")) {
                nb::object sel = device.attr("getProcessDataSelection")();
                if (sel.is_none() || !truthy(sel)) device.attr("selectProcessData")();
                // The value paired with the device's port in ascending port
                // order, as the all-ports write pairs them; a shorter list is
                // first padded with its last value.
                Py_ssize_t pos = PySequence_Index(pdPorts.ptr(), item_of(ports, 0).ptr());
                if (pos < 0) throw nb::python_error();
                while (nb::len(pdValues) <= size_t(pos)) pdValues.attr("append")(item_of(pdValues, -1));
                // The converted value replaces the raw one in the list itself, which is the
                // caller's own object if a list was passed. With ports 1, 3 and 5, values [A] and
                // a device on port 5, pos is 2: the list grows to [A, A, A] and its last item is
                // converted.
                set_item(pdValues, pos, device.attr("_parseProcessDataOut")(item_of(pdValues, pos)));
            }
            append_to(result, "processData", nb::int_(0));
        } else if (equal(op, flag("WRITE_DIGITAL_OUTPUT"))) {
            append_to(result, "digitalOutput", nb::int_(0));
        } else {
            // Raised inside the loop, so an unsupported operation stops the call before the common
            // write below.
            raise(tk().NotImplementedYet);
        }
    }
    // The zeros in result are recorded ahead of this write. A failure raises here, so they reach
    // the caller only if the exchange succeeded.
    self.attr(ID("_writeProcessDataAll"))(pdPorts, pdValues, dioPorts, dioValues, stat);
    return collapse(result);
}

}  // namespace

// Binds the methods to Python. The public reads and writes differ in two numbers: the telegram
// code (10 reads inputs, 11 writes, 12 writes and reads back, 13 reads the outputs) and the
// selection (1 C/Q data, 2 pin 2, 3 C/Q as a number). They call the underscore methods as
// attributes of self, so an override in a Python subclass takes effect.
void fill_process_data(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("readProcessData", [](nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock) {
        return self.attr(ID("_readProcessData"))(ports, stat, 10, 1, noLock);
    }, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = f);
    c.def("writeProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        return write_with(self, ports, pdOut, stat, 11, 1);
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("transferProcessData", &transfer_pd, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    // Code 13 is not an input answer, so _processPdIn cuts off no status byte and leaves _status
    // alone.
    c.def("getWriteProcessData", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("_readProcessData"))(ports, stat, 13, 1);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readDigitalInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("_readProcessData"))(ports, stat, 10, 2);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return write_with(self, ports, value, stat, 11, 2);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    // Goes through readDigitalInput, so the value is what pin 2 reads at the moment and not a
    // stored copy of the last write.
    c.def("getWriteDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("readDigitalInput"))(ports, stat);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readSioInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("_readProcessData"))(ports, stat, 10, 3);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeSioOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return write_with(self, ports, value, stat, 11, 3);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("getWriteSioOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("readSioInput"))(ports, stat);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("getStatusPdInvalid", &status_pd_invalid, nb::arg("port"));
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle port, nb::handle pdValid) {
        nb::handle cmd = tmg_types().PortCommand;
        return self.attr(ID("_setCommand"))(port, get_attr(cmd, truthy(pdValid) ? ID("PD_OUT_VALID") : ID("PD_OUT_INVALID")));
    }, nb::arg("port"), nb::arg("pdValid"));
    c.def("_readProcessData", &read_pd, nb::arg("ports"), nb::arg("stat"), nb::arg("code"), nb::arg("pdSel") = 1,
          nb::arg("noLock") = f);
    c.def("_writeProcessDataAll", &write_pd_all, nb::arg("portsPd"), nb::arg("pdOut"), nb::arg("portsDo"),
          nb::arg("dOut"), nb::arg("stat"), nb::arg("code") = 11, nb::arg("pdSel") = 1);
    c.def("_writeProcessData", &write_pd, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"), nb::arg("code") = 11,
          nb::arg("pdSel") = 1);
    c.def("_processPdIn", &process_pd_in, nb::arg("ret"), nb::arg("port"), nb::arg("code"));
    c.def("_parsePdPorts", &parse_pd_ports, nb::arg("ports"), nb::arg("pdSel") = 1);
    // Static because the shaping depends on its arguments alone. The number of ports is taken from
    // the length of the record list.
    c.def_static("_processPDret", &process_pd_ret, nb::arg("ports"), nb::arg("retPD"), nb::arg("pdSel"));
    // multi-data
    c.def("prepareMultiData", &prepare_multi_data, nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
    c.def("readMultiData", &read_multi_data, nb::arg("coll"), nb::arg("globalColl"));
    c.def("readAllPDin", &read_all_pd_in, nb::arg("stat"), nb::arg("pdPorts"));
    c.def("writeMultiData", &write_multi_data, nb::arg("coll"), nb::arg("globalColl"), nb::arg("values"),
          nb::arg("mode"));
    c.def_static("multiDataCapabilities", &capabilities);
    (void) none;
}

}  // namespace velkor::families::tmg
