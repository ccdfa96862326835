#include "host/return_types.hpp"

#include <string>
#include <string_view>

#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/thread_exit.hpp"

namespace velkor::host {

namespace {

// What an operation returns, for the methods of `within` and of its
// subclasses.  In an annotation, {master} and {base} stand for the family's
// master-driver and base-driver classes, as the owner's getMasterDriverType
// and getBaseDriverType give them; `fallback` serves where the owner cannot
// name them (the abstract classes).
struct Returns {
    const char *method;
    const char *within;  // "_PortdevBase.IoddBaseDriver": module of velkor.base, class
    const char *annotation;
    const char *fallback;
};

constexpr const char *kPage1 =
    "tuple[dict[str, Any] | None, int | None, int | None, float | None]";

const Returns kTable[] = {
    // factories and discovery
    {"getMaster", "_PortdevBase.IoddBaseDriver", "{master}", "velkor.base._PortdevBase.PortmastDriver"},
    {"connect", "_PortdevBase.IoddBaseDriver", "{master}", "velkor.base._PortdevBase.PortmastDriver"},
    // with an address the one record found (an empty list when none
    // answered there), without one a list; the stubs give each form
    {"discover", "_PortdevBase.IoddBaseDriver",
     "velkor.base._PortdevBase.PortmastBridge | list[velkor.base._PortdevBase.PortmastBridge]", nullptr},
    {"getMasterDriverType", "_PortdevBase.IoddBaseDriver", "type[{master}]",
     "type[velkor.base._PortdevBase.PortmastDriver]"},
    {"getMasterDriverType", "_PortdevBase.Portdev", "type[{master}]",
     "type[velkor.base._PortdevBase.PortmastDriver]"},
    {"getBaseDriverType", "_PortdevBase.Portdev", "type[{base}]", "type[velkor.base._PortdevBase.IoddBaseDriver]"},
    {"getBaseDriverType", "_PortdevBase.PortmastDriver", "type[{base}]",
     "type[velkor.base._PortdevBase.IoddBaseDriver]"},
    {"createSimMasterDriver", "_Mimicor.SimBaseDriver", "velkor.base._Mimicor.SimMasterDriver", nullptr},
    {"createSimDevice", "_Mimicor.SimMasterDriver", "velkor.base._Mimicor.Sim", nullptr},
    // connection of a master or a device
    {"connect", "_PortdevBase.Portdev", "bool", nullptr},
    // reads of a master
    {"read", "_PortdevBase.PortmastDriver", "bytes", nullptr},
    // port modes: one Mode for one port, a list for a list or None; the
    // simulated master gives a list for one port too
    {"getPortModes", "_Mimicor.SimMasterDriver", "list[velkor.base._PortdevBase.PortmastDriver.Mode]", nullptr},
    {"getPortModes", "_PortdevBase.PortmastDriver",
     "velkor.base._PortdevBase.PortmastDriver.Mode | list[velkor.base._PortdevBase.PortmastDriver.Mode]", nullptr},
    // process data: a byte string or a byte array, as the family hands it out;
    // an Aerwin network master's latest frame, None before the first one
    {"readProcessData", "_Portdev.AerwinIpMasterDriver", "bytes | None", nullptr},
    {"readProcessData", "_PortdevBase.PortmastDriver", "bytes | bytearray | list[bytes | bytearray]", nullptr},
    {"getWriteProcessData", "_PortdevBase.PortmastDriver", "bytes | bytearray | list[bytes | bytearray]", nullptr},
    {"readPage1", "_PortdevBase.PortmastDriver", kPage1, nullptr},
    {"getDeviceInfo", "_PortdevBase.PortmastDriver", "dict[str, Any] | list[dict[str, Any]] | None", nullptr},
    {"getPortConfig", "_PortdevBase.PortmastDriver", "dict[str, Any]", nullptr},
    {"getMasterInfo", "_PortdevBase.PortmastDriver", "dict[str, Any] | None", nullptr},
    // reads of a device
    {"read", "_PortdevBase.Portdev", "bytes", nullptr},
    {"readProcessData", "_Mimicor.Sim", "bytearray", nullptr},  // a fresh byte array each read
    // a device driver hands on its master's value (an Aerwin network
    // master's None before its first frame)
    {"readProcessData", "_PortdevBase.Portdev", "bytes | bytearray | None", nullptr},
    {"getWriteProcessData", "_PortdevBase.Portdev", "bytes | bytearray", nullptr},
    {"getDeviceInfo", "_PortdevBase.Portdev", "dict[str, Any]", nullptr},
    {"getMasterInfo", "_PortdevBase.Portdev", "dict[str, Any] | None", nullptr},
    // streams and events
    {"getStreamTable", "_PortdevBase.PortmastDriver", "velkor.base.Toolkin.ProcessDataStreamTable | None", nullptr},
    {"getStreamTable", "_PortdevBase.Portdev", "velkor.base.Toolkin.ProcessDataStreamTable | None", nullptr},
    {"getPlotCanvas", "_PortdevBase.PortmastDriver", "list[Any]", nullptr},  // the canvases of the frames
    {"getEventCollection", "_PortdevBase.PortmastDriver", "list[Any]", nullptr},
    {"getEventCollection", "_PortdevBase.Portdev", "list[Any]", nullptr},
    {"popEventFifo", "_PortdevBase.PortmastDriver", "tuple[Any, Any, Any]", nullptr},
};

std::string text_of(nb::handle s) { return text_bytes(s); }

// The object a dotted path names inside a module; empty when it is missing.
nb::object resolve(nb::handle start, std::string_view path) {
    nb::object obj = nb::borrow(start);
    while (!path.empty() && obj.is_valid()) {
        size_t dot = path.find('.');
        std::string part(path.substr(0, dot));
        obj = get_attr_opt(obj, nb::str(part.c_str()));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return obj;
}

nb::object class_named(const char *within) {
    std::string_view w(within);
    size_t dot = w.find('.');
    std::string module = "velkor.base." + std::string(w.substr(0, dot));
    PyObject *mod = PyImport_GetModule(nb::str(module.c_str()).ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();  // that module is not loaded: nothing of it can be a base
    }
    return resolve(nb::steal(mod), w.substr(dot + 1));
}

// The class a static operation of `owner` names, as "module.Qualname"; empty
// when it cannot (abstract, or not a class).
std::string named_class(nb::handle owner, const char *operation) {
    nb::object fn = get_attr_opt(owner, nb::str(operation));
    if (!fn.is_valid()) return {};
    PyObject *cls = host_call([&] { return PyObject_CallNoArgs(fn.ptr()); });
    if (!cls) {
        clear_expected({PyExc_Exception});  // the abstract operation raises: the fallback names it
        return {};
    }
    nb::object held = nb::steal(cls);
    if (!PyType_Check(cls)) return {};
    return text_of(get_attr(held, ID("__module__"))) + "." + text_of(get_attr(held, ID("__qualname__")));
}

bool replace(std::string &text, std::string_view mark, const std::string &by) {
    size_t at = text.find(mark);
    if (at == std::string::npos) return true;
    if (by.empty()) return false;
    text.replace(at, mark.size(), by);
    return true;
}

}  // namespace

nb::object owner_class(nb::handle fn) {
    nb::object qualname = get_attr_opt(fn, ID("__qualname__"));
    nb::object module = get_attr_opt(fn, ID("__module__"));
    if (!qualname.is_valid() || !module.is_valid() || !PyUnicode_Check(qualname.ptr()) ||
        !PyUnicode_Check(module.ptr()))
        return nb::object();
    std::string q = text_of(qualname);
    size_t dot = q.rfind('.');
    if (dot == std::string::npos) return nb::object();  // a module function
    PyObject *mod = PyImport_GetModule(module.ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object owner = resolve(nb::steal(mod), std::string_view(q).substr(0, dot));
    if (!owner.is_valid() || !PyType_Check(owner.ptr())) return nb::object();
    return owner;
}

bool derives_from(nb::handle owner, const char *within) {
    nb::object cls = class_named(within);
    if (!cls.is_valid() || !PyType_Check(cls.ptr())) return false;
    return checked(PyObject_IsSubclass(owner.ptr(), cls.ptr())) != 0;
}

std::string method_name(nb::handle fn) {
    nb::object name = get_attr_opt(fn, ID("__name__"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return {};
    return text_of(name);
}

nb::object return_annotation(nb::handle fn) {
    nb::object owner;
    const Returns *r = row_for(fn, kTable, owner);
    if (!r) return nb::object();
    std::string text = r->annotation;
    if (!replace(text, "{master}", named_class(owner, "getMasterDriverType")) ||
        !replace(text, "{base}", named_class(owner, "getBaseDriverType")))
        text = r->fallback;
    return nb::str(text.c_str());
}

}  // namespace velkor::host
