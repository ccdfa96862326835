// CommonMasterDriver: construction with the per-port bookkeeping, the naming
// of known masters by vendor and device ID, the device listing and the
// rediscovery of the master's own identity record.  The other parts of the
// class are in the files of this folder; fill_common_master puts them all on the class.
#include "framework/master/common/master.hpp"

#include "framework/driver/declarations.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
using velkor::toolkin::peer_text;

namespace common_master {

// Integer subclasses pass PyLong_Check too, so a mode that is an integer enumeration member is
// judged by its value without a Python call. The values 6 and 8 give true, 7 gives false, and a
// number too large for a long counts as not activated.
bool mode_activated(nb::handle mode) {
    if (PyLong_Check(mode.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(mode.ptr(), &overflow);
        // -1 is both a legal value and the error mark, so only a pending Python error decides.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return !overflow && (v == 6 || v == 8);  // PREOPERATE, OPERATE
    }
    if (mode.is_none()) return false;
    return truthy(mode.attr(ID("activated"))());
}

// A negative index counts from the end, as in Python, so -1 writes the last entry instead of
// failing.
void set_index(nb::handle seq, Py_ssize_t i, nb::handle value) {
    if (PySequence_SetItem(seq.ptr(), i, value.ptr()) != 0) throw nb::python_error();
}

// Takes the index as a Python object, which lets callers pass the port on as they received it,
// without converting it first.
void set_index(nb::handle seq, nb::handle i, nb::handle value) {
    if (PyObject_SetItem(seq.ptr(), i.ptr(), value.ptr()) != 0) throw nb::python_error();
}

nb::object kwnames(std::initializer_list<const char *> names) {
    nb::object t = check(PyTuple_New(Py_ssize_t(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the new reference that the intern call returns, so nothing is
    // released here. It is only allowed because the tuple is fresh and not yet shared.
    for (const char *name : names) PyTuple_SET_ITEM(t.ptr(), i++, PyUnicode_InternFromString(name));
    return t;
}

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// Number of page-1 attempts after the last port change when the options name none. With
// kCheckPause before each attempt, 21 attempts wait about 7 seconds (21 * 0.333) plus the time of
// the reads.
constexpr long kDefaultSetPortRepeats = 21;

// ---------------------------------------------------------------- construction

void common_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                 nb::handle connect, nb::handle numPorts) {
    // One-element lists are multiplied by numPorts to get one entry per port: 4 ports turn [False]
    // into four False entries, while 0 gives an empty list. The entries are immutable values, so
    // replacing one port's entry leaves the others alone.
    nb::object falses = nb::list();
    falses.attr(ID("append"))(false);
    nb::object zeros = nb::list();
    zeros.attr(ID("append"))(0);
    nb::object nones = nb::list();
    nones.attr(ID("append"))(nb::none());

    // These four attributes are set before the base constructor runs, because it receives
    // `connect` and code reached from it may already need the per-port state.
    set_attr(self, ID("_pdByteLenSupport"), Py_False);
    set_attr(self, ID("_portsActivated"), check(PyNumber_Multiply(falses.ptr(), numPorts.ptr())));
    set_attr(self, ID("_status"), check(PyNumber_Multiply(zeros.ptr(), numPorts.ptr())));
    set_attr(self, ID("_pdStreamEnd"), Py_False);

    get_attr(types().PortmastDriver, ID("__init__"))(self, baseDrv, address, options, connect);

    // Set after the base constructor, so this count stands whatever that constructor may have
    // stored under the name.
    set_attr(self, ID("numPorts"), numPorts);
    set_attr(self, ID("_inspLevels"), check(PyNumber_Multiply(nones.ptr(), numPorts.ptr())));

    nb::object repeats = master_core::to_int(
        options.attr(ID("get"))(nb::str("checkDevSetPortRepeats"), kDefaultSetPortRepeats));
    // Negative counts become 0: -3 turns into 0, 5 stays 5. With 0, _updatePortCfg does not poll
    // the device and makes a fixed pause instead.
    if (!master_core::less(nb::int_(0), repeats)) repeats = nb::int_(0);
    set_attr(self, ID("_checkDevSetPortRepeats"), repeats);
}

// ---------------------------------------------------------------- naming

struct KnownMaster {
    // The two IDs together form the key; name and code are returned as a pair in this order.
    long vid, did;
    const char *name, *code;
};

constexpr KnownMaster kKnownMasters[] = {
    {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    {888, 5328962, "BNI PNT-502-105-Z015", "BNI004U"},
    {888, 5329730, "BNI PNT-508-105-Z015", "BNI005H"},
    {888, 5329989, "BNI PNT-509-105-Z033", "BNI007M"},
};

// The integer value of an ID, when it is one.
bool id_value(nb::handle id, long long &out) {
    // Something that is no integer, such as None or a string, returns false instead of raising,
    // and so does a number beyond long long. The caller then falls back to a composed name.
    if (!PyIndex_Check(id.ptr())) return false;
    nb::object v = check(PyNumber_Index(id.ptr()));
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return !overflow;
}

// Vendor 26 with device 3 yields the listed name and "IOLA2US-01101". Vendor 26 with device 4
// matches no row and yields the vendor text followed by ", did 4", with an empty code.
nb::object did_to_name_code(nb::handle vid, nb::handle did) {
    long long v = 0, d = 0;
    if (id_value(vid, v) && id_value(did, d))
        for (const KnownMaster &m : kKnownMasters)
            if (m.vid == v && m.did == d) return nb::make_tuple(m.name, m.code);
    // The original objects are used here, not the converted numbers, as the conversion may have
    // failed on the way to this line.
    nb::object vendor = get_attr(types().IoddBaseDriver, ID("_vidToStr"))(vid);
    return nb::make_tuple(percent_format(nb::str("%s, did %s"), nb::make_tuple(vendor, did)), "");
}

// ---------------------------------------------------------------- device listing

// The page-1 dictionary of the device at the port, or an empty object when
// the page is missing or fails to decode (one device with a short page must
// not cost the whole listing).
nb::object device_page1(nb::handle self, nb::handle port) {
    // Made on the first call and kept for the life of the process; releasing it avoids a
    // destructor that would run after the interpreter has ended.
    static nb::handle names = kwnames({"noneIfException"}).release();
    try {
        // The keyword names belong to the last arguments, so this calls readPage1(port,
        // noneIfException=True). A failed read then comes back as a tuple of None values, while a
        // decoding error still raises and is caught below.
        nb::object result = call_method(self, ID("readPage1"), {port, Py_True}, names);
        return master_core::item(result, 0);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through, so a
        // listing can still be interrupted.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

nb::object get_devices(nb::handle self, nb::handle maxNum, nb::handle ports, nb::handle options) {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The ports that this call returns, not the `ports` argument, are the ones listed below.
    nb::object found = self.attr(ID("_activatePorts"))(ports, opts);
    nb::object identIndexes = opts.attr(ID("get"))(nb::str("identIndexes"), ident_indexes());
    nb::object logger = master_core::frontend_logger();
    nb::object address = get_attr(self, ID("address"));
    log(logger, LogOp::debug, "%s: read device infos", address);

    nb::list devices;
    for (nb::handle port : found) {
        nb::object page = device_page1(self, port);
        // The validity test has to come first: an exception leaves an invalid object, which must
        // not be asked for its truth, whereas a failed read gives None.
        if (!page.is_valid() || !truthy(page)) {
            log(logger, LogOp::warning, "%s port %s: failed to read device.", address, port);
            continue;
        }
        nb::object ident;
        nb::object frame = page[nb::str("Frame Capability")];
        // Identification parameters are requested only from a device that reports ISDU support.
        // Others are listed with an empty dictionary and remain identified by their page.
        if (truthy(frame[nb::str("IsduSupport")])) {
            ident = self.attr(ID("getDeviceInfo"))(port, identIndexes);
            if (!truthy(ident)) {
                log(logger, LogOp::warning, "%s port %s: failed to read device identification information",
                    address, port);
                // A missing answer is listed as an empty one.
                if (!PyDict_Check(ident.ptr())) ident = nb::dict();
            }
        } else {
            ident = nb::dict();
        }

        nb::object name, code;
        nb::object info = get_attr(self, ID("_masterInfo"));
        nb::object driver = self.attr(ID("driverName"))();
        // For drivers named "TMG..." the name and code come from the master's own vendor and
        // device ID; for others the product name serves as both.
        if (truthy(driver.attr(ID("startswith"))("TMG"))) {
            nb::object pair = self.attr(ID("_didToNameCode"))(info[nb::str("Vendor ID")],
                                                               info[nb::str("Device ID")]);
            name = master_core::item(pair, 0);
            code = master_core::item(pair, 1);
        } else {
            name = code = info[nb::str("Product Name")];
        }
        // Consumers read this tuple by position, so the order is part of the interface. It also
        // holds the master itself, which stays alive as long as the entry does.
        nb::object entry = nb::make_tuple(self, address, port, name, code, ident, page);

        nb::object get = ident.attr(ID("get"));
        // The fallback values are looked up before `get` runs, so the page needs "Vendor ID" and
        // "Device ID" even when the names are known.
        log(logger, LogOp::debug, "%s port %s: device found: %s %s (%s)", address, port,
            peer_text(get(nb::str("vendorName"), page[nb::str("Vendor ID")])),
            peer_text(get(nb::str("productName"), page[nb::str("Device ID")])),
            peer_text(get(nb::str("firmwareRevision"))));
        devices.append(entry);
    }
    return std::move(devices);
}

// Asks the base driver to discover at this master's address, with the MAC passed as an option, and
// returns its answer unchanged. It therefore needs a master that has a base driver.
nb::object get_portmast_bridge(nb::handle self) {
    nb::dict options;
    options["mac"] = get_attr(self, ID("mac"));
    return get_attr(self, ID("baseDrv")).attr(ID("discover"))(get_attr(self, ID("address")), options);
}

}  // namespace

void fill_construction(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &common_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"),
          nb::arg("connect"), nb::arg("numPorts"));
    c.def_static("_didToNameCode", &did_to_name_code, nb::arg("vid"), nb::arg("did"));
    c.def("getDevices", &get_devices, nb::arg("maxNum") = 0, nb::arg("ports") = none,
          nb::arg("options") = none);
    c.def("getPortmastBridge", &get_portmast_bridge);
}

}  // namespace common_master

// Works on the class that define_common_master_driver stored in types(), so that has to have run.
// The step fill_port_steps also creates the keyword tuples that its bound functions use.
void fill_common_master(nb::module_ &) {
    ClassBuilder c(types().CommonMasterDriver);
    common_master::fill_construction(c);
    common_master::fill_port_steps(c);
    common_master::fill_activation(c);
    common_master::fill_backup_codes(c);
}

}  // namespace velkor::framework
