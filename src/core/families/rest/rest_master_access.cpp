// RestMasterDriver: parameter access (one request per read or write),
// device identification, and block parametrization (several parameters of
// one device in one request).
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::equal;
using velkor::toolkin::LogOp;

namespace {

nb::object at(nb::handle seq, Py_ssize_t i) { return (check(PySequence_GetItem(seq.ptr(), i))); }
nb::object key(nb::handle d, const char *k) { return nb::borrow(d)[nb::str(k)]; }
// A key that is absent gives dflt, while a key stored with None gives None, so callers still have
// to handle None from the reply.
nb::object get_or(nb::handle d, const char *k, nb::handle dflt) {
    nb::object v = (check(velkor::host::host_call([&] {
        return PyObject_CallMethod(d.ptr(), "get", "sO", k, dflt.ptr());
    })));
    return v;
}

// The reference is looked up on the first call and released into a static handle, so no destructor
// touches a Python object while the process shuts down. A later change of FORMAT has no effect
// here.
nb::object format_suffix() {
    static nb::handle f = get_attr(rest_types().RestCommDriver, ID("FORMAT")).release();
    return nb::borrow(f);
}

// A stat of 0 counts as not given, just like None, and falls back to the value for the port.
nb::object stat_or_port(nb::handle self, nb::handle stat, nb::handle port) {
    if (!stat.is_none() && truthy(stat)) return nb::borrow(stat);
    return stat_of(self, port);
}

// The path is the device address, the parameter address and the format suffix, joined in that
// order. The final conversion takes bytes or a sequence of integers from 0 to 255, so a reply
// value of [1, 2] comes back as b"\x01\x02".
nb::object read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                nb::handle iodd, nb::handle noLock) {
    nb::object st = stat_or_port(self, stat, port);
    nb::object path = join(join(dev_adr(port), param_adr(index, subIdx)), format_suffix());
    nb::object answer = master_tlg(self, path, st, nb::none(), iodd);
    return (check(PyBytes_FromObject(reply_values(answer).ptr())));
}

// Returns 0 when the master accepts the value and the master's code when it refuses, so callers
// must check the result as well as catch exceptions. The path carries no format suffix here,
// unlike in read.
nb::object write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                 nb::handle stat, nb::handle iodd) {
    nb::object st = stat_or_port(self, stat, port);
    nb::object path = join(dev_adr(port), param_adr(index, subIdx));
    try {
        self.attr(ID("_setTlgValue"))(path, st, data, nb::arg("iodd") = iodd);
    } catch (nb::python_error &e) {
        // A refusal carries the master's code; an unreadable reply (code 0)
        // is no result.
        if (!is_request_error(e) || !truthy(error_code(e))) throw;
        return error_code(e);
    }
    return nb::int_(0);
}

// Sends one identification request per port. A port that fails contributes an empty dict, which
// keeps the results in step with the parsed ports. The shape follows the argument: ports=3 gives
// one dict, ports=[3] gives a list holding that dict.
nb::object get_device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle logger) {
    nb::list out;
    nb::object parsed = self.attr(ID("_parsePorts"))(ports);
    for (nb::handle port : parsed) {
        nb::object info = nb::dict();
        nb::object path = join(dev_adr(port), "identification");
        try {
            info = master_tlg(self, path, stat_of(self, port));
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave the
            // loop instead of being logged as a failed port.
            if (!e.matches(PyExc_Exception)) throw;
            velkor::toolkin::log(frontend_logger(), LogOp::debug, "%s, port %s: read device info: %s",
                                 get_attr(self, ID("address")), port, velkor::toolkin::peer_text(e.value()));
            info = nb::dict();
        }
        out.append(info);
    }
    bool isList = truthy(tk().module.attr("is_list")(ports));
    if (PyList_GET_SIZE(out.ptr()) == 1 && !isList) return at(out, 0);
    return std::move(out);
}

// -- block parametrization

long flags_of(nb::handle func) {
    return long(as_int64(func));
}

// The member is looked up by its text on each call, so a misspelled name shows up as an
// AttributeError at run time. The plain integer allows the bit tests below.
long mdf(const char *name) {
    return long(as_int64(get_attr(fw().MultiDataFunc, nb::str(name))));
}

// Returns the whole parsed port sequence. Callers take element 0 themselves, which raises when the
// entry resolves to no port.
nb::object entry_port(nb::handle self, nb::handle func, nb::handle args) {
    nb::object pd = get_attr(fw().PortmastDriver, ID("_getMultiDataPort"))(func, args);
    return self.attr(ID("_parsePorts"))(at(pd, 0));
}

// Follows Python's unpacking into two targets, messages included: three items give "too many
// values", one item gives "got 1". The tuple conversion accepts iterables of other types too.
std::pair<nb::object, nb::object> unpack2(nb::handle seq) {
    nb::object t = (check(PySequence_Tuple(seq.ptr())));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n != 2) {
        if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise(PyExc_ValueError,
              percent_format(nb::str("not enough values to unpack (expected 2, got %d)"), nb::make_tuple(n)));
    }
    return {at(t, 0), at(t, 1)};
}

[[noreturn]] void driver_error(const char *text) { raise(tk().DriverException, text); }

// The key under which a caller finds a read value or supplies a write value. Arguments (dev, 16,
// 0) give 16, and (dev, 16, 2) give (16, 2). A named variable keeps its name as the key.
nb::object entry_key(nb::handle args) {
    nb::object idx = at(args, 1), sub = at(args, 2);
    if (equal(sub, nb::int_(0))) return idx;
    return nb::make_tuple(idx, sub);
}

// Adds one access to a collection. The first call passes an empty globalColl and receives a new
// [entries, request] list, and later calls pass that list back to extend it in place. Entry i and
// request parameter i describe the same access, and the read and write methods rely on this
// pairing.
nb::object prepare_multi_data(nb::handle self, nb::handle func, nb::handle globalColl, nb::args args) {
    nb::object pd = get_attr(fw().PortmastDriver, ID("_getMultiDataPort"))(func, args);
    nb::object dev = at(pd, 1);
    nb::object ports = self.attr(ID("_parsePorts"))(at(pd, 0));
    Py_ssize_t n = length(ports);
    if (n >= 2) driver_error("Multi port access not supported");
    // With no port there is nothing to add, so the collection goes back unchanged.
    if (n == 0) return nb::make_tuple(nb::list(), globalColl);
    nb::object port = at(ports, 0);
    long f = flags_of(func);
    long kind = f & mdf("RW_MASK");
    bool isRead = kind == mdf("READ");
    if (!isRead && kind != mdf("WRITE")) driver_error("Function not supported for multi data by this master");
    // Takes items 1 and 2 of args, the index and subindex. Shorter arguments make the slice too
    // short, and unpack2 then raises ValueError.
    nb::object slice = (check(PySequence_GetSlice(args.ptr(), 1, 3)));
    auto [index, subindex] = unpack2(slice);
    nb::str direction(isRead ? "read" : "write");
    nb::object entries, request, coll;
    // The collection goes out as one request to one port, so a new access must share the direction
    // and the port of those already collected. The ports are worked out again from the stored
    // arguments.
    if (truthy(globalColl)) {
        auto [e, r] = unpack2(globalColl);
        entries = e;
        request = r;
        coll = nb::borrow(globalColl);
        if (!equal(key(request, "direction"), direction)) driver_error("Mixing methods not allowed");
        for (nb::handle pair : entries) {
            auto [pf, pa] = unpack2(pair);
            if (!equal(at(entry_port(self, pf, pa), 0), port)) driver_error("Multi port access not supported");
        }
    } else {
        entries = nb::list();
        nb::dict req;
        req["direction"] = direction;
        req["parameters"] = nb::list();
        request = std::move(req);
        coll = nb::list();
    }
    // A text index is a variable name that the device turns into a numeric index and subindex for
    // the request. The entry stored below keeps the original args, so results can still be keyed
    // by name.
    if (!dev.is_none() && PyUnicode_Check(index.ptr())) {
        nb::object r = dev.attr(ID("_getVarEx"))(index, subindex);
        nb::object var = at(r, 0);
        subindex = at(r, 1);
        index = key(var, "index");
    }
    nb::dict ident;
    ident["index"] = index;
    // A subindex of None or 0 is left out of the request, and sub_of reads the missing field back
    // as 0.
    if (!subindex.is_none() && truthy(subindex)) ident["subIndex"] = subindex;
    nb::dict param;
    param["identifier"] = ident;
    if (!isRead) {
        nb::dict content;
        // A placeholder: the value is not known yet, and writeMultiData fills it in just before
        // sending.
        content["value"] = nb::none();
        param["content"] = content;
    }
    // Both appends come after the checks and the variable lookup, so a refused access leaves an
    // existing collection as it was and the two lists stay the same length.
    key(request, "parameters").attr(ID("append"))(param);
    entries.attr(ID("append"))(nb::make_tuple(func, args));
    if (!truthy(globalColl)) {
        append(coll, entries);
        append(coll, request);
    }
    return nb::make_tuple(nb::list(), coll);
}

// The entries and request are the objects inside globalColl, not copies, so a change to the
// request is also a change to the caller's collection.
struct Collection {
    nb::object entries, request, port, path;
};

// Takes the port from the first entry, which is enough because prepareMultiData admits one port
// per collection. A collection with no entries raises at that lookup.
Collection open_collection(nb::handle self, nb::handle globalColl, const char *direction, const char *refusal) {
    auto [entries, request] = unpack2(globalColl);
    if (!equal(key(request, "direction"), nb::str(direction))) driver_error(refusal);
    auto [f, a] = unpack2(at(entries, 0));
    nb::object port = at(entry_port(self, f, a), 0);
    return {entries, request, port, join(block_adr(port), format_suffix())};
}

nb::object sub_of(nb::handle ident) { return get_or(ident, "subIndex", nb::int_(0)); }

// Sends the collected request once, then assigns the answers by index and subindex rather than by
// position, so the master may reply in another order. An answer that matches no entry is dropped.
nb::object read_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl) {
    nb::object stat = stat_of(self, -1L);
    Collection c = open_collection(self, globalColl, "read", "Is not a read multi data collection");
    nb::object answer = master_tlg(self, c.path, stat, c.request);
    nb::object params = key(c.request, "parameters");
    long device = mdf("DEVICE"), rawBit = mdf("RAW");
    nb::dict data;
    for (nb::handle ae : answer) {
        nb::object ident = key(ae, "identifier");
        nb::object index = key(ident, "index"), sub = sub_of(ident);
        nb::object res = key(ae, "result");
        nb::object value;
        // A result without this field compares as None and therefore counts as failed.
        bool failed = !equal(get_or(res, "parameterExchangeResult", nb::none()), nb::str("READ_SUCCESS"));
        if (!failed) {
            value = reply_values(key(res, "content"));
        } else {
            nb::object err = key(res, "iolinkError");
            nb::object code = key(err, "code"), text = reply_text(err);
            if (text.is_none() || !truthy(text)) text = to_str(code);
            // The error is stored as this parameter's value instead of being thrown, so one
            // refused parameter does not cost the caller the others.
            value = nb::borrow(tk().IOLinkException)(text, code);
        }
        Py_ssize_t n = std::min(length(params), length(c.entries));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object pid = key(at(params, i), "identifier");
            if (!equal(key(pid, "index"), index) || !equal(sub_of(pid), sub)) continue;
            auto [f, a] = unpack2(at(c.entries, i));
            nb::object k = entry_key(a);
            if (!failed) {
                long fl = flags_of(f);
                // Device access without the raw flag lets the device decode the bytes through
                // _readEx. Other successful reads yield a bytearray, and an error value skips both
                // conversions.
                if ((fl & device) && !(fl & rawBit))
                    value = at(a, 0).attr(ID("_readEx"))(index, sub, nb::arg("data") = value);
                else
                    value = (check(PyByteArray_FromObject(value.ptr())));
            }
            // The inner dict is made on the first match, so a reply without matches returns an
            // empty dict with no "variable" key.
            nb::object vars = dict_get(data, nb::str("variable"));
            if (vars.is_none()) {
                vars = nb::dict();
                data["variable"] = vars;
            }
            vars[k] = value;
            break;
        }
    }
    return std::move(data);
}

// Works in two passes. The loop fills a value into each request parameter, and the request is sent
// after it, so a missing value or an index mismatch stops the whole block before anything reaches
// the master.
nb::object write_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl, nb::handle values,
                            nb::handle mode) {
    nb::object stat = stat_of(self, -1L);
    Collection c = open_collection(self, globalColl, "write", "Is not a write multi data collection");
    nb::object vals = key(values, "variable");
    nb::object params = key(c.request, "parameters");
    long device = mdf("DEVICE"), rawBit = mdf("RAW");
    Py_ssize_t n = std::min(length(params), length(c.entries));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object param = at(params, i);
        nb::object ident = key(param, "identifier");
        nb::object index = key(ident, "index"), sub = sub_of(ident);
        auto [f, a] = unpack2(at(c.entries, i));
        long fl = flags_of(f);
        nb::object wantIndex = at(a, 1), wantSub = at(a, 2);
        if ((fl & device) && PyUnicode_Check(wantIndex.ptr())) {
            // A named variable is compared as the device resolves it.
            nb::object r = at(a, 0).attr(ID("_getVarEx"))(wantIndex, wantSub);
            wantIndex = key(at(r, 0), "index");
            wantSub = at(r, 1);
            // The request side reports an omitted subindex as 0, so an empty one must become 0
            // here or the comparison below would fail.
            if (wantSub.is_none() || !truthy(wantSub)) wantSub = nb::int_(0);
        }
        if (!equal(wantIndex, index) || !equal(wantSub, sub)) driver_error("Write index mismatch. Please contact support!");
        nb::object value = vals[entry_key(a)];
        nb::object data = value;
        if ((fl & device) && !(fl & rawBit))
            data = at(at(a, 0).attr(ID("_getWriteData"))(index, sub, value, nb::arg("doLog") = false), 0);
        nb::object bytes = (check(PyBytes_FromObject(data.ptr())));
        // JSON has no byte type, so b"\x01\x02" is sent as the list [1, 2]. This replaces the
        // placeholder in the shared request.
        key(param, "content")[nb::str("value")] = (check(PySequence_List(bytes.ptr())));
    }
    nb::object answer = master_tlg(self, c.path, stat, c.request);
    nb::dict vars;
    for (nb::handle ae : answer) {
        nb::object ident = key(ae, "identifier");
        nb::object index = key(ident, "index"), sub = sub_of(ident);
        // Results are keyed by the numbers in the answer: index 64 with subindex 0 gives 64, with
        // subindex 2 it gives (64, 2). A variable written by name is thus reported under its
        // number, while readMultiData reports it under its name.
        nb::object k = equal(sub, nb::int_(0)) ? index : nb::object(nb::make_tuple(index, sub));
        nb::object res = key(ae, "result");
        if (equal(get_or(res, "parameterExchangeResult", nb::none()), nb::str("WRITE_SUCCESS")))
            vars[k] = nb::int_(0);
        else
            vars[k] = key(key(res, "iolinkError"), "code");
    }
    nb::dict result;
    result["variable"] = vars;
    return std::move(result);
}

}  // namespace

// Registers the functions above as methods. The argument names are usable as Python keywords and
// must stay in the order of the C++ parameters after self.
void fill_rest_params(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("getDeviceInfo", &get_device_info, nb::arg("ports") = none,
          nb::arg("identIndexes") = host_class("builtins", "range")(16, 25), nb::arg("logger") = none);
    c.def("read", &read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = false);
    c.def("prepareMultiData", &prepare_multi_data, nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
    c.def("readMultiData", &read_multi_data, nb::arg("coll"), nb::arg("globalColl"));
    c.def("writeMultiData", &write_multi_data, nb::arg("coll"), nb::arg("globalColl"), nb::arg("values"),
          nb::arg("mode"));
    c.def("write", &write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"), nb::arg("stat"),
          nb::arg("iodd") = none);
}

}  // namespace velkor::families::rest
