// Start-up of the framework module: the host modules and packages it uses,
// the optional packages it probes, and the utility module it re-exports.
#include <string>

#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/lazy_globals.hpp"
#include "host/ops.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

bool import_error(const nb::python_error &e) { return e.matches(PyExc_ImportError); }

void bind(nb::module_ &m, const char *global, const char *module, const char *attr = nullptr) {
    m.attr(global) = attr ? import_from(module, attr) : nb::object(nb::module_::import_(module));
}

// The plotting globals, bound together on the first access of any of them:
// matplotlib, then pyplot as plt, then FuncAnimation, Figure and
// FuncFormatter.  A missing package binds matplotlib and plt to None
// silently; a broken one does the same with a warning "Failed to import
// matplotlib: " and the error.  Either way the names bound before the failure
// stay, the others stay unbound, and nothing is tried again.
nb::object bind_plotting(nb::handle module) {
    static bool done = false;
    if (done) return nb::object();
    nb::module_ m = nb::borrow<nb::module_>(module);
    try {
        bind(m, "matplotlib", "matplotlib");
        bind(m, "plt", "matplotlib.pyplot");
        bind(m, "FuncAnimation", "matplotlib.animation", "FuncAnimation");
        bind(m, "Figure", "matplotlib.figure", "Figure");
        bind(m, "FuncFormatter", "matplotlib.ticker", "FuncFormatter");
    } catch (nb::python_error &e) {
        if (!import_error(e)) throw;
        done = true;
        bool missing = e.matches(PyExc_ModuleNotFoundError);
        nb::object text = nb::str(e.value());
        m.attr("matplotlib") = nb::none();
        m.attr("plt") = nb::none();
        if (!missing) {
            nb::object warn = nb::getattr(host_module("warnings"), "warn");
            warn(nb::str("Failed to import matplotlib: ") + text);
        }
    }
    done = true;
    return nb::object();
}

// Globals that loading itself does not use: bound on first access.  Of the
// packages among them, the required ones are looked up while loading.
constexpr LazyGlobal kLazyGlobals[] = {
    {"platform", "platform", nullptr, false},   {"ElementTree", "xml.etree.ElementTree", nullptr, false},
    {"math", "math", nullptr, false},           {"ctypes", "ctypes", nullptr, false},
    {"inspect", "inspect", nullptr, false},     {"types", "types", nullptr, false},
    {"socket", "socket", nullptr, false},       {"os", "os", nullptr, false},
    {"json", "json", nullptr, false},           {"time", "time", nullptr, false},
    {"datetime", "datetime", nullptr, false},   {"threading", "threading", nullptr, false},
    {"ipaddress", "ipaddress", nullptr, false}, {"shutil", "shutil", nullptr, false},
    {"tempfile", "tempfile", nullptr, false},   {"csv", "csv", nullptr, false},
    {"traceback", "traceback", nullptr, false}, {"warnings", "warnings", nullptr, false},
    {"struct", "struct", nullptr, false},       {"queue", "queue", nullptr, false},
    {"asyncio", "asyncio", nullptr, false},     {"functools", "functools", nullptr, false},
    {"isodate", "isodate", nullptr, true},      {"bitstring", "bitstring", nullptr, true},
    {"urllib3", "urllib3", nullptr, true},
    {"matplotlib", nullptr, nullptr, false, false, &bind_plotting},
    {"plt", nullptr, nullptr, false, false, &bind_plotting},
    {"FuncAnimation", nullptr, nullptr, false, false, &bind_plotting},
    {"Figure", nullptr, nullptr, false, false, &bind_plotting},
    {"FuncFormatter", nullptr, nullptr, false, false, &bind_plotting},
};

}  // namespace

void define_startup(nb::module_ &m) {
    bind(m, "sys", "sys");
    // The platform's name as platform.system() gives it, without loading
    // that module: "Windows" and "Darwin" are the two names asked for.
    nb::object platform = nb::getattr(m.attr("sys"), "platform");
    const std::string plat = nb::cast<std::string>(platform);
    const std::string system = plat == "win32" ? "Windows" : plat == "darwin" ? "Darwin" : plat;
    if (system == "Windows") m.attr("sys").attr("coinit_flags") = 0;

    bind(m, "IntEnum", "enum", "IntEnum");
    bind(m, "Enum", "enum", "Enum");
    bind(m, "deque", "collections", "deque");
    bind_lazy_globals(m, kLazyGlobals);  // looks the required packages up

    // Bluetooth LE central (optional).
    try {
        bind(m, "BleakScanner", "bleak", "BleakScanner");
        bind(m, "BleakClient", "bleak", "BleakClient");
        bind(m, "BleakError", "bleak.exc", "BleakError");
    } catch (nb::python_error &e) {
        if (!import_error(e)) throw;
        m.attr("BleakScanner") = nb::none();
    }
    try {
        bind(m, "BleakBluetoothNotAvailableError", "bleak.exc", "BleakBluetoothNotAvailableError");
    } catch (nb::python_error &e) {
        if (!import_error(e)) throw;
        m.attr("BleakBluetoothNotAvailableError") = nb::none();
    }

    // The HTTP client (required) and the plotting library (optional) are
    // bound on first use (the table above): loading never needs them.

    // Serial-port package (optional; USB masters are served by our own engine,
    // the package global stays for callers that test it).
    try {
        nb::module_::import_("serial.tools.list_ports");
        bind(m, "serial", "serial");
    } catch (nb::python_error &e) {
        if (!import_error(e)) throw;
    }

    nb::object toolkin = nb::module_::import_("velkor.base.Toolkin");
    m.attr("Toolkin") = toolkin;
    types().Toolkin = toolkin.release();
    m.attr("IS_DARWIN") = nb::bool_(system == "Darwin");
}

}  // namespace velkor::framework
