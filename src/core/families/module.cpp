// The load sequence of the vendor driver module `_Portdev`:
//
//   1. the host packages the families use, under their own names (what C++
//      provides itself: struct packing, Base64, regular expressions, serial
//      errors, paths, left folds, binds nothing); those that only operations
//      use are imported on their first access;
//   2. the Bluetooth LE central `bleak`, optional: None when it cannot be
//      imported, any other error ends the load;
//   3. the 25 framework names of `_PortdevBase`, each a required import;
//   4. `Sim` of `_Mimicor`;
//   5. getModuleVersions;
//   6. the classes of the families, group by group;
//   7. driverlist, the statistics store IoddBaseDriver.globalStat and the TMG
//      master events added to the Turck master's own table.
//
// Loading starts no thread and does no I/O.  A failing step ends the load
// with its own error, and the host then keeps no module.
#include "families/families.hpp"

#include "host/classes.hpp"
#include "host/lazy_globals.hpp"
#include "host/ops.hpp"

namespace velkor::families {

using namespace velkor::host;

namespace {

// (name in the module, module imported for it), bound while loading: the
// modules that loading reads (the enumeration base of the TMG classes), and
// those the host has already loaded by then, which cost nothing.
const std::pair<const char *, const char *> kFacilities[] = {
    {"urllib", "urllib.parse"},       // form encoding of Balluff web posts
    {"collections", "collections"},   // insertion-ordered dictionary
    {"enum", "enum"},                 // integer enumerations of the TMG classes
    {"textwrap", "textwrap"},         // help texts of the REST command sets
    {"socket", "socket"},             // the socket error kinds
    {"json", "json"},                 // REST, ifm and Balluff requests
    {"time", "time"},                 // clock readings and sleeps
    {"datetime", "datetime"},         // master clocks, the Turck event history
};

// The facilities that only operations use: bound on their first access, the
// required packages among them looked up while loading.
constexpr LazyGlobal kLazyFacilities[] = {
    {"asyncio", "asyncio", nullptr, false},               // the Bluetooth LE coroutines
    {"platform", "platform", nullptr, false},             // streaming limits by operating system
    {"packaging", "packaging.version", "packaging", true},  // firmware version comparison
    {"pprint", "pprint", nullptr, false},                 // help texts of the REST command sets
    {"multidict", "multidict", nullptr, true},            // case-insensitive dictionary
    {"yaml", "yaml", nullptr, true},                      // the REST interface description
    {"urllib3", "urllib3", nullptr, true},                // HTTP client: basic authentication, error kinds
};

// The framework names, in their order.
const char *const kFrameworkNames[] = {
    "Toolkin", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
    "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver",
    "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "PortmastDriver", "IpMasterDriver",
    "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Portdev", "PortmastBridge",
    "hybrid_method", "BleBaseDriver", "BleMasterDriver",
};

// The device-driver classes of driverlist, one per driver family.
const char *const kDriverList[] = {
    "Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp",
    "TurckIp", "RestIp", "Iq2Ip", "AerwinIp", "AerwinBle",
};

const char *const kPortdevBase = "velkor.base._PortdevBase";
const char *const kMimicor = "velkor.base._Mimicor";

// The loaded module (a strong reference kept for the life of the process).
PyObject *portdev_module = nullptr;

void bind_facilities(nb::module_ &m) {
    for (auto &[name, module] : kFacilities) {
        nb::object imported = nb::module_::import_(module);
        if (std::string_view(name) != module) imported = nb::module_::import_(name);
        m.attr(name) = imported;
    }
    bind_lazy_globals(m, kLazyFacilities);
    try {
        m.attr("bleak") = nb::module_::import_("bleak");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("bleak") = nb::none();
    }
}

void bind_framework(nb::module_ &m) {
    for (const char *name : kFrameworkNames) m.attr(name) = import_from(kPortdevBase, name);
    m.attr("Sim") = import_from(kMimicor, "Sim");
}

nb::object get_module_versions() {
    nb::handle m = portdev_module;
    nb::list packages;
    packages.append(m.attr("yaml"));
    packages.append(m.attr("multidict"));
    return nb::getattr(m.attr("Toolkin"), "getModuleVersions")(packages);
}

// The family groups in catalogue order.  Each family fills its own line.
void build_family_classes(nb::module_ &m) {
    define_tmg_balluff_classes(m);
    define_rest_classes(m);  // REST
    define_ifm_classes(m);
    define_tmg_ifm_usb_classes(m);
    define_ifm_usb_classes(m);  // after the TMG USB classes
    define_turck_classes(m);
    define_iq2_classes(m);  // IQ2
    define_aerwin_classes(m);  // Aerwin
}

void finish_module(nb::module_ &m) {
    nb::list drivers;
    for (const char *name : kDriverList) drivers.append(m.attr(name));
    m.attr("driverlist") = drivers;

    nb::object statistics = nb::getattr(m.attr("Toolkin"), "Statistics")(m.attr("driverlist"));
    nb::setattr(m.attr("IoddBaseDriver"), "globalStat", statistics);

    // The Turck master's own event table takes the TMG texts.
    nb::object own = check(PySequence_GetItem(m.attr("TurckIpMasterDriver").attr("_masterEventsOwn").ptr(), 0));
    nb::object tmg = check(PyObject_GetItem(m.attr("CommonMasterDriver").attr("_masterEvents").ptr(),
                                            nb::str("TMG").ptr()));
    own.attr("update")(tmg);
}

}  // namespace

void build_portdev(PyObject *module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    bind_facilities(m);
    bind_framework(m);
    Py_XSETREF(portdev_module, nb::object(m).release().ptr());
    m.attr("getModuleVersions") = def_function(m, "getModuleVersions", &get_module_versions,
                                               "Versions of the packages the vendor drivers use.");
    build_family_classes(m);
    finish_module(m);
}

}  // namespace velkor::families
