// The driver enumerations: module-level bases and types, the port and master
// enumerations nested in PortmastDriver and the event enumerations nested in
// Portdev.
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

using Members = std::vector<std::pair<std::string, nb::object>>;

// Keeps the order of the list, which becomes the definition order of the members.
Members ints(std::initializer_list<std::pair<const char *, long>> list) {
    Members out;
    for (auto &kv : list) out.emplace_back(kv.first, nb::int_(kv.second));
    return out;
}

long value_of(nb::handle member) {
    long v = PyLong_AsLong(member.ptr());
    // -1 alone proves nothing, because PyLong_AsLong returns it both on failure and for the number
    // -1; only a pending host error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

using velkor::host::equal;

// Plain lookup by member name, upper-cased.  A miss (no member of that
// name, an argument that cannot be upper-cased or looked up) becomes the one
// ValueError that names the class and repeats the argument; any other error
// (Ctrl-C in the lookup, MemoryError, a caller's own upper() or __hash__
// raising something else) reaches the caller unchanged.
nb::object from_str_plain(nb::handle cls, nb::handle name) {
    // Stays null when either upper() or the lookup fails, so both failures share the handling
    // below.
    PyObject *member = nullptr;
    if (PyObject *upper = host_call([&] { return PyObject_CallMethodNoArgs(name.ptr(), ID("upper").ptr()); })) {
        member = PyObject_GetItem(cls.ptr(), upper);
        Py_DECREF(upper);
    }
    if (member) return nb::steal(member);
    // A miss in the enumeration is a KeyError, covered by LookupError. An argument without
    // upper(), such as the number 5, gives AttributeError.
    clear_expected({PyExc_AttributeError, PyExc_TypeError, PyExc_LookupError});
    // Uses the argument as it was given, not the upper-cased text: looking up "foo" in Mode
    // reports "Mode 'foo' not defined".
    std::string msg = velkor::host::text_bytes(to_str(get_attr(cls, ID("__name__")))) + " '" +
                      velkor::host::text_bytes(to_str(name)) + "' not defined";
    PyErr_SetObject(PyExc_ValueError, velkor::host::text_from(msg).ptr());
    throw nb::python_error();
}

// Goes through the class attribute instead of calling from_str_plain directly, so a class that
// defines its own _fromStr is respected. The fromStr overrides below end here too when none of
// their special texts match.
nb::object from_str(nb::handle cls, nb::handle name) { return cls.attr(ID("_fromStr"))(name); }

nb::object member_name(nb::handle self) { return get_attr(self, ID("_name_")); }
nb::object member_value(nb::handle self) { return get_attr(self, ID("_value_")); }

// Enumeration members given by alias texts, tested before the name lookup.
nb::object from_alias(nb::handle cls, nb::handle name,
                      std::initializer_list<std::pair<const char *, const char *>> aliases) {
    // Aliases are compared as written, before any upper-casing; the first match wins and skips the
    // name lookup.
    for (auto &a : aliases)
        if (equal(name, nb::str(a.first))) return nb::getattr(cls, a.second);
    return from_str(cls, name);
}

nb::object make(nb::handle scope, const char *name, nb::handle base, const Members &members,
                const char *doc) {
    return make_enum(scope, name, base, members, doc);
}

// Looked up at call time, so the predicates can be registered before the finished enumeration is
// in place.
nb::handle predicate_enum(const char *name) { return nb::getattr(types().module, name); }

template <const char *Member>
bool is_plot_backend(nb::handle self) {
    return equal(self, nb::getattr(predicate_enum("PlotBackendEnum"), Member));
}
// Named arrays because a string literal cannot be a template argument. The texts are member names,
// not values: the member TK has the value "Tk".
constexpr char kAuto[] = "AUTO", kTk[] = "TK", kQt6[] = "QT6", kPySide6[] = "PySide6";

}  // namespace

// Has to run before define_port_enums and define_event_enums, which take t.DrvEnum as the base of
// most of their types. The reference to each finished type is released into types().
void define_module_enums(nb::module_ &m) {
    Types &t = types();
    nb::handle Enum = host_class("enum", "Enum"), IntEnum = host_class("enum", "IntEnum");

    t.SubAccMode = make(m, "SubAccMode", Enum,
                        ints({{"NONE", 0}, {"DIRECT", 1}, {"INDIRECT_RECORD", 2}, {"INDIRECT_ARRAY", 3}}),
                        "Sub index access mode.\n"
                        "NONE: No sub index access\n"
                        "DIRECT: Direct sub index access\n"
                        "INDIRECT_RECORD: Indirect (emulated) record sub index access\n"
                        "INDIRECT_ARRAY: Indirect (emulated) array sub index access")
                       .release();

    // A plain class with integer attributes, not an enumeration, so combining the flags gives
    // ordinary numbers. READ_PROCESS_DATA is 16 + 4 = 20. RW_MASK drops the two lowest bits, where
    // DEVICE and RAW lie: 21 & 0xFC = 20, so DEVICE combined with READ_PROCESS_DATA leaves
    // READ_PROCESS_DATA.
    ClassBuilder mdf(m, "MultiDataFunc", {}, "Multi data function");
    for (auto &kv : std::initializer_list<std::pair<const char *, long>>{
             {"MASTER", 0}, {"DEVICE", 1}, {"RAW", 2}, {"READ", 4}, {"WRITE", 8},
             {"PROCESS_DATA", 16}, {"READ_PROCESS_DATA", 16 + 4}, {"WRITE_PROCESS_DATA", 16 + 8},
             {"DIGITAL_IO", 32}, {"READ_DIGITAL_INPUT", 32 + 4}, {"WRITE_DIGITAL_OUTPUT", 32 + 8},
             {"RW_MASK", 0xFC}})
        mdf.attr(kv.first, nb::int_(kv.second));
    t.MultiDataFunc = mdf.type().release();

    // Made without members because the host refuses to subclass an enumeration that has some. What
    // is defined here is inherited by the derived types, so their str() is the member name, for
    // example "OPERATE".
    ClassBuilder drv(make(m, "DrvEnum", IntEnum, {}, "Base driver enum class"));
    drv.def("__str__", &member_name);
    drv.def_class("fromStr", &from_str, nb::arg("name"));
    drv.def_class("_fromStr", &from_str_plain, nb::arg("name"), "Helper for inheritance");
    t.DrvEnum = drv.type().release();

    // Here str() gives the value instead of the name, so PlotBackendEnum.TK prints as "Tk". There
    // is no fromStr on this base, and its upper-cased lookup would not find the mixed-case member
    // PySide6.
    ClassBuilder drvs(make(m, "DrvStrEnum", Enum, {}, "Base driver str enum class"));
    drvs.def("__str__", &member_value);
    t.DrvStrEnum = drvs.type().release();

    Members backends;
    for (auto name : {std::pair{"AUTO", "auto"}, {"TK", "Tk"}, {"PySide6", "PySide6"}, {"QT6", "Qt6"}})
        backends.emplace_back(name.first, nb::str(name.second));
    ClassBuilder plot(make(m, "PlotBackendEnum", t.DrvStrEnum, backends, nullptr));
    plot.def("isAuto", &is_plot_backend<kAuto>);
    plot.def("isTk", &is_plot_backend<kTk>);
    plot.def("isQt6", &is_plot_backend<kQt6>);
    plot.def("isPySide6", &is_plot_backend<kPySide6>);
    // Asks the other two predicates through the object, so an override of either one counts here.
    // AUTO is neither and gives False.
    plot.def("isQt", [](nb::handle self) -> nb::object {
        nb::object r = self.attr(ID("isPySide6"))();
        return truthy(r) ? r : self.attr(ID("isQt6"))();
    });
    t.PlotBackendEnum = plot.type().release();
}

// Needs t.DrvEnum from define_module_enums and t.Toolkin to be set already, since both supply base
// classes here.
void define_port_enums(nb::handle pm) {
    Types &t = types();
    nb::handle IntEnum = host_class("enum", "IntEnum");

    ClassBuilder ipc(pm, "IpMasterCommands", {nb::getattr(t.Toolkin, "MasterCommands")},
                     "Base IP master commands.");
    // The command object reaches the driver through its master: the driver is the master's baseDrv
    // and receives the master's address. The driver's result is dropped, so the caller gets None.
    ipc.def("discoveryBlink", [](nb::handle self) {
        nb::object master = get_attr(self, ID("_master"));
        get_attr(master, ID("baseDrv")).attr(ID("discoveryBlink"))(get_attr(master, ID("address")));
    }, "Activate discovery blinking for the master.");
    t.IpMasterCommands = ipc.type().release();

    // The combined members share the READ and WRITE bits, so a test must compare the whole value:
    // 17 (READ_DIGITAL_INPUT) & 9 (READ_PROCESSDATA) is 1, which is not zero although bit 8 is
    // missing. These numbers differ from those of MultiDataFunc, where READ is 4.
    t.MultiDataCapabilities =
        make(pm, "MultiDataCapabilities", IntEnum,
             ints({{"READ", 1}, {"WRITE", 2}, {"PROCESSDATA_VALID", 4}, {"READ_PROCESSDATA", 8 + 1},
                   {"WRITE_PROCESSDATA", 8 + 2}, {"READ_DIGITAL_INPUT", 16 + 1},
                   {"WRITE_DIGITAL_OUTPUT", 16 + 2}, {"MULTI_PORT", 128}}),
             "Multi data capabilities")
            .release();
    t.MultiDataWriteMode = make(pm, "MultiDataWriteMode", IntEnum,
                                ints({{"MDW_ERR_RETURN", 0}, {"MDW_ERR_FAIL", 1}}),
                                "Multi data write error mode")
                               .release();
    // With DrvEnum as base, the members can be found by text in any case: fromStr("com3") gives
    // COM3, value 2.
    t.BaudRate = make(pm, "BaudRate", t.DrvEnum, ints({{"COM1", 0}, {"COM2", 1}, {"COM3", 2}}),
                      "Baud rate.")
                     .release();

    // The predicates below test numeric ranges, so a new or renumbered member must be checked
    // against each of them.
    ClassBuilder mode(make(pm, "Mode", t.DrvEnum,
                           ints({{"INACTIVE", 0}, {"SIO_INPUT", 1}, {"SIO_INVERTED_INPUT", 2},
                                 {"SIO_DIAGNOSTIC_INPUT", 3}, {"SIO_OUTPUT", 4}, {"STARTUP", 5},
                                 {"PREOPERATE", 6}, {"PREOPERATE_FALLBACK", 7}, {"OPERATE", 8},
                                 {"OPERATE_FALLBACK", 9}, {"FALLBACK", 10}, {"SIO_PARAM_INPUT", 11},
                                 {"UNKNOWN", 256}}),
                           "IO-Link port mode."));
    // Only the two exact states count; PREOPERATE_FALLBACK and OPERATE_FALLBACK give False. The
    // class is fetched through PortmastDriver at call time, so Mode must be reachable under that
    // name.
    mode.def("activated", [](nb::handle self) {
        nb::object cls = nb::getattr(types().PortmastDriver, "Mode");
        return equal(self, nb::getattr(cls, "OPERATE")) || equal(self, nb::getattr(cls, "PREOPERATE"));
    });
    mode.def("inactive", [](nb::handle self) { return value_of(self) == 0; });
    // SIO_PARAM_INPUT has the value 11, apart from the other inputs at 1 to 3, and so needs its
    // own test.
    mode.def("isSioInput", [](nb::handle self) {
        long v = value_of(self);
        return (1 <= v && v <= 3) || v == 11;
    });
    mode.def("isSioOutput", [](nb::handle self) { return value_of(self) == 4; });
    // 11 is the highest regular mode, so UNKNOWN (256) passes, as would any member added above 11.
    mode.def("isUnknown", [](nb::handle self) { return value_of(self) > 11; });
    t.Mode = mode.type().release();

    ClassBuilder dio(make(pm, "DioMode", t.DrvEnum,
                          ints({{"DISABLED", 0}, {"INPUT", 1}, {"OUTPUT", 2}, {"DIAGNOSTIC_INPUT", 3},
                                {"INVERTED_INPUT", 4}, {"NOT_SUPPORTED", 255}}),
                          "Digital input/output mode."));
    // Not a simple range, because OUTPUT (2) lies between the input modes 1, 3 and 4.
    dio.def("isInput", [](nb::handle self) {
        long v = value_of(self);
        return v == 1 || v == 3 || v == 4;
    });
    dio.def("isOutput", [](nb::handle self) { return value_of(self) == 2; });
    // NOT_SUPPORTED (255) is the member above 4, so it counts as unknown.
    dio.def("isUnknown", [](nb::handle self) { return value_of(self) > 4; });
    t.DioMode = dio.type().release();

    // Bit flags: 128 is set in every value but DISABLED, 1 adds upload and 2 adds download, so
    // UPLOAD_DOWNLOAD is 128 + 1 + 2 = 131.
    ClassBuilder dsc(make(pm, "DataStorageCfg", t.DrvEnum,
                          ints({{"DISABLED", 0}, {"ENABLED", 128}, {"UPLOAD", 129}, {"DOWNLOAD", 130},
                                {"UPLOAD_DOWNLOAD", 131}}),
                          "Data Storage port config."));
    dsc.def("hasUpload", [](nb::handle self) { return (value_of(self) & 1) > 0; });
    // The mask 3 covers both direction bits: 130 & 3 = 2 gives True, while plain ENABLED gives 128
    // & 3 = 0 and False.
    dsc.def("hasUpOrDownload", [](nb::handle self) { return (value_of(self) & 3) > 0; });
    t.DataStorageCfg = dsc.type().release();

    // Plain numbers, unlike the flags of DataStorageCfg: CLEAR is 3 and does not mean upload and
    // download together.
    t.DataStorageCmd = make(pm, "DataStorageCmd", t.DrvEnum,
                            ints({{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}}), "Data Storage command.")
                           .release();

    ClassBuilder iol(make(pm, "IolVersion", t.DrvEnum, ints({{"IOL_10", 0x10}, {"IOL_11", 0x11}}),
                          "IO-Link revision."));
    // Accepts "1.0" and "1.1" besides the member names. The third character picks the member, and
    // fromStr is called again with its name; that name matches neither text, so the second call
    // goes on to from_str and the recursion ends.
    iol.def_class("fromStr", [](nb::handle cls, nb::handle name) -> nb::object {
        for (const char *text : {"1.0", "1.1"})
            if (equal(name, nb::str(text)))
                return cls.attr(ID("fromStr"))(nb::str(text[2] == '0' ? "IOL_10" : "IOL_11"));
        return from_str(cls, name);
    }, nb::arg("name"));
    t.IolVersion = iol.type().release();

    t.InspectionLevel = make(pm, "InspectionLevel", t.DrvEnum,
                             ints({{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2},
                                   {"FAMILY_COMPATIBLE", 3}}),
                             "Inspection level (validation).")
                            .release();
}

// Like the port enumerations, these need t.DrvEnum to exist already.
void define_event_enums(nb::handle pd) {
    Types &t = types();
    t.EventInstance = make(pd, "EventInstance", t.DrvEnum,
                           ints({{"UNKNOWN", 0}, {"PL", 1}, {"DL", 2}, {"AL", 3}, {"APPLICATION", 4}}),
                           "Event instance")
                          .release();

    // The numbers rise with severity, so members can be compared as integers; DEBUG is -1 to lie
    // below INFO at 0.
    ClassBuilder type(make(pd, "EventType", t.DrvEnum,
                           ints({{"DEBUG", -1}, {"INFO", 0}, {"NOTIFICATION", 1}, {"WARNING", 2},
                                 {"ERROR", 3}, {"CRITICAL", 4}, {"ALERT", 5}, {"EMERGENCY", 6}}),
                           "Event type (severity)"));
    // Replaces the inherited fromStr for this type: "NOTICE" gives NOTIFICATION, while "warning"
    // matches no alias and is found as WARNING by the name lookup.
    type.def_class("fromStr", [](nb::handle cls, nb::handle name) {
        return from_alias(cls, name, {{"NOTICE", "NOTIFICATION"}});
    }, nb::arg("name"));
    t.EventType = type.type().release();

    ClassBuilder mode(make(pd, "EventMode", t.DrvEnum,
                           ints({{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}}),
                           "Event mode."));
    // Adds the present-tense forms and the spelling without an underscore: "APPEARS" gives
    // APPEARED and "SINGLESHOT" gives SINGLE_SHOT.
    mode.def_class("fromStr", [](nb::handle cls, nb::handle name) {
        return from_alias(cls, name, {{"SINGLESHOT", "SINGLE_SHOT"}, {"APPEARS", "APPEARED"},
                                      {"DISAPPEARS", "DISAPPEARED"}});
    }, nb::arg("name"));
    t.EventMode = mode.type().release();

    ClassBuilder src(make(pd, "EventSource", t.DrvEnum,
                          ints({{"DEVICE", 0}, {"PORT", 1}, {"MASTER", 2}, {"GATEWAY", 3}}),
                          "Event source."));
    // Calling the enumeration with a number returns the member of that value: a true argument
    // gives 2, MASTER, and a false one 0, DEVICE. PORT and GATEWAY do not come out of this method.
    src.def_static("fromSimple", [](nb::handle value) {
        return types().EventSource(truthy(value) ? 2 : 0);
    }, nb::arg("value"), "Get simple source (device or master)");
    // True for everything but DEVICE, so PORT and GATEWAY count as well.
    src.def("isMaster", [](nb::handle self) { return value_of(self) > 0; });
    // True for DEVICE (0) and PORT (1). PORT therefore satisfies both this test and isMaster.
    src.def("hasPort", [](nb::handle self) { return value_of(self) <= 1; });
    t.EventSource = src.type().release();
}

}  // namespace velkor::framework
