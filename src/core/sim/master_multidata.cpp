// SimMasterDriver: multi-data collections, served entry by entry through the
// driver's single operations or the device object an entry names.
#include "sim/master_internal.hpp"
#include "toolkin/rendering.hpp"
#include "host/thread_exit.hpp"

namespace velkor::sim {

namespace {

// Runs a collection of reads or writes in order and gathers the answers in one dictionary.
// read_multi_data and write_multi_data turn each raw item into an Entry, choose the operation from
// its function bits under RW_MASK, and call it on the driver, with one statistics view for the
// whole run, or on the device object in the entry's first argument. Process data and digital
// answers collect in lists, which unlisted reduces when they hold one item; parameter answers go
// into a dictionary under "variable", with a level per place for multi-port collections.
struct Flags {
    nb::object rwMask, device, raw, read, write, readPd, writePd, readDi, writeDo;
    Flags() {
        nb::handle f = types().MultiDataFunc;
        rwMask = member(f, "RW_MASK");
        device = member(f, "DEVICE");
        raw = member(f, "RAW");
        read = member(f, "READ");
        write = member(f, "WRITE");
        readPd = member(f, "READ_PROCESS_DATA");
        writePd = member(f, "WRITE_PROCESS_DATA");
        readDi = member(f, "READ_DIGITAL_INPUT");
        writeDo = member(f, "WRITE_DIGITAL_OUTPUT");
    }
};

bool has(nb::handle func, nb::handle flag) {
    return truthy(velkor::framework::master_core::bit_and(func, flag));
}

// One entry: its function, kind, argument list and place.
struct Entry {
    nb::object func, kind;
    nb::list args;
    bool device;
    nb::object place, alt;  // alt: "port_<n>", none for a device entry
};

// Takes element 0 as the function and everything from element 2 on as arguments: (func, x, 1, 12,
// 3) gives args [1, 12, 3] and the place "port 1". Fewer than two elements raise ValueError.
Entry entry_of(nb::handle raw, const Flags &f) {
    nb::object t = check(PySequence_Tuple(raw.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
        throw nb::python_error();
    }
    Entry e;
    e.func = t[0];
    e.kind = velkor::framework::master_core::bit_and(e.func, f.rwMask);
    e.args = nb::list(check(PyTuple_GetSlice(t.ptr(), 2, n)));
    e.device = has(e.func, f.device);
    if (e.device) {
        e.place = nb::str("device");
    } else {
        nb::object port = item_at(e.args, 0);
        e.place = concat(nb::str("port "), to_str(port));
        e.alt = concat(nb::str("port_"), to_str(port));
    }
    return e;
}

// Subindex 0 is left out of the key: index 12 with subindex 0 gives 12, with subindex 3 the tuple
// (12, 3). Values to write are looked up by this key first.
nb::object param_key(const Entry &e) {
    nb::object index = item_at(e.args, 1), sub = item_at(e.args, 2);
    if (equal(sub, nb::int_(0))) return index;
    return nb::make_tuple(index, sub);
}

// args[from:] as a tuple.
nb::object rest(const Entry &e, Py_ssize_t from) {
    return check(PyList_GetSlice(e.args.ptr(), from, PyList_GET_SIZE(e.args.ptr())));
}

nb::object call(nb::handle fn, nb::handle posargs) {
    nb::object args = check(PySequence_Tuple(posargs.ptr()));
    return check(velkor::host::host_call([&] { return PyObject_Call(fn.ptr(), args.ptr(), nullptr); }));
}

// Both sides become lists first, since the host refuses to add a list and a tuple.
nb::object list_plus(nb::handle a, nb::handle b) { return concat(check(PySequence_List(a.ptr())), check(PySequence_List(b.ptr()))); }

// The parameter read or write of an entry; IOLinkException is the answer.
template <typename F>
nb::object param_answer(F &&f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        // Only this exception becomes an answer, so one refused parameter does not end the run;
        // any other error passes through to the caller.
        if (!e.matches(tk().IOLinkException)) throw;
        return nb::borrow(e.value());
    }
}

nb::object setdefault(nb::handle d, const char *key, nb::handle def) {
    return d.attr(ID("setdefault"))(nb::str(key), def);
}

// Gives the dictionary that takes the answer: result["variable"] for a single port,
// result["variable"]["port 1"] for port 1 of a multi-port collection.
nb::object variable_target(nb::handle result, const Entry &e, bool multi) {
    nb::object var = setdefault(result, "variable", nb::dict());
    if (!multi) return var;
    return var.attr(ID("setdefault"))(e.place, nb::dict());
}

nb::object unlisted(nb::dict result) {
    // Replacing the value of an existing key leaves the dictionary's size unchanged, which keeps
    // this iteration valid. The "variable" entry is a dictionary and stays as it is.
    for (auto [key, value] : result)
        if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 1)
            checked(PyDict_SetItem(result.ptr(), key.ptr(), PyList_GET_ITEM(value.ptr(), 0)));
    return std::move(result);
}

nb::object read_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl) {
    // Built at the first call, not at load time, and never freed, so no destructor drops host
    // references at process exit.
    static const Flags &f = *new Flags();
    nb::object stat = self.attr(ID("_getStat"))(-1);
    bool multi = truthy(nb::handle(fw().PortmastDriver).attr(ID("_isMultiPortVar"))(coll));
    nb::dict result;
    for (nb::handle raw : coll) {
        Entry e = entry_of(raw, f);
        nb::object first = item_at(e.args, 0);
        const char *key;
        nb::object ans;
        if (equal(e.kind, f.readPd)) {
            key = "processData";
            ans = e.device ? first.attr(has(e.func, f.raw) ? ID("readProcessDataRaw") : ID("readProcessData"))()
                           : self.attr(ID("readProcessData"))(first, stat);
        } else if (equal(e.kind, f.readDi)) {
            key = "digitalInput";
            ans = e.device ? first.attr(ID("readDigitalInput"))() : self.attr(ID("readDigitalInput"))(first, stat);
        } else if (equal(e.kind, f.read)) {
            nb::object pkey = param_key(e);
            setdefault(result, "variable", nb::dict());
            // A device entry [dev, 12, 3] becomes dev.read(12, 3); a port entry [1, 12, 3, x]
            // becomes self.read(1, 12, 3, stat, x).
            ans = param_answer([&] {
                if (e.device) return call(first.attr(ID("read")), rest(e, 1));
                // The further arguments follow the statistics view.
                return call(self.attr(ID("read")),
                            list_plus(nb::make_tuple(first, item_at(e.args, 1), item_at(e.args, 2), stat), rest(e, 3)));
            });
            variable_target(result, e, multi)[pkey] = ans;
            continue;
        } else {
            raise(PyExc_NotImplementedError);
        }
        setdefault(result, key, nb::list()).attr(ID("append"))(ans);
    }
    return unlisted(std::move(result));
}

nb::object write_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl, nb::handle values,
                            nb::handle mode) {
    static const Flags &f = *new Flags();
    nb::object stat = self.attr(ID("_getStat"))(-1);
    bool multi = truthy(nb::handle(fw().PortmastDriver).attr(ID("_isMultiPortVar"))(coll));
    nb::object failMode = member(fw().MultiDataWriteMode, "MDW_ERR_FAIL");
    nb::dict result;
    Py_ssize_t pdPos = 0, dioPos = 0;
    for (nb::handle raw : coll) {
        Entry e = entry_of(raw, f);
        nb::object first = item_at(e.args, 0);
        nb::object name = nb::str("");
        const char *key;
        nb::object value, ans;
        // A list hands out its elements in entry order; any other value serves each entry of its
        // kind. With processData [5, 7] and digitalOutput 1, the first two process-data entries
        // get 5 and 7, and each digital output entry gets 1.
        auto pick = [&](const char *k, Py_ssize_t &pos) {
            nb::object v = values[nb::str(k)];
            if (!velkor::toolkin::is_list(v)) return v;
            return nb::object(v[nb::int_(pos++)]);
        };
        if (equal(e.kind, f.writePd)) {
            key = "processData";
            value = pick(key, pdPos);
            ans = e.device ? first.attr(has(e.func, f.raw) ? ID("writeProcessDataRaw") : ID("writeProcessData"))(value)
                           : self.attr(ID("writeProcessData"))(first, value, stat);
        } else if (equal(e.kind, f.writeDo)) {
            key = "digitalOutput";
            value = pick(key, dioPos);
            ans = e.device ? first.attr(ID("writeDigitalOutput"))(value)
                           : self.attr(ID("writeDigitalOutput"))(first, value, stat);
        } else if (equal(e.kind, f.write)) {
            key = "variable";
            name = param_key(e);
            nb::object source = values[nb::str("variable")];
            if (multi) {
                // The values may name a port as "port 1" or "port_1"; the first form wins when
                // both are there. A device entry has no second form and must be found under
                // "device".
                bool inSource = contains(source, e.place);
                source = e.alt.is_valid() && !inSource ? nb::object(source[e.alt]) : nb::object(source[e.place]);
            }
            value = source.attr(ID("get"))(name);
            // A missing key and a stored None both lead to the text form, "index_12" or
            // "index_12_3". That name then also keys the answer.
            if (value.is_none()) {
                name = PyTuple_Check(name.ptr()) ? fmt("index_%s_%s", item_at(e.args, 1), item_at(e.args, 2)) : fmt("index_%s", item_at(e.args, 1));
                value = source[name];
            }
            setdefault(result, "variable", nb::dict());
            // The value comes last for a device, dev.write(12, 3, value), but fourth for a port,
            // self.write(1, 12, 3, value, stat).
            ans = param_answer([&] {
                nb::object tail = nb::make_tuple(value);
                if (e.device) return call(first.attr(ID("write")), list_plus(rest(e, 1), tail));
                // The further arguments follow the value and the statistics view.
                return call(self.attr(ID("write")),
                            list_plus(nb::make_tuple(first, item_at(e.args, 1), item_at(e.args, 2), value, stat), rest(e, 3)));
            });
            variable_target(result, e, multi)[name] = ans;
        } else {
            raise(PyExc_NotImplementedError);
        }
        if (!equal(e.kind, f.write)) setdefault(result, key, nb::list()).attr(ID("append"))(ans);
        // In this mode the first answer other than 0, a caught IOLinkException included, ends the
        // run. Nothing here undoes the earlier writes, and their answers are not returned. In
        // other modes the answer is only recorded.
        if (equal(mode, failMode) && !equal(ans, nb::int_(0))) {
            nb::object place = concat(concat(e.place, nb::str(" ")), to_str(name));
            raise(tk().DriverException, fmt("Failed writing %s at %s: %s", nb::str(key), place, value));
        }
    }
    return unlisted(std::move(result));
}

}  // namespace

void fill_driver_multidata(ClassBuilderRef c) {
    c.def("readMultiData", &read_multi_data, nb::arg("coll"), nb::arg("globalColl"));
    c.def("writeMultiData", &write_multi_data, nb::arg("coll"), nb::arg("globalColl"), nb::arg("values"),
          nb::arg("mode"));
}

}  // namespace velkor::sim
