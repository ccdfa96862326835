// RestCommDriver: the request layer of the REST family (every request of a
// REST master passes through `_getTlg`), the resource paths from host
// values, the interface description with its error-code table, and the
// master identification.
#include <optional>

#include "families/rest/rest_error_list.hpp"
#include "families/rest/rest_internal.hpp"
#include "families/rest/rest_paths.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/failures.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
namespace P = velkor::families::rest::paths;

// One table for the whole family, created on first use. The define functions fill its slots with
// released references, so the types stay alive, and a slot may be read only after its class was
// defined.
RestTypes &rest_types() {
    static RestTypes t;
    return t;
}

// -- helpers

std::string utf8(nb::handle text) {
    // The length is taken along with the pointer, so a text with an embedded NUL is copied whole.
    // An object that is no str, or a text that cannot be encoded, throws with the Python error
    // set.
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<std::size_t>(n));
}

namespace {

nb::object text(const std::string &s) { return (check(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size()))); }

nb::object str_of(nb::handle v) { return check(PyObject_Str(v.ptr())); }

// No base and None both give nullopt, which leaves the default to the path functions. Other
// objects than text are converted with str().
std::optional<std::string> base_text(nb::handle base) {
    if (!base.is_valid() || base.is_none()) return std::nullopt;
    return utf8(PyUnicode_Check(base.ptr()) ? nb::borrow(base) : str_of(base));
}

// The wire number of a port: a text unchanged, anything else port + 1.
std::string wire_port(nb::handle port) {
    if (PyUnicode_Check(port.ptr())) return utf8(port);
    // The fast path is for exact ints. A bool or another number type takes the Python addition
    // below, where True gives "2".
    if (PyLong_CheckExact(port.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        // -1 is both a valid value and the error return, so it counts as a failure only if an
        // exception is set.
        if (!overflow && !(v == -1 && PyErr_Occurred())) return P::wire_port(v);
        // An int too large for long long arrives here too; the addition below handles it at full
        // size.
        PyErr_Clear();
    }
    nb::object one = nb::int_(1);
    return utf8(str_of(check(PyNumber_Add(port.ptr(), one.ptr()))));
}

// Lets callers give a number or its text: 3 and "3" both yield "3".
std::string number_text(nb::handle v) { return utf8(PyUnicode_Check(v.ptr()) ? nb::borrow(v) : str_of(v)); }

nb::handle json_module() {
    // The module reference is looked up once and kept for later calls.
    static nb::handle json = host_module("json");
    return json;
}

}  // namespace

nb::object join(nb::handle a, const char *b) { return concat(a, nb::str(b)); }
nb::object join(nb::handle a, nb::handle b) { return concat(a, b); }

nb::object stat_of(nb::handle master, long port) { return master.attr(ID("_getStat"))(port); }
nb::object stat_of(nb::handle master, nb::handle port) { return master.attr(ID("_getStat"))(port); }

nb::object frontend_logger() { return velkor::framework::master_core::frontend_logger(); }

// Writes JSON without blanks after commas and colons, for example {"value":[1,2]}. The separator
// tuple is made once and never freed.
nb::object json_compact(nb::handle value) {
    static nb::handle seps = nb::make_tuple(",", ":").release();
    return json_module().attr(ID("dumps"))(value, nb::arg("separators") = seps);
}

// Subclasses of RequestException match as well.
bool is_request_error(const nb::python_error &e) { return e.matches(tk().RequestException); }

// Meant for errors that carry a code attribute; its user here checks is_request_error first.
nb::object error_code(const nb::python_error &e) { return get_attr(e.value(), ID("code")); }

// A list is taken as the values themselves, while another reply must have the key "value", or the
// lookup raises.
nb::object reply_values(nb::handle reply) {
    if (PyList_Check(reply.ptr())) return nb::borrow(reply);
    return nb::borrow(reply)[nb::str("value")];
}

// The key occurs in two spellings. The second is tried when the first is absent or null, and None
// comes back when neither has a value.
nb::object reply_iolink(nb::handle reply) {
    nb::object iol = dict_get(reply, nb::str("iolink"));
    if (iol.is_none()) iol = dict_get(reply, nb::str("ioLink"));
    return iol;
}

// Prefers "text" and falls back to "message"; the result is None if both are missing, so callers
// must allow for that.
nb::object reply_text(nb::handle error) {
    nb::object text = dict_get(error, nb::str("text"));
    if (text.is_none()) text = dict_get(error, nb::str("message"));
    return text;
}

// Raw bytes have no JSON form, so they travel as a list of numbers: the bytes 01 FF become
// {"value":[1,255]}. Other values are put in unchanged.
nb::object value_body(nb::handle value) {
    nb::dict body;
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        body["value"] = (check(PySequence_List(value.ptr())));
    else
        body["value"] = value;
    return std::move(body);
}

// -- resource paths

nb::object base_adr(nb::handle base) { return text(P::base(base_text(base))); }
nb::object masters_adr(nb::handle base) { return text(P::masters(base_text(base))); }
nb::object master_adr(nb::handle masterNumber, nb::handle base) {
    return text(P::master(number_text(masterNumber), base_text(base)));
}
nb::object port_adr(nb::handle port, nb::handle masterNumber, nb::handle base) {
    // An invalid handle, meaning no master number was given, stands for master 1.
    std::string master = masterNumber.is_valid() ? number_text(masterNumber) : std::string("1");
    return text(P::port(wire_port(port), master, base_text(base)));
}
nb::object devs_adr(nb::handle base) { return text(P::devices(base_text(base))); }
// Accepts three forms: a text is the finished alias, a tuple is (master, port), and anything else
// is a port of master 1. The tuple (2, 3) therefore uses master "2" and wire port "4", and a plain
// 0 uses "1" and "1".
nb::object dev_adr(nb::handle alias, nb::handle base) {
    std::string name;
    if (PyUnicode_Check(alias.ptr())) {
        name = utf8(alias);
    } else if (PyTuple_Check(alias.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(alias.ptr());
        // The tuple macros below do not check bounds, so the size is settled first. The messages
        // match those of a failed Python unpacking.
        if (n != 2) {
            if (n > 2) raise(PyExc_ValueError, nb::str("too many values to unpack (expected 2)"));
            raise(PyExc_ValueError,
                  percent_format(nb::str("not enough values to unpack (expected 2, got %d)"), nb::make_tuple(n)));
        }
        name = P::alias(number_text(PyTuple_GET_ITEM(alias.ptr(), 0)), wire_port(PyTuple_GET_ITEM(alias.ptr(), 1)));
    } else {
        name = P::alias("1", wire_port(alias));
    }
    return text(P::device(name, base_text(base)));
}
nb::object param_adr(nb::handle index, nb::handle subIdx) {
    nb::object zero = nb::int_(0);
    // A subindex of 0 or less selects the path of the whole parameter without a subindex part. The
    // value has to be comparable with an int, so a text raises here.
    bool gt = compare(subIdx, zero, Py_GT);
    return text(P::parameter(number_text(index), gt ? number_text(subIdx) : std::string(), gt));
}
nb::object gateway_adr() { return text(P::gateway()); }
nb::object gateway_event_adr() { return text(P::gateway_events()); }
// join adds no separator, so the name directly follows whatever dev_adr returns. Since port is
// passed on as it is, the alias and tuple forms work here too.
nb::object block_adr(nb::handle port) { return join(dev_adr(port), "blockparametrization"); }
nb::object ds_adr(nb::handle port) { return join(port_adr(port), "datastorage"); }
nb::object iol_event_adr(nb::handle port) { return join(dev_adr(port), "events"); }

// -- request layer

namespace {

// None means no body, and a text counts as already encoded and is sent as it stands. Bytes become
// a list of numbers, and everything else is dumped as JSON.
nb::object encode_body(nb::handle data) {
    if (data.is_none() || PyUnicode_Check(data.ptr())) return nb::borrow(data);
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()))
        return json_compact((check(PySequence_List(data.ptr()))));
    return json_compact(data);
}

nb::object member(nb::handle d, const char *name) { return dict_get(d, nb::str(name)); }

// Turns an error reply into the fitting exception and never returns. A nested iolinkError comes
// first because it holds the more specific cause.
[[noreturn]] void raise_error_reply(nb::handle address, nb::handle reply, nb::handle code, nb::handle iodd) {
    nb::object iol = member(reply, "iolinkError");
    if (truthy(iol)) {
        nb::object devCode = member(iol, "code");
        nb::object devText = reply_text(iol);
        // A text from the reply is used directly. Without one, the exception gets the code and the
        // iodd instead.
        if (truthy(devText)) raise(tk().IOLinkException, devText, devCode);
        raise(tk().IOLinkException, devCode, iodd);
    }
    nb::object txt = reply_text(reply);
    nb::object c150 = nb::int_(150);
    // Code 150 gets an exception type of its own; other codes become a RequestException. Both
    // carry the code, so callers can decide by it.
    if (velkor::framework::master_core::equal(code, c150))
        raise(tk().PermissionDeniedException,
              percent_format(nb::str("%s for %s (%s)"), nb::make_tuple(txt, address, code)), code);
    raise(tk().RequestException,
          percent_format(nb::str("Request failed for %s: %s (%s)"), nb::make_tuple(address, txt, code)), code);
}

}  // namespace

// Encodes the body, sends it, parses the JSON answer and raises if the answer reports an error. An
// empty answer gives None, so callers must handle None as well as dicts and lists.
nb::object get_tlg(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                   nb::handle auth, nb::handle iodd, nb::handle noLock, nb::handle timeout, nb::handle req) {
    // Taken before the body is encoded, so the measured time covers encoding, any waiting in the
    // send function, the transfer and the parsing.
    double start = velkor::toolkin::monotonic_seconds();
    nb::object body = encode_body(data);
    nb::object answer =
        velkor::framework::net::http_send_rcv(sendRcv, address, adr, body, stat, auth, noLock, timeout, req);
    nb::object result = nb::none();
    if (!answer.is_none() && truthy(answer)) {
        nb::object loads = json_module().attr(ID("loads"));
        PyObject *r = velkor::host::host_call([&] { return PyObject_CallOneArg(loads.ptr(), answer.ptr()); });
        if (!r) {
            // json.loads reports bad input as a ValueError, which becomes a RequestException with
            // code 0. Other exceptions go on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            raise(tk().RequestException,
                  percent_format(nb::str("Request failed for %s: Invalid JSON data"), nb::make_tuple(address)), 0);
        }
        result = nb::steal(r);
    }
    // Recorded before the error check, so replies that carry an error code count too. An answer
    // that is not valid JSON has already raised and is not counted.
    if (stat.is_valid() && !stat.is_none() && truthy(stat)) {
        nb::object elapsed = nb::float_(velkor::toolkin::monotonic_seconds() - start);
        get_attr(stat, ID("receiveDuration")).attr(ID("add"))(elapsed);
    }
    // Only a dict can report an error here. A list passes through, and so does a dict whose code
    // is missing, null or 0.
    if (PyDict_Check(result.ptr())) {
        nb::object code = member(result, "code");
        if (truthy(code)) raise_error_reply(address, result, code, iodd);
    }
    return result;
}

// The request path for a master object: address, send function and credentials come from its
// attributes at each call, so a change to them takes effect with the next request.
nb::object master_tlg(nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle iodd,
                      nb::handle noLock, nb::handle timeout) {
    nb::object addr = get_attr(self, ID("_commAddr"));
    nb::object send = get_attr(self, ID("_sendRcv"));
    nb::object auth = get_attr(self, ID("_auth"));
    nb::object zero = nb::int_(0);
    // An omitted time-out arrives as an invalid handle and is sent on as 0.
    return get_tlg(addr, send, adr, stat, data, auth, iodd, noLock, timeout.is_valid() ? timeout : zero,
                   nb::none());
}

namespace {

// For requests where one error code simply means that there is nothing to return. If the
// RequestException carries noneCode, the result is None, which a caller cannot tell from an empty
// answer.
nb::object get_tlg_none_code(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat,
                             nb::handle noneCode, nb::handle data, nb::handle auth, nb::handle iodd,
                             nb::handle noLock, nb::handle timeout) {
    try {
        return get_tlg(address, sendRcv, adr, stat, data, auth, iodd, noLock, timeout, nb::none());
    } catch (nb::python_error &e) {
        if (!is_request_error(e)) throw;
        // Errors with another code are thrown on with their original Python traceback.
        if (!velkor::framework::master_core::equal(error_code(e), noneCode)) throw;
        return nb::none();
    }
}

// Wraps the value in a dict before it reaches encode_body. This matters for texts: sent bare they
// would go out as a finished body, while here they become {"value":"abc"}.
nb::object set_tlg_value(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle value,
                         nb::handle auth, nb::handle iodd, nb::handle noLock, nb::handle asStr) {
    // asStr changes nothing: every value travels as its own JSON type.
    nb::object zero = nb::int_(0);
    return get_tlg(address, sendRcv, adr, stat, value_body(value), auth, iodd, noLock, zero, nb::none());
}

// -- the interface description

void read_json_codes() {
    // The dict sits on the class and is filled in place, so all drivers share it. Once it has
    // entries, later constructions return here and the YAML file is not parsed again.
    nb::object codes = get_attr(rest_types().RestCommDriver, ID("_jsonCodes"));
    if (length(codes) > 0) return;
    nb::object ospath = nb::borrow(host_module("os.path"));
    // The description file is looked for in the directory of the velkor.base._Portdev module,
    // independent of the working directory.
    nb::object file = get_attr(nb::module_::import_("velkor.base._Portdev"), ID("__file__"));
    nb::object path = ospath.attr("join")(ospath.attr("dirname")(ospath.attr("abspath")(file)),
                                          "JSON_for_IO-Link.yaml");
    nb::object tree;
    {
        nb::object f = host_class("builtins", "open")(path, nb::arg("encoding") = "utf-8");
        // The file is closed on both ways out, and a parse error still reaches the caller.
        try {
            // PyYAML's C parser where it was built with libyaml: the same
            // tree, several times faster than its Python parser.
            nb::handle yaml = host_module("yaml");
            nb::object loader = nb::getattr(yaml, "CSafeLoader", nb::none());
            if (loader.is_none()) loader = yaml.attr("SafeLoader");
            tree = yaml.attr("load")(f, nb::arg("Loader") = loader);
        } catch (nb::python_error &) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    // The whole parsed description stays available on the class besides the table taken from it.
    set_attr(rest_types().RestCommDriver, ID("_tree"), tree);
    nb::object description = tree[nb::str("info")][nb::str("description")];
    std::string desc = utf8(description);
    // The table is part of the free text of the description. Each entry found is stored as code ->
    // (message, remark), with the code as text, and a code found twice keeps its last entry.
    for (const auto &e : error_list::scan(desc))
        codes[text(e.code)] = nb::make_tuple(text(e.message), text(e.remark));
}

// Identifies a device in two steps: the gateway's identification shows whether it is a REST master
// at all, then master 1 supplies the details. Errors of either request reach the caller.
nb::object get_master_info(nb::handle address, nb::handle options, nb::handle sendRcv, nb::handle stat,
                           nb::handle noLock) {
    nb::dict result;
    result["Address"] = address;
    // Read from the class at each call, so a discoverTimeout set through refreshOptions applies
    // here. It limits the first request; the second one passes 0.
    nb::object timeout = get_attr(rest_types().RestIpBaseDriver, ID("_discoverTimeout"));
    nb::object gw = get_tlg(address, sendRcv, join(gateway_adr(), "identification"), stat, nb::none(), nb::none(),
                            nb::none(), noLock, timeout, nb::none());
    // Another web server may also answer with valid JSON, so both keys must be present before the
    // reply is accepted.
    bool isRest = PyDict_Check(gw.ptr()) && has_key(gw, nb::str("vendorName")) && has_key(gw, nb::str("macAddress"));
    if (!isRest) raise(tk().DriverException, "Not a REST API master");
    nb::object zero = nb::int_(0);
    nb::object mi = get_tlg(address, sendRcv, join(master_adr(nb::int_(1), nb::none()), "identification"), stat,
                            nb::none(), nb::none(), nb::none(), noLock, zero, nb::none());
    nb::handle toolkin = tk().module;
    // The keys are first brought into the capitalised form with blanks, as in "Mac Address" for
    // macAddress. Two of them are then renamed, so that "Vendor Id" becomes "Vendor ID".
    nb::object conv = toolkin.attr("dictRename")(toolkin.attr("dictRenameCapitals")(mi),
                                                 nb::make_tuple("Firmware Revision", "Vendor Id"),
                                                 nb::make_tuple("Firmware Version", "Vendor ID"));
    result.update(conv);
    nb::object gwc = toolkin.attr("dictRenameCapitals")(gw);
    // Set after the update, so the gateway's address replaces a "Mac Address" that the master's
    // reply may have brought along.
    result["Mac Address"] = gwc[nb::str("Mac Address")];
    return std::move(result);
}

}  // namespace

// Has to run before the other define functions of the family, because they take RestCommDriver
// from rest_types() as a base class.
void define_rest_comm(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "RestCommDriver", {}, "REST API communication driver.");
    c.attr("FORMAT", nb::str(std::string(P::kByteArray).c_str()));
    c.attr("_tree", none);
    // Created empty here and filled when the first driver is constructed, so importing the module
    // does not read the YAML file.
    c.attr("_jsonCodes", nb::dict());
    rest_types().RestCommDriver = c.type().release();

    nb::object ps = make_enum(c.type(), "PortStatus", fw().DrvEnum,
                              {{"NOT_CONNECTED", nb::int_(0)}, {"PREOPERATE", nb::int_(1)},
                               {"OPERATE", nb::int_(2)}, {"COMM_ERROR", nb::int_(3)}},
                              "Port status");
    // True for PREOPERATE (1) and OPERATE (2), False for NOT_CONNECTED (0) and COMM_ERROR (3).
    ClassBuilder(ps).def("active", [](nb::handle self) {
        long v = PyLong_AsLong(self.ptr());
        // PyLong_AsLong returns -1 on failure, so the exception state has to be asked before the
        // value is trusted.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return v == 1 || v == 2;
    });
    rest_types().PortStatus = ps.release();

    c.def("__init__", [](nb::handle self) { read_json_codes(); });
    // Does nothing at this level and returns None.
    c.def("_checkUpdateEvents", [](nb::handle self, nb::handle address) { return nb::none(); },
          nb::arg("address") = none);
    velkor::framework::master_core::register_idle_event_poll(c.type());
    // Static, so a request can be made without a driver instance, given an address and a send
    // function.
    c.def_static("_getTlg", &get_tlg, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"),
                 nb::arg("data") = none, nb::arg("auth") = none, nb::arg("iodd") = none, nb::arg("noLock") = false,
                 nb::arg("timeout") = 0, nb::arg("req") = none, "Request data and return result");
    c.def_static("_getTlgWithNoneCode", &get_tlg_none_code, nb::arg("address"), nb::arg("sendRcvFnc"),
                 nb::arg("adr"), nb::arg("stat"), nb::arg("noneCode"), nb::arg("data") = none,
                 nb::arg("auth") = none, nb::arg("iodd") = none, nb::arg("noLock") = false,
                 nb::arg("timeout") = 0);
    c.def_static("_setTlgValue", &set_tlg_value, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"),
                 nb::arg("stat"), nb::arg("value"), nb::arg("auth") = none, nb::arg("iodd") = none,
                 nb::arg("noLock") = false, nb::arg("asStr") = false);
    c.def_static("_setTlgValueStr",
                 [](nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle value,
                    nb::handle auth, nb::handle iodd, nb::handle noLock) {
                     // Passes asStr as True, which leaves the request the same as that of
                     // `_setTlgValue`.
                     return set_tlg_value(address, sendRcv, adr, stat, value, auth, iodd, noLock, Py_True);
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
                 nb::arg("auth") = none, nb::arg("iodd") = none, nb::arg("noLock") = false);
    c.def_static("_readJsonCodes", []() { read_json_codes(); });
    // Static because identification happens before a master object exists; the base driver calls
    // it through the class with its own send function.
    c.def_static("_getMasterInfo", &get_master_info, nb::arg("address"), nb::arg("options"),
                 nb::arg("sendRcvFnc"), nb::arg("stat"), nb::arg("noLock") = false);
}

}  // namespace velkor::families::rest
