// IfmCommDriver: the ifm JSON request protocol over any transport function
// (request texts, reply judgement, the getdata / getdatamulti / setdata and
// datachanged services), the walks of a master's address tree and the master
// identification; with the enumerations Duration and PortStatus.
//
// Every text that goes into a request (address, value, callback, addresses
// to send) is written as an escaped JSON text, so no text can change the
// request around it.
#include <chrono>
#include <optional>

#include "families/ifm/engine/ifm_request.hpp"
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;

// One table of the ifm Python types for the whole module. define_comm_driver fills its slots with
// released references, so the types stay alive as long as the process.
Types &types() {
    static Types t;
    return t;
}

std::string utf8(nb::handle text) { return velkor::host::text_bytes(to_str(text)); }

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }


bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

using velkor::host::has_key;

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

nb::object json_module() { return nb::borrow(host_module("json")); }

// The raw bytes of one credential member: text as UTF-8, bytes unchanged.
std::string credential_bytes(nb::handle v) {
    // The size is passed along with the pointer, so a zero byte inside a credential does not cut
    // it short.
    if (PyBytes_Check(v.ptr())) return std::string(PyBytes_AsString(v.ptr()), size_t(PyBytes_Size(v.ptr())));
    if (PyByteArray_Check(v.ptr()))
        return std::string(PyByteArray_AsString(v.ptr()), size_t(PyByteArray_Size(v.ptr())));
    return utf8(v);
}

// The inside of the data object: a record as compact JSON, any other data
// as the text it already is.
// Compact JSON members of a record of plain names and whole numbers (the
// host's json.dumps gives the same text); false for any other record.
bool plain_members(nb::handle data, std::string &out) {
    // Only an exact dict is taken here. A subclass may iterate or print in its own way and is left
    // to json.dumps. When this returns false, out may hold members already written, so the caller
    // has to throw it away.
    if (!PyDict_CheckExact(data.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        // The exact int check also keeps bool out: str(True) is "True", which is not the JSON text
        // true.
        if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key) || !PyLong_CheckExact(value)) return false;
        std::string_view k(reinterpret_cast<const char *>(PyUnicode_DATA(key)), size_t(PyUnicode_GET_LENGTH(key)));
        for (char ch : k)
            if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
        // str() gives a new reference, and digits points into that object's own buffer. It is
        // therefore released only after the append, and separately on the error path.
        PyObject *number = PyObject_Str(value);
        if (!number) throw nb::python_error();
        Py_ssize_t n = 0;
        const char *digits = PyUnicode_AsUTF8AndSize(number, &n);
        if (!digits) {
            Py_DECREF(number);
            throw nb::python_error();
        }
        if (!out.empty()) out += ',';
        out += '"';
        out += k;
        out += "\":";
        out.append(digits, size_t(n));
        Py_DECREF(number);
    }
    return true;
}

// Gives the members without their outer braces, as build_request expects them: {"a": 1, "b": 2}
// becomes "a":1,"b":2. None and anything else that is false, such as an empty dict, give an empty
// text, and the request then has no "data".
std::string data_members(nb::handle data) {
    if (data.is_none() || !truthy(data)) return {};
    // The partly filled text lives only in this if, so a record that fails half way starts again
    // from nothing in json.dumps.
    if (std::string plain; plain_members(data, plain)) return plain;
    if (PyDict_Check(data.ptr())) {
        nb::object text = json_module().attr("dumps")(data, nb::arg("separators") = nb::make_tuple(",", ":"));
        std::string s = utf8(text);
        // dumps returns the record with its braces; the first and last characters are cut off
        // because build_request writes its own.
        return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
    }
    // A text is taken as finished members. get_tlg_multi, set_tlg_value_ex and subscription rely
    // on this: they build their members themselves and pass them in as text.
    return utf8(data);
}

// Brings the Python values into the plain types build_request takes. Auth is read by index, user
// name first and password second; None or an empty one leaves the credentials out.
nb::str request_text(nb::handle cid, nb::handle adr, nb::handle data, nb::handle auth) {
    std::optional<Credentials> creds;
    if (!auth.is_none() && truthy(auth)) {
        creds = Credentials{credential_bytes(nb::borrow(auth)[0]), credential_bytes(nb::borrow(auth)[1])};
    }
    std::int64_t id = velkor::host::as_int64(nb::int_(cid));
    std::string text = build_request(id, utf8(adr), data_members(data), creds);
    return velkor::host::text_from(text);
}

// A value as setdata writes it: a JSON text for a text (or with asStr), a
// number bare (the host's own rendering of int and float).
std::string value_json(nb::handle value, bool asStr) {
    // With asStr each value is quoted, so 5 is written as "5"; without it 5 stays a bare 5.
    if (asStr || is_text(value)) return json_text(utf8(value));
    // Bool has to be tested before the general case at the end, whose str() would write "True"
    // with a capital letter.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
    if (value.is_none()) return "null";
    if (PyFloat_Check(value.ptr())) return utf8(velkor::host::repr(value));
    return utf8(to_str(value));
}

// The leading comma is part of the result, so it can be put straight behind another member;
// without a duration nothing is added, not even the comma.
std::string duration_member(nb::handle duration) {
    if (duration.is_none()) return {};
    return ",\"duration\":" + json_text(utf8(to_str(duration)));
}

// A single text counts as a list of one. Iterating over it would yield its characters, each as an
// address of its own.
std::vector<std::string> text_list(nb::handle seq) {
    std::vector<std::string> out;
    if (is_text(seq)) {
        out.push_back(utf8(seq));
        return out;
    }
    for (nb::handle a : seq) out.push_back(utf8(a));
    return out;
}

[[noreturn]] void invalid_reply(nb::handle address) {
    raise(tk().DriverException, concat(nb::str("Invalid reply from "), to_str(address)));
}

// Decides what a parsed reply means to the caller: the reply itself for 200, a text for 230, an
// exception for the rest. The callers tell the two good results apart by type, dict against text.
// A reply that is no dict, or whose "code" is not exactly an int, counts as invalid.
nb::object judge(nb::handle reply, nb::handle address, nb::handle iodd) {
    if (!PyDict_Check(reply.ptr())) invalid_reply(address);
    PyObject *code = PyDict_GetItemString(reply.ptr(), "code");
    if (!code || !PyLong_CheckExact(code)) invalid_reply(address);
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
    // A code too large for 64 bits becomes -1, which matches no known status and so ends as a
    // failed request; the message still shows the original number.
    if (overflow) c = -1;
    std::optional<std::string> error;
    PyObject *err = PyDict_GetItemString(reply.ptr(), "error");
    // An "error" that is empty, zero or null is treated like a missing one.
    bool errorGiven = err && is_true(err);
    if (errorGiven) {
        if (PyUnicode_Check(err))
            error = utf8(nb::handle(err));
        else
            error = std::string("?");  // not a hexadecimal text
    }
    Judgement j = judge_reply(overflow ? -1 : c, error ? std::optional<std::string_view>(*error) : std::nullopt);
    switch (j.verdict) {
    case Verdict::Reply: return nb::borrow(reply);
    case Verdict::Note: return code_text(nb::int_(230));
    // The error number is handed over as an integer: "error":"8011" raises IOLinkException with
    // 32785.
    case Verdict::IolError: raise(tk().IOLinkException, nb::int_(j.iolError), iodd);
    case Verdict::Invalid: invalid_reply(address);
    case Verdict::Failed: break;
    }
    // Only Verdict::Failed gets here, as the other cases return or raise. The code is added to the
    // exception as its second argument, so callers can test it without reading the text.
    nb::object text = percent_format(nb::str("Request failed for %s: %s"),
                                     nb::make_tuple(address, code_text(nb::handle(code))));
    raise(tk().RequestException, text, nb::handle(code));
}

}  // namespace

// The full path of one request: build the text, send it through the given function, parse the
// answer, judge it. The text is built first, so an argument that cannot be converted raises before
// anything is sent. The other request helpers of the class end up here.
nb::object get_tlg(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                   nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock, nb::handle timeout) {
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::str text = request_text(cid, adr, data, auth);
    nb::object replyText = call_send_rcv(sendRcv, address, text, stat, auth, noLock, timeout);
    nb::object reply = json_module().attr(ID("loads"))(replyText);
    // Recorded before the judgement, so a reply with an error status counts as well, while a
    // failed transport or text that does not parse does not. The time covers building, sending and
    // parsing. stat may be None.
    if (!stat.is_none()) get_attr(stat, ID("receiveDuration")).attr(ID("add"))(velkor::toolkin::monotonic_seconds() - t0);
    return judge(reply, address, iodd);
}

// As get_tlg, but returns what the reply holds under "data".
nb::object get_tlg_data(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat,
                        nb::handle data, nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock,
                        nb::handle timeout) {
    nb::object r = get_tlg(address, sendRcv, adr, stat, data, auth, cid, iodd, noLock, timeout);
    // A 230 note where data was asked for: the request did not read.
    if (is_text(r))
        raise(tk().RequestException,
              percent_format(nb::str("Request failed for %s: %s"), nb::make_tuple(address, r)), 230);
    return check(PyObject_GetItem(r.ptr(), nb::str("data").ptr()));
}

// Replaces the credentials in a request text by "***", for showing it. Without auth, or when the
// text has no such member, the text comes back as it was.
nb::object masked_request(nb::handle text, nb::handle auth) {
    if (auth.is_none() || !truthy(auth) || !is_text(text)) return nb::borrow(text);
    std::string s = utf8(text);
    // Searched from the end because build_request writes "auth" as its last member.
    std::size_t p = s.rfind(",\"auth\":{\"user\":");
    if (p == std::string::npos) return nb::borrow(text);
    // Cutting at the member also removes the brace that closes the auth object and the one that
    // closes the request, so one brace is put back for the request.
    s = s.substr(0, p) + ",\"auth\":\"***\"}";
    return velkor::host::text_from(s);
}

nb::object get_tlg_value(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, nb::handle data,
                         nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock, nb::handle timeout) {
    nb::object d = get_tlg_data(address, sendRcv, adr, stat, data, auth, cid, iodd, noLock, timeout);
    return check(PyObject_GetItem(d.ptr(), nb::str("value").ptr()));
}

namespace {

// Reads many addresses with one getdatamulti request and returns a dict of address to value. With
// base "/a" and address "/b/getdata" it asks for "/a/b"; the reply's key "/a/b" loses the strip
// prefix, here the base, and the value is stored under "/b".
nb::object get_tlg_multi(nb::handle address, nb::handle sendRcv, nb::handle adrs, nb::handle stat, nb::handle auth,
                         nb::handle cid, nb::handle base, nb::handle stripArg, nb::handle iodd, nb::handle noLock) {
    // Addresses, base and strip are texts (TypeError for anything else): the
    // text form of another value (bytes, a number) names no element, and the
    // base is joined to every address.
    std::string b = base.is_none() ? std::string() : velkor::host::text_bytes(base);
    nb::object strip = nb::borrow(stripArg);
    // Without a strip of its own the base is taken off the keys again, so the caller finds its
    // values under the addresses it passed, less any "/getdata".
    if (!b.empty() && strip.is_none()) strip = nb::borrow(base);
    std::string st = strip.is_none() ? std::string() : velkor::host::text_bytes(strip);
    std::vector<std::string> list;
    for (nb::handle a : adrs) {
        std::string s = velkor::host::text_bytes(a);
        // The 8 characters of "/getdata" are taken off because the request names data elements and
        // not their services.
        if (ends_with(s, "/getdata")) s.resize(s.size() - 8);
        list.push_back(b + s);
    }
    std::string members = "\"datatosend\":" + address_array(list, ", ");
    nb::object data = get_tlg_data(address, sendRcv, nb::str("/getdatamulti"), stat,
                                   velkor::host::text_from(members), auth, cid, iodd, noLock, nb::int_(0));
    nb::dict result;
    nb::object items = data.attr("items")();
    for (nb::handle kv : items) {
        std::string key = utf8(nb::borrow(kv)[0]);
        nb::object entry = nb::borrow(kv)[1];
        // A key may come without its leading slash; it is added first so that the comparison with
        // the strip prefix works either way.
        if (key.empty() || key[0] != '/') key = "/" + key;
        nb::object code = check(PyObject_GetItem(entry.ptr(), nb::str("code").ptr()));
        if (!st.empty() && key.compare(0, st.size(), st) == 0) key = key.substr(st.size());
        nb::str k = velkor::host::text_from(key);
        // Each entry carries a status of its own beside that of the whole reply. The first one
        // that is not 200 raises, and the values collected before it are lost with the dict.
        if (PyLong_CheckExact(code.ptr()) && equal(code, nb::int_(200))) {
            result[k] = check(PyObject_GetItem(entry.ptr(), nb::str("data").ptr()));
        } else {
            raise(tk().DriverException,
                  percent_format(nb::str("Failed to read %s: %s"), nb::make_tuple(k, error_text(code))));
        }
    }
    return result;
}

// Writes one value. The service name is added when the address lacks it, so "/x" and "/x/setdata"
// do the same.
nb::object set_tlg_value_ex(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat,
                            nb::handle value, nb::handle auth, nb::handle cid, nb::handle duration, nb::handle iodd,
                            nb::handle noLock, bool asStr) {
    std::string a = utf8(adr);
    if (!ends_with(a, "/setdata")) a += "/setdata";
    std::string members = "\"newvalue\":" + value_json(value, asStr) + duration_member(duration);
    nb::object r = get_tlg(address, sendRcv, velkor::host::text_from(a), stat,
                           velkor::host::text_from(members), auth, cid, iodd, noLock, nb::int_(0));
    // A plain success gives None. The text of a 230 is passed on, which lets the caller see that
    // the master wants a restart.
    if (PyDict_Check(r.ptr())) return nb::none();
    return r;
}

// Common path of the three datachanged services. The service is appended to the address as it is,
// so it has to start with a slash. With data the reply's "data" is returned; without it the reply
// is dropped after judge has accepted it, and a 230 passes as success.
nb::object subscription(nb::handle address, nb::handle sendRcv, nb::handle adr, nb::handle stat, const char *service,
                        const std::string &members, nb::handle auth, nb::handle cid, bool data) {
    std::string a = utf8(adr) + service;
    nb::str ad = velkor::host::text_from(a);
    nb::str m = velkor::host::text_from(members);
    nb::object none = nb::none();
    if (data) return get_tlg_data(address, sendRcv, ad, stat, m, auth, cid, none, nb::bool_(false), nb::int_(0));
    get_tlg(address, sendRcv, ad, stat, m, auth, cid, none, nb::bool_(false), nb::int_(0));
    return nb::none();
}

// ---------------------------------------------------------------- tree walks

nb::object item_of(nb::handle map, const char *key) { return check(PyObject_GetItem(map.ptr(), nb::str(key).ptr())); }

using velkor::host::has_key;
bool has_key(nb::handle map, const char *key) { return has_key(map, nb::str(key)); }

// True for an address ending in "/getdata" or "/setdata". The size has to be above 8, so cutting
// the ending off never leaves an empty address.
bool is_getset(const std::string &a) {
    return a.size() > 8 && a[a.size() - 8] == '/' && (a[a.size() - 7] == 'g' || a[a.size() - 7] == 's') &&
           ends_with(a, "etdata");
}

[[noreturn]] void not_supported(nb::handle name) { raise(tk().NotSupportedError, nb::none(), name); }

// Follows ids[at] and those behind it down the "subs" lists. ids must not be empty and at must lie
// inside it. The first child with a matching identifier is taken for good: if the rest of the path
// is missing below it, no later sibling is tried.
nb::object tree_sub_ids(nb::handle tree, const std::vector<nb::object> &ids, std::size_t at, bool retData,
                        nb::handle name, bool raiseExc) {
    // Each path part costs one level of recursion, so a very long path is stopped here and not by
    // the end of the stack.
    RecursionGuard guard(" while looking up a sub-tree");
    if (has_key(tree, "subs")) {
        for (nb::handle child : item_of(tree, "subs")) {
            if (!equal(item_of(child, "identifier"), ids[at])) continue;
            if (at + 1 < ids.size()) return tree_sub_ids(child, ids, at + 1, retData, name, raiseExc);
            // The result has two shapes: without retData an element with children gives its list
            // of children, and a leaf gives the element itself. get_services tells them apart by
            // checking for a dict.
            if (retData || !has_key(child, "subs")) return nb::borrow(child);
            return item_of(child, "subs");
        }
    }
    // Reached when no child matches or the element has no children. With raiseExc false the caller
    // gets None instead of the exception.
    if (raiseExc) not_supported(name);
    return nb::none();
}

}  // namespace

// Finds an element by path text or by a sequence of identifiers. "/deviceinfo/productcode/" is
// split into "deviceinfo" and "productcode". An empty path, or "/" alone, means the root and gives
// its list of children whatever retData says.
nb::object get_tree_sub(nb::handle tree, nb::handle sub, bool retData, nb::handle name, bool raiseExc) {
    std::vector<nb::object> ids;
    if (is_text(sub)) {
        std::string s = utf8(sub);
        if (!s.empty() && s[0] == '/') s.erase(0, 1);
        if (s.empty()) return item_of(tree, "subs");
        // One slash is dropped at each end; otherwise the split would yield an empty identifier
        // there.
        if (s.back() == '/') s.pop_back();
        std::size_t start = 0;
        for (;;) {
            std::size_t p = s.find('/', start);
            std::string part = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
            ids.push_back(velkor::host::text_from(part));
            if (p == std::string::npos) break;
            start = p + 1;
        }
    } else {
        for (nb::handle id : sub) ids.push_back(nb::borrow(id));
        if (ids.empty()) return item_of(tree, "subs");
    }
    return tree_sub_ids(tree, ids, 0, retData, name, raiseExc);
}

// Returns the tuple (enum values, type, valuation) of a data element; _getTreeValueList and
// _getTreeType pick from it by index, so the order has to stay. A path that is not in the tree
// raises in any case. raiseExc only decides whether an element that is no enum is an error, so a
// caller who just wants the type of a number passes false.
nb::object tree_value_info(nb::handle tree, nb::handle adrArg, nb::handle name, bool raiseExc) {
    std::string a = utf8(adrArg);
    // The value description sits on the element and not on its getdata or setdata service, so that
    // ending is cut off before the lookup.
    if (is_getset(a)) a.resize(a.size() - 8);
    nb::str adr = velkor::host::text_from(a);
    nb::object el = get_tree_sub(tree, adr, true, name, true);
    nb::object type = item_of(el, "type");
    nb::object valuation = nb::none();
    // For an element of type "data" the type of its value is in "format" and replaces the outer
    // one; other elements keep their own type and have no valuation.
    if (equal(type, nb::str("data"))) {
        nb::object fmt = item_of(el, "format");
        type = item_of(fmt, "type");
        if (has_key(fmt, "valuation")) valuation = item_of(fmt, "valuation");
    }
    nb::object values = nb::none();
    if (equal(type, nb::str("enum"))) {
        nb::dict vl;
        nb::object list = item_of(valuation, "valuelist");
        // The keys of a JSON object are texts, so they are turned into integers here: {"1": "a"}
        // becomes {1: "a"}. master_info can then look up the number a reply holds.
        for (nb::handle kv : list.attr("items")())
            vl[check(PyLong_FromUnicodeObject(nb::borrow(kv)[0].ptr(), 10))] = nb::borrow(kv)[1];
        values = vl;
    } else if (raiseExc) {
        raise(PyExc_TypeError, percent_format(nb::str("ifm: cannot get enum list: %s is not an enum"),
                                              nb::make_tuple(adr)));
    }
    return nb::make_tuple(values, type, valuation);
}

// Collects the addresses of the services below subArg, depth first and in tree order. Elements
// that are no service are entered by a call on the element with an empty sub, and the path so far
// travels along in preArg. name is used only for the exception when subArg is not in the tree.
nb::list get_services(nb::handle tree, nb::handle subArg, nb::handle ident, nb::handle preArg, nb::handle name,
                      bool stripGetSetData, nb::handle strip) {
    nb::object res = get_tree_sub(tree, subArg, false, name, true);
    std::string sub = is_text(subArg) ? utf8(subArg) : std::string();
    std::string pre = utf8(preArg);
    nb::list walk;
    if (PyDict_Check(res.ptr()) && equal(item_of(res, "type"), nb::str("service"))) {
        // subArg names a service itself, so its last part is cut off again, because the loop adds
        // the identifier back. "/a/getdata" with the identifier "getdata" cuts 7 + 1 characters
        // and leaves "/a".
        std::size_t cut = nb::len(item_of(res, "identifier")) + 1;
        pre = sub.size() >= cut ? sub.substr(0, sub.size() - cut) : std::string();
        walk.append(res);
    } else {
        // With a sub the path starts there, and the given pre is replaced. In the recursive calls
        // sub is empty, so pre keeps the path handed down.
        if (!sub.empty() && sub != "/") pre = sub[0] == '/' ? sub : "/" + sub;
        for (nb::handle el : res) walk.append(el);
    }
    std::string id = ident.is_none() ? std::string() : utf8(ident);
    std::string st = strip.is_none() ? std::string() : utf8(strip);
    nb::list out;
    for (nb::handle el : walk) {
        std::string a = pre + "/" + utf8(item_of(el, "identifier"));
        if (equal(item_of(el, "type"), nb::str("service"))) {
            // Tested on the full address, before the endings are cut; after the cut "getdata"
            // would no longer match. The slash in front makes the identifier match as a whole part
            // and not as the tail of a longer name.
            if (!ident.is_none() && !ends_with(a, "/" + id)) continue;
            // An element with both a getdata and a setdata service appears twice in the result
            // after this cut, unless ident picks one of them.
            if (stripGetSetData && is_getset(a)) a.resize(a.size() - 8);
            if (!st.empty() && a.compare(0, st.size(), st) == 0) a = a.substr(st.size());
            out.append(velkor::host::text_from(a));
        } else {
            // The inner call gets the whole path and does the stripping itself, so its results are
            // appended unchanged.
            nb::list inner = get_services(el, nb::str(""), ident, velkor::host::text_from(a), name, stripGetSetData,
                                          strip);
            for (nb::handle x : inner) out.append(x);
        }
    }
    return out;
}

namespace {

// The display keys of the identification elements.
const std::pair<const char *, const char *> kInfoKeys[] = {
    {"productcode", "Product Code"},          {"serialnumber", "Serial Number"},
    {"swrevision", "Firmware Version"},       {"bootloaderrevision", "Bootloader Revision"},
    {"fieldbustype", "Fieldbus Type"},        {"hwrevision", "Hardware Revision"},
    {"vendor", "Vendor Name"},                {"devicefamily", "Device Family"},
    {"applicationtag", "Application Tag"},    {"applicationgroup", "Application Group"},
    {"machinecode", "Machine Code"},          {"tenant", "Tenant"},
};

// Reads the elements under "devicetag" that have a getdata service. The addresses keep their
// ending here, as get_tlg_multi cuts it: "/devicetag/applicationtag/getdata" is asked for as
// "/devicetag/applicationtag" and comes back under "applicationtag".
nb::object tag_info(nb::handle address, nb::handle tree, nb::handle sendRcv, nb::handle stat, nb::handle noLock) {
    nb::list adrs = get_services(tree, nb::str("devicetag"), nb::str("getdata"), nb::str(""), nb::none(), false,
                                 nb::none());
    return get_tlg_multi(address, sendRcv, adrs, stat, nb::none(), nb::int_(-1), nb::str(""),
                         nb::str("/devicetag/"), nb::none(), noLock);
}

// Gathers the identification of a master with two requests, one for "deviceinfo" and one for the
// tags, and returns it under display names. The third argument is accepted for the Python
// signature and not used.
nb::object master_info(nb::handle address, nb::handle tree, nb::handle, nb::handle sendRcv, nb::handle stat,
                       nb::handle noLock) {
    nb::list adrs = get_services(tree, nb::str("deviceinfo"), nb::none(), nb::str(""), nb::none(), true, nb::none());
    nb::object values = get_tlg_multi(address, sendRcv, adrs, stat, nb::none(), nb::int_(-1), nb::str(""),
                                      nb::str("/deviceinfo/"), nb::none(), noLock);
    nb::dict result;
    result["Address"] = address;
    // The product code is stored twice: here near the top as "Product Name", and again as "Product
    // Code" by the loop below. A reply without it fails at this point, before the tags are asked
    // for.
    result["Product Name"] = item_of(values, "productcode");
    nb::object tags = tag_info(address, tree, sendRcv, stat, noLock);
    // Tags are merged in by their short names, before the renaming, so a tag replaces a device
    // value of the same name.
    for (nb::handle kv : tags.attr("items")()) values[nb::borrow(kv)[0]] = nb::borrow(kv)[1];
    for (nb::handle kv : values.attr("items")()) {
        nb::object key = nb::borrow(kv)[0];
        // An element without an entry in the table keeps its own identifier as key.
        for (auto &[el, shown] : kInfoKeys)
            if (equal(key, nb::str(el))) {
                key = nb::str(shown);
                break;
            }
        result[key] = nb::borrow(kv)[1];
    }
    // Read back under the display name, so this has to come after the renaming loop. The element
    // must be in the reply, and must be an enum in the tree, or the call fails.
    nb::object fieldbus = item_of(result, "Fieldbus Type");
    nb::object list = nb::borrow(tree_value_info(tree, nb::str("deviceinfo/fieldbustype"), nb::str("Fieldbus Type"),
                                                 true)[0]);
    // Bool is a kind of int in Python and is kept out. A value that is already a text stays as it
    // is.
    if (PyLong_Check(fieldbus.ptr()) && !PyBool_Check(fieldbus.ptr())) {
        nb::object text = dict_get(list, fieldbus);
        // The number is replaced by its name from the enum list; a number that is not in the list
        // is kept.
        if (has_key(list, fieldbus)) result[nb::str("Fieldbus Type")] = check(PyObject_GetItem(list.ptr(), fieldbus.ptr()));
        (void) text;
    }
    return result;
}

// ---------------------------------------------------------------- status codes

struct CodeEntry {
    int code;
    // The short text goes into exception messages; the description is for code_table and
    // error_description.
    const char *text, *description;
};
const CodeEntry kCodes[] = {
    {200, "OK", "Request successfully processed"},
    {230, "OK but needs reboot", "Request successfully processed; IO-Link master must be restarted"},
    {231, "OK but block request not finished", "Request successfully processed; blockwise request, but not yet finished"},
    {232, "Data has been accepted, but internally modified",
     "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)"},
    {233,
     "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 second "
     "before reloading device.",
     "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at least 1 second"},
    {400, "Bad request", "Invalid request"},
    {401, "Unauthorized", "Non authorised request"},
    {403, "Forbidden", "Forbidden request"},
    {404, "Service not found", "Service not found"},
    {500, "Internal Server Error", "Internal fault"},
    {503, "Service Unavailable",
     "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link device at IO-Link port)"},
    {530, "The requested data is invalid", "Invalid process data"},
    {531, "IO-Link error", "Error in IO-Link Master / device"},
    {532, "PLC connected Error", "Error while setting data, because IO-Link master is still connected to fieldbus PLC"},
};

// Compares with Python equality, so any object equal to the number matches. Returns a pointer into
// the static table, or null for an unknown code.
const CodeEntry *find_code(nb::handle code) {
    for (auto &e : kCodes) {
        bool r = velkor::host::compare(code, nb::int_(e.code), Py_EQ);
        if (r) return &e;
    }
    return nullptr;
}

}  // namespace

// Text with the number behind it, such as "Bad request (400)"; an unknown 999 gives "code 999".
nb::object code_text(nb::handle code) {
    if (const CodeEntry *e = find_code(code))
        return percent_format(nb::str("%s (%s)"), nb::make_tuple(e->text, code));
    return percent_format(nb::str("code %s"), nb::make_tuple(code));
}

// As code_text, but a known code comes without its number.
nb::object error_text(nb::handle code) {
    if (const CodeEntry *e = find_code(code)) return nb::str(e->text);
    return percent_format(nb::str("code %s"), nb::make_tuple(code));
}

// Maps each code to the pair (text, description); error_description takes the second item of such
// a pair.
nb::dict code_table() {
    nb::dict d;
    for (auto &e : kCodes) d[nb::int_(e.code)] = nb::make_tuple(e.text, e.description);
    return d;
}

// Reads the table from the class attribute _codes, so the class has to carry one. A code that is
// not in the table is an error here, unlike in code_text.
nb::object error_description(nb::handle cls, nb::handle code) {
    nb::object table = get_attr(cls, ID("_codes"));
    return nb::borrow(check(PyObject_GetItem(table.ptr(), code.ptr()))[1]);
}

// Builds the Python class and its two enumerations and binds the functions above to it. The
// framework's enum base types have to exist by now. The argument names and defaults below are what
// Python callers see, so renaming one breaks calls by keyword.
void define_comm_driver(nb::module_ &m) {
    namespace fw = velkor::framework;
    nb::object none = nb::none();
    ClassBuilder c(m, "IfmCommDriver", {}, "ifm communication driver.");
    // release gives the reference up to the static table without dropping its count.
    types().IfmCommDriver = c.type().release();
    types().Duration = make_enum(c, "Duration", fw::types().DrvStrEnum,
                                 {{"LIFETIME", nb::str("lifetime")}, {"UPTIME", nb::str("uptime")},
                                  {"ONCE", nb::str("once")}})
                           .release();
    ClassBuilder ps(make_enum(c, "PortStatus", fw::types().DrvEnum,
                              {{"NOT_CONNECTED", nb::int_(0)}, {"PREOPERATE", nb::int_(1)},
                               {"OPERATE", nb::int_(2)}, {"COMM_ERROR", nb::int_(3)}},
                              "Port status"));
    // True for PREOPERATE (1) and OPERATE (2); NOT_CONNECTED and COMM_ERROR give false.
    ps.def("active", [](nb::handle self) {
        int64_t v = as_int64(get_attr(self, ID("value")));
        return v == 1 || v == 2;
    });
    types().PortStatus = ps.type().release();

    // get_tlg, get_tlg_data and get_tlg_value take the same ten arguments, so names and defaults
    // are written once here. A null doc binds the function without a doc string.
    auto tlgArgs = [&](auto f, const char *name, const char *doc) {
        if (doc)
            c.def_static(name, f, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"),
                         nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("iodd") = none,
                         nb::arg("noLock") = false, nb::arg("timeout") = 0, doc);
        else
            c.def_static(name, f, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"),
                         nb::arg("data") = none, nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("iodd") = none,
                         nb::arg("noLock") = false, nb::arg("timeout") = 0);
    };
    tlgArgs(&get_tlg, "_getTlg", "Request data and return result");
    tlgArgs(&get_tlg_data, "_getTlgData", nullptr);
    tlgArgs(&get_tlg_value, "_getTlgValue", nullptr);
    c.def_static("_getTlgMulti", &get_tlg_multi, nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adrs"),
                 nb::arg("stat"), nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("base") = "",
                 nb::arg("strip") = none, nb::arg("iodd") = none, nb::arg("noLock") = false);
    // The lambda turns asStr from any Python object into a bool by its truth value, so callers are
    // not held to a real bool. The other lambdas below do the same for their flags.
    c.def_static("_setTlgValue",
                 [](nb::handle address, nb::handle fn, nb::handle adr, nb::handle stat, nb::handle value,
                    nb::handle auth, nb::handle cid, nb::handle duration, nb::handle iodd, nb::handle noLock,
                    nb::handle asStr) {
                     return set_tlg_value_ex(address, fn, adr, stat, value, auth, cid, duration, iodd, noLock,
                                             truthy(asStr));
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
                 nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none, nb::arg("iodd") = none,
                 nb::arg("noLock") = false, nb::arg("asStr") = false);
    // _setTlgValue with asStr fixed to true: numbers are sent as quoted texts too.
    c.def_static("_setTlgValueStr",
                 [](nb::handle address, nb::handle fn, nb::handle adr, nb::handle stat, nb::handle value,
                    nb::handle auth, nb::handle cid, nb::handle duration, nb::handle iodd, nb::handle noLock) {
                     return set_tlg_value_ex(address, fn, adr, stat, value, auth, cid, duration, iodd, noLock, true);
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("value"),
                 nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none, nb::arg("iodd") = none,
                 nb::arg("noLock") = false);
    c.def_static("_getSubscriptionInfo",
                 [](nb::handle address, nb::handle fn, nb::handle adr, nb::handle stat, nb::handle callback,
                    nb::handle auth, nb::handle cid) {
                     // The subscription's details are the result here, so data is true and the
                     // reply's "data" is returned.
                     return subscription(address, fn, adr, stat, "/datachanged/getsubscriptioninfo",
                                         "\"callback\":" + json_text(utf8(callback)), auth, cid, true);
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("callback"),
                 nb::arg("auth") = none, nb::arg("cid") = -1);
    c.def_static("_subscribe",
                 [](nb::handle address, nb::handle fn, nb::handle adr, nb::handle stat, nb::handle callback,
                    nb::handle datatosend, nb::handle auth, nb::handle cid, nb::handle duration) {
                     // With callback "c", the single address "/a" and duration "once" the members
                     // are "callback":"c","datatosend":["/a"],"duration":"once".
                     std::string members = "\"callback\":" + json_text(utf8(callback)) +
                                           ",\"datatosend\":" + address_array(text_list(datatosend), ",") +
                                           duration_member(duration);
                     return subscription(address, fn, adr, stat, "/datachanged/subscribe", members, auth, cid, false);
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("callback"),
                 nb::arg("datatosend"), nb::arg("auth") = none, nb::arg("cid") = -1, nb::arg("duration") = none);
    c.def_static("_unsubscribe",
                 [](nb::handle address, nb::handle fn, nb::handle adr, nb::handle stat, nb::handle callback,
                    nb::handle auth, nb::handle cid) {
                     return subscription(address, fn, adr, stat, "/datachanged/unsubscribe",
                                         "\"callback\":" + json_text(utf8(callback)), auth, cid, false);
                 },
                 nb::arg("address"), nb::arg("sendRcvFnc"), nb::arg("adr"), nb::arg("stat"), nb::arg("callback"),
                 nb::arg("auth") = none, nb::arg("cid") = -1);
    // Does nothing and returns None.
    c.def("_checkUpdateEvents", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("address") = none);
    velkor::framework::master_core::register_idle_event_poll(c.type());

    c.def_static("_getTreeSub",
                 [](nb::handle tree, nb::handle sub, nb::handle retData, nb::handle name, nb::handle raiseExc) {
                     return get_tree_sub(tree, sub, truthy(retData), name, truthy(raiseExc));
                 },
                 nb::arg("tree"), nb::arg("sub"), nb::arg("retData") = false, nb::arg("name") = none,
                 nb::arg("raiseException") = true);
    c.def_static("_getTreeValueInfo",
                 [](nb::handle tree, nb::handle adr, nb::handle name, nb::handle raiseExc) {
                     return tree_value_info(tree, adr, name, truthy(raiseExc));
                 },
                 nb::arg("tree"), nb::arg("adr"), nb::arg("name") = none, nb::arg("raiseException") = true);
    c.def_static("_getTreeValueList",
                 [](nb::handle tree, nb::handle adr, nb::handle name, nb::handle raiseExc) {
                     // Item 0 is the dict of enum values. By default an element that is no enum
                     // raises; with raiseException false it gives None.
                     return nb::borrow(tree_value_info(tree, adr, name, truthy(raiseExc))[0]);
                 },
                 nb::arg("tree"), nb::arg("adr"), nb::arg("name") = none, nb::arg("raiseException") = true);
    c.def_static("_getTreeType",
                 [](nb::handle tree, nb::handle adr, nb::handle name, nb::handle raiseExc) {
                     // Item 1 is the type, taken from "format" for a data element.
                     return nb::borrow(tree_value_info(tree, adr, name, truthy(raiseExc))[1]);
                 },
                 nb::arg("tree"), nb::arg("adr"), nb::arg("name") = none, nb::arg("raiseException") = true);
    c.def_static("_getServices",
                 [](nb::handle tree, nb::handle sub, nb::handle ident, nb::handle pre, nb::handle name,
                    nb::handle stripGetSetData, nb::handle strip) {
                     return get_services(tree, sub, ident, pre, name, truthy(stripGetSetData), strip);
                 },
                 nb::arg("tree"), nb::arg("sub") = "", nb::arg("ident") = none, nb::arg("pre") = "",
                 nb::arg("name") = none, nb::arg("stripGetSetData") = false, nb::arg("strip") = none);
    c.def_static("_getServicesEnd",
                 [](nb::handle tree, nb::handle sub, nb::handle ident, nb::handle pre, nb::handle name) {
                     nb::list out;
                     // get_services is asked to cut getdata and setdata, so the last part is the
                     // element's name: "/deviceinfo/productcode/getdata" gives "productcode".
                     // Other services keep their own name as the last part.
                     for (nb::handle a : get_services(tree, sub, ident, pre, name, true, nb::none())) {
                         std::string s = utf8(a);
                         // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text
                         // is taken.
                         std::string last = s.substr(s.rfind('/') + 1);
                         out.append(velkor::host::text_from(last));
                     }
                     return out;
                 },
                 nb::arg("tree"), nb::arg("sub"), nb::arg("ident") = none, nb::arg("pre") = "",
                 nb::arg("name") = none);
    c.def_static("_hasService",
                 [](nb::handle tree, nb::handle sub, nb::handle, nb::handle) {
                     // A missing path gives None instead of an exception, and so false. An element
                     // whose list of children is empty counts as false too. ident and pre are
                     // accepted but have no influence.
                     return truthy(get_tree_sub(tree, sub, false, nb::none(), false));
                 },
                 nb::arg("tree"), nb::arg("sub"), nb::arg("ident") = none, nb::arg("pre") = "");
    c.def_static("_getMasterInfo", &master_info, nb::arg("address"), nb::arg("tree"), nb::arg("options"),
                 nb::arg("sendRcvFnc"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def_static("_getTagInfo", &tag_info, nb::arg("address"), nb::arg("tree"), nb::arg("sendRcvFnc"),
                 nb::arg("stat"), nb::arg("noLock") = false);
    m.attr("IfmCommDriver") = c.type();
}

}  // namespace velkor::families::ifm
