// Start-up of the framework module: the host modules and packages it uses,
// the optional packages it probes, and the utility module it re-exports.
#include <cstring>
#include <string>

#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

bool import_error(const nb::python_error &e) { return e.matches(PyExc_ImportError); }

void bind(nb::module_ &m, const char *global, const char *module, const char *attr = nullptr) {
    m.attr(global) = attr ? import_from(module, attr) : nb::object(nb::module_::import_(module));
}

// Globals that loading itself does not use: the standard modules and the
// required packages that only operations read.  Each is imported on its
// first access through the module (its __getattr__) and then stays bound,
// so that loading imports only what it needs.  The required packages are
// looked up while loading, so a missing one still fails the load.
struct LazyGlobal {
    const char *global, *module;
    bool required;
};
constexpr LazyGlobal kLazyGlobals[] = {
    {"platform", "platform", false},   {"ElementTree", "xml.etree.ElementTree", false},
    {"math", "math", false},           {"ctypes", "ctypes", false},
    {"inspect", "inspect", false},     {"types", "types", false},
    {"socket", "socket", false},       {"os", "os", false},
    {"json", "json", false},           {"time", "time", false},
    {"datetime", "datetime", false},   {"threading", "threading", false},
    {"ipaddress", "ipaddress", false}, {"shutil", "shutil", false},
    {"tempfile", "tempfile", false},   {"csv", "csv", false},
    {"traceback", "traceback", false}, {"warnings", "warnings", false},
    {"struct", "struct", false},       {"queue", "queue", false},
    {"asyncio", "asyncio", false},     {"functools", "functools", false},
    {"isodate", "isodate", true},      {"bitstring", "bitstring", true},
};

nb::object module_getattr(nb::handle module, nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw nb::python_error();
        for (const LazyGlobal &g : kLazyGlobals) {
            if (std::strcmp(g.global, text) != 0) continue;
            nb::object value = nb::module_::import_(g.module);
            if (PyObject_SetAttr(module.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
            return value;
        }
    }
    PyErr_Format(PyExc_AttributeError, "module '%S' has no attribute '%S'",
                 nb::getattr(module, "__name__").ptr(), name.ptr());
    throw nb::python_error();
}

nb::list module_dir(nb::handle module) {
    nb::list names(nb::getattr(module, "__dict__").attr("keys")());
    for (const LazyGlobal &g : kLazyGlobals)
        if (!PySequence_Contains(names.ptr(), nb::str(g.global).ptr())) names.append(nb::str(g.global));
    names.sort();
    return names;
}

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
    nb::handle self = m;
    m.def("__getattr__", [self](nb::handle name) { return module_getattr(self, name); },
          nb::arg("name").none());
    m.def("__dir__", [self]() { return module_dir(self); });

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

    // Required packages.  Sockets, ICMP echo, MAC lookup and host interfaces
    // are provided in C++ and need no package.
    for (const LazyGlobal &g : kLazyGlobals)
        if (g.required) require_module(g.module);
    bind(m, "urllib3", "urllib3");

    // Plotting (optional): a missing package is silent, a broken one warns.
    try {
        bind(m, "matplotlib", "matplotlib");
        bind(m, "plt", "matplotlib.pyplot");
        bind(m, "FuncAnimation", "matplotlib.animation", "FuncAnimation");
        bind(m, "Figure", "matplotlib.figure", "Figure");
        bind(m, "FuncFormatter", "matplotlib.ticker", "FuncFormatter");
    } catch (nb::python_error &e) {
        if (!import_error(e)) throw;
        bool missing = e.matches(PyExc_ModuleNotFoundError);
        nb::object text = nb::str(e.value());
        m.attr("matplotlib") = nb::none();
        m.attr("plt") = nb::none();
        if (!missing) {
            nb::object warn = nb::getattr(host_module("warnings"), "warn");
            warn(nb::str("Failed to import matplotlib: ") + text);
        }
    }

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
