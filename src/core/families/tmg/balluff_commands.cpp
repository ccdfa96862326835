// The command sets of Balluff masters: V1 (names, login, logout, reboot,
// log, LED status through the web pages) and V2 (V1 and the master clock
// through the telegram 0xB6).
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/number_text.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::master_core::equal;

namespace {

nb::object master_of(nb::handle self) { return get_attr(self, ID("_master")); }

// The position in the table is the code, 0 for "Emergency" up to 7 for "Debug", so the order must
// not change.
const char *const kSeverity[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational",
                                 "Debug"};
// Indexed by code as well, from 0 for "ECT" to 11 for "WEB_IF".
const char *const kOrigin[] = {"ECT", "EIP", "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER", "LLDP", "PNS", "SNMP", "SYS",
                               "UDP", "WEB_IF"};

// (MasterInfo key, form field of the configuration page)
const std::pair<const char *, const char *> kNames[] = {
    {"Name", "ModuleDesc"}, {"Location", "ModuleLoca"}, {"Contact", "ModuleCont"}};

// Posts the three names, or returns the current ones as a dict when none is given. An empty string
// counts as given, so it is posted as the new value.
nb::object config_names(nb::handle self, nb::handle nameArg, nb::handle location, nb::handle contact) {
    nb::object master = master_of(self);
    nb::object values[3] = {nb::borrow(nameArg), nb::borrow(location), nb::borrow(contact)};
    // A mapping as first argument supplies all three values; the separate location and contact
    // arguments are then ignored.
    if (is_instance(nameArg, host_class("collections.abc", "Mapping"))) {
        // keys matched without regard to letter case
        nb::dict folded;
        // Keys that differ only in case fall together, and the later one wins.
        for (nb::handle item : nameArg.attr("items")()) folded[to_str(item_of(item, 0)).attr("casefold")()] = item_of(item, 1);
        for (int i = 0; i < 3; ++i) values[i] = dict_get(folded, nb::str(kNames[i].first).attr("casefold")());
    }
    nb::object cfg = host_class("collections", "OrderedDict")();
    int given = 3;
    nb::object info;
    for (int i = 0; i < 3; ++i) {
        if (values[i].is_none()) {
            // Fetched at most once, and only if a name is missing.
            if (!info.is_valid()) info = master.attr(ID("getMasterInfo"))();
            --given;
            // Missing names are filled with the current ones, so the form always goes out
            // complete. With only a location given, `given` ends at 1 and the old name and contact
            // are posted along with it.
            values[i] = check(PyObject_GetItem(info.ptr(), nb::str(kNames[i].first).ptr()));
        }
        cfg[kNames[i].second] = values[i];
    }
    if (given) {
        master.attr(ID("_postHtml"))("/config.htm", cfg);
        return nb::none();
    }
    nb::dict names;
    for (int i = 0; i < 3; ++i) names[kNames[i].first] = values[i];
    return names;
}

// The outcome is read from the script in the returned page: first the code in its switch
// statement, then the message in the matching case.
nb::object login(nb::handle self, nb::handle password) {
    nb::object master = master_of(self);
    nb::dict form;
    form["Password"] = password;
    nb::object lines = master.attr(ID("_postHtml"))("/user.htm", form);
    nb::object code = master.attr(ID("_findLineData"))(lines, "chkDialog()", 1, "switch (\"", "\")");
    nb::object message = nb::str("unknown result");
    // Only a code of one character is looked up. Otherwise the message stays "unknown result" and
    // the login counts as failed.
    if (nb::len(code) == 1) {
        nb::object caseName = concat(concat(nb::str("case \""), code), nb::str("\""));
        message = master.attr(ID("_findLineData"))(lines, caseName, 3, " = \"", "\"");
    }
    // Success is recognised by this exact text alone, so a page with different wording raises an
    // error.
    if (!equal(message, nb::str("Successfully logged in.")))
        raise_driver(concat(nb::str("Login failed: "), message));
    return nb::none();
}

nb::object reboot(nb::handle self, nb::handle user, nb::handle password) {
    nb::object r = master_of(self).attr(ID("_postHtmlRaw"))("/reset", "cnf=true", nb::make_tuple(user, password));
    nb::object status = get_attr(r, ID("status"));
    // Any status other than 200 raises, with reason and status in the message.
    if (!equal(status, nb::int_(200)))
        raise_driver(percent_format(nb::str("Reboot failed: %s (%s)"), nb::make_tuple(get_attr(r, ID("reason")), status)));
    return nb::none();
}

// A code's name from a table; codes outside it stay as they are.
void name_code(nb::handle entry, Py_ssize_t i, const char *const *table, long size) {
    nb::object code = item_of(entry, i);
    // In Python a bool is also an int; without the second test True would turn into "Alert".
    if (!PyLong_Check(code.ptr()) || PyBool_Check(code.ptr())) return;
    long c = PyLong_AsLong(code.ptr());
    // -1 can be a real value or the sign of an error. If the number does not fit a long, the
    // pending exception must be cleared, or it would surface in a later call.
    if (c == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (c < 0 || c >= size) return;
    set_item_checked(entry, nb::int_(i), nb::str(table[c]));
}

nb::object get_log(nb::handle self) {
    nb::object log = master_of(self).attr(ID("_getJson"))("/log.jsn");
    // An empty log, or one whose first item is text instead of an entry, gives an empty list.
    if (nb::len(log) == 0 || PyUnicode_Check(item_of(log, 0).ptr())) return nb::list();
    for (nb::handle entry : log) {
        // Items 1 and 3 of each entry are overwritten in place, so the entries must be mutable.
        name_code(entry, 1, kSeverity, long(std::size(kSeverity)));
        name_code(entry, 3, kOrigin, long(std::size(kOrigin)));
    }
    return log;
}

// ---- LED status

nb::dict led_names() {
    nb::dict d;
    d["bkst"] = "off";
    d["gnst"] = "green";
    d["rdst"] = "red";
    d["yest"] = "yellow";
    d["rdfl"] = "red flashing";
    d["gnfl"] = "green flashing";
    return d;
}

// The meaning of a colour depends on the LED: "off" is "No Error" for SF but "0" for a C/Q pin.
nb::dict decode_names() {
    auto map = [](std::initializer_list<std::pair<const char *, const char *>> entries) {
        nb::dict m;
        for (auto &[k, v] : entries) m[k] = v;
        return m;
    };
    nb::dict voltage = map({{"green", "OK"}, {"red", "Error"}, {"red flashing", "Low"}});
    nb::dict d;
    // The four supply keys share one dict object, so a change through one key would show in all.
    for (const char *k : {"US", "UA", "US2", "UA2"}) d[k] = voltage;
    d["SF"] = map({{"off", "No Error"}, {"red", "System Error"}, {"red flashing", "DCP signal service"}});
    d["BF"] = map({{"off", "No Error"}, {"red", "No link or slow speed"}, {"red flashing", "No data exchange or no config"}});
    d["cq"] = map({{"off", "0"}, {"green", "IO-Link"}, {"green flashing", "n.C."}, {"yellow", "1"}, {"red", "short circuit"},
                   {"red flashing", "wrong device or data management failed"}});
    d["dio"] = map({{"off", "0"}, {"yellow", "1"}, {"red", "> Imax"}, {"red flashing", "short circuit"}});
    return d;
}

// Unknown keys come back unchanged, so an unfamiliar LED code still reaches the caller as the
// master sent it.
nb::object or_self(nb::handle table, nb::handle key) {
    nb::object v = dict_get(table, key);
    return v.is_none() ? nb::borrow(key) : v;
}

// Translates in two steps, from code to colour and from colour to meaning; without `decode` it
// stops at the colour. For US, "rdfl" becomes "red flashing" and then "Low". A colour without a
// meaning for that LED stays a colour.
nb::object get_status(nb::handle self, nb::handle decodeArg) {
    // Built once and never freed, so no destructor touches Python objects after the interpreter
    // has ended.
    static nb::handle leds = led_names().release(), decodes = decode_names().release();
    bool decode = truthy(decodeArg);
    auto decode_led = [&](nb::handle kind, nb::handle colour) -> nb::object {
        if (!decode) return nb::borrow(colour);
        nb::object m = dict_get(decodes, kind);
        return m.is_none() ? nb::borrow(colour) : or_self(m, colour);
    };
    nb::object master = master_of(self);
    nb::object record = item_of(master.attr(ID("_getJson"))("/index.jsn"), 0);
    auto field = [&](const std::string &name) {
        return check(PyObject_GetItem(record.ptr(), nb::str(name.c_str()).ptr()));
    };
    long n = as_long(get_attr(master, ID("numPorts")));
    nb::list cq, dio;
    for (long p = 0; p < n; ++p) {
        // Each port owns two consecutive LEDs, the even one for C/Q and the odd one for DIO: port
        // index 1 uses numbers 2 and 3, padded to two places.
        const std::string a = "p" + velkor::proto::padded(std::uint64_t(2 * p), 2) + "Led";
        const std::string b = "p" + velkor::proto::padded(std::uint64_t(2 * p + 1), 2) + "Led";
        cq.append(decode_led(nb::str("cq"), or_self(leds, field(a))));
        dio.append(decode_led(nb::str("dio"), or_self(leds, field(b))));
    }
    nb::dict out;
    out["C/Q"] = cq;
    out["DIO"] = dio;
    for (const char *f : {"US", "UA", "MODST", "NETST", "US2", "UA2"}) {
        std::string key = f;
        // The key is renamed before decoding because the meanings are filed under SF and BF, while
        // the record is still read by its own field name `f`.
        if (key == "MODST") key = "SF";
        if (key == "NETST") key = "BF";
        nb::str k(key.c_str());
        out[k] = decode_led(k, or_self(leds, field(f)));
    }
    return out;
}

// The payload is a big-endian count of seconds since 1970-01-01. Bytes 00 01 51 80 are 86400
// seconds and give 1970-01-02 00:00:00.
nb::object get_rtc(nb::handle self, nb::handle format) {
    nb::object master = master_of(self);
    nb::object address = get_attr(master, ID("address"));
    // Never freed: no destructor may run after the interpreter has ended.
    static nb::handle request = nb::object(to_bytes(telegram(0xB6, 0))).release();
    nb::object r = get_attr(master, ID("baseDrv"))
                       .attr(ID("_processTMG"))(address, request, get_attr(self, ID("_stat")), nb::arg("raiseErr") = false);
    // With raiseErr off, a failure shows as a None payload, and the second item then supplies the
    // bytes for the error text.
    nb::object payload = item_of(r, 0);
    if (payload.is_none())
        raise_driver(concat(concat(concat(nb::str("Failed to read RTC from "), address), nb::str(": ")),
                            nb::str(hex_delim(bytes_arg(item_of(r, 1)), ".").c_str())));
    nb::object seconds = host_class("builtins", "int").attr("from_bytes")(payload, "big");
    nb::handle dt = host_class("datetime", "datetime"), delta = host_class("datetime", "timedelta");
    nb::kwargs kw;
    kw["seconds"] = seconds;
    // Adding a timedelta to a fixed date keeps the host's time zone out; the result carries no
    // zone.
    nb::object value = check(PyNumber_Add(dt(1970, 1, 1).ptr(), delta(**kw).ptr()));
    // None or an empty format returns the datetime object itself instead of text.
    if (PyUnicode_Check(format.ptr()) && nb::len(format) > 0) return value.attr("strftime")(format);
    return value;
}

}  // namespace

// V1 must be built and stored first, since V2 takes it from tmg_ip_types() as its base class and
// inherits all its commands. The released references keep both types alive.
void define_balluff_commands(nb::handle balluff) {
    nb::object none = nb::none();
    ClassBuilder v1(balluff, "BalluffMasterCommandsV1", {tmg_ip_types().TmgIpMasterCommands},
                    "Balluff master commands.");
    v1.def("configNames", &config_names, nb::arg("name") = none, nb::arg("location") = none,
           nb::arg("contact") = none);
    v1.def("login", &login, nb::arg("password"));
    v1.def("logout", [](nb::handle self) {
        master_of(self).attr(ID("_postHtml"))("/user.htm", "Logout=Logout");
    });
    v1.def("reboot", &reboot, nb::arg("user"), nb::arg("password"));
    v1.def("getLog", &get_log);
    v1.def("clearLog", [](nb::handle self) {
        master_of(self).attr(ID("_postHtml"))("/intf.jsn", "command=ClearLog");
    });
    v1.def("getStatus", &get_status, nb::arg("decode") = true);
    tmg_ip_types().BalluffMasterCommandsV1 = v1.type().release();

    ClassBuilder v2(balluff, "BalluffMasterCommandsV2", {tmg_ip_types().BalluffMasterCommandsV1},
                    "Balluff master commands V2.");
    v2.def("getRTC", &get_rtc, nb::arg("format") = "%Y-%m-%d %H:%M:%S");
    tmg_ip_types().BalluffMasterCommandsV2 = v2.type().release();
}

}  // namespace velkor::families::tmg
