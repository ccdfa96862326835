// RestMasterDriver: process data, pin-2 and pin-4 levels and the streaming
// hooks.  One GET of a port's process data answers three questions (process
// data or pin-4 level, pin-2 level, validity); the two not asked for are
// cached per port and handed out once, without a request.
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::equal;

namespace {

nb::object at(nb::handle seq, Py_ssize_t i) { return (check(PySequence_GetItem(seq.ptr(), i))); }
void set_at(nb::handle seq, nb::handle i, nb::handle v) {
    if (PyObject_SetItem(seq.ptr(), i.ptr(), v.ptr()) != 0) throw nb::python_error();
}
nb::object get_item(nb::handle seq, nb::handle i) { return (check(PyObject_GetItem(seq.ptr(), i.ptr()))); }

// FORMAT is looked up on the first call, and the reference is kept for the life of the process, so
// a later change to the class attribute has no effect here.
nb::object format_suffix() {
    static nb::handle f = get_attr(rest_types().RestCommDriver, ID("FORMAT")).release();
    return nb::borrow(f);
}

// A member that is absent or None counts as level 0, and true and false become 1 and 0, so callers
// get an int either way.
nb::object level_of(nb::handle answer, const char *name) {
    nb::object v = dict_get(answer, nb::str(name));
    if (v.is_none()) return nb::int_(0);
    return check(PyNumber_Long(v.ptr()));
}

// Mode 0, 1 or 2 picks process data, pin-2 level or validity; another mode returns all three as a
// tuple. `wr` switches both the cache and the path from inputs to the outputs last set. The cache
// is tried first; otherwise each port is asked once and its three answers are stored, minus the
// one being returned. An exception part-way leaves the ports already asked with fresh cache
// entries.
nb::object read_pd(nb::handle self, nb::handle ports, nb::handle stat, long mode, bool wr, bool sio) {
    nb::object plist = self.attr(ID("_parsePorts"))(ports);
    bool single = truthy(get_attr(fw().PortmastDriver, ID("isSinglePortRet"))(plist, ports));
    nb::object cache = get_attr(self, wr ? ID("_cqIqOutStates") : ID("_cqIqInStates"));
    bool selector = mode >= 0 && mode <= 2;
    // A pin-4 read always asks: the cached entry 0 may hold process data.
    if (selector && !sio) {
        nb::object inner = at(cache, mode);
        // The cache answers for all ports or for none. With ports 0 and 1 asked and only port 0
        // cached, both are requested again and port 0's old entry is overwritten.
        bool all = true;
        for (nb::handle p : plist)
            if (get_item(inner, p).is_none()) {
                all = false;
                break;
            }
        if (all) {
            nb::list vals;
            for (nb::handle p : plist) {
                vals.append(get_item(inner, p));
                // Clearing the entry is what makes a cached value count once; the next read of the
                // same kind goes to the master.
                set_at(inner, p, nb::none());
            }
            if (single) return at(vals, 0);
            return std::move(vals);
        }
    }
    nb::list pvs, iqs, valids;
    nb::object c0 = at(cache, 0), c1 = at(cache, 1), c2 = at(cache, 2);
    nb::object tail = nb::str(wr ? "processdata/setdata/value" : "processdata/getdata/value");
    tail = join(tail, format_suffix());
    for (nb::handle p : plist) {
        nb::object answer = master_tlg(self, join(dev_adr(p), tail), stat_of(self, p));
        nb::object valid = nb::none(), pv;
        nb::object iol = reply_iolink(answer);
        if (truthy(iol)) {
            // A reply with an "iolink" member has no plain pin level to report. The exception
            // comes before this port's cache entries are touched.
            if (sio)
                raise(tk().NotAvailableException,
                      percent_format(nb::str("%s port %s SIO input"), nb::make_tuple(get_attr(self, ID("address")), p)));
            valid = nb::borrow(iol)[nb::str("valid")];
            // The reply carries the bytes as a list of integers, and a number outside 0 to 255
            // raises here.
            pv = (check(PyByteArray_FromObject(nb::borrow(iol)[nb::str("value")].ptr())));
        } else {
            nb::object level = level_of(answer, "cqValue");
            if (sio) {
                pv = level;
            } else {
                // Outside IO-Link the pin level stands in as one byte of process data, so level 1
                // reads as bytearray(b"\x01"). Validity stays None, which the cache cannot tell
                // from an empty entry, so a validity read of such a port always sends a request.
                nb::list one;
                one.append(level);
                pv = (check(PyByteArray_FromObject(one.ptr())));
            }
        }
        nb::object iq = level_of(answer, "iqValue");
        pvs.append(pv);
        iqs.append(iq);
        valids.append(valid);
        set_at(c0, p, pv);
        set_at(c1, p, iq);
        set_at(c2, p, valid);
        // This must follow the three stores above, or the value returned now would be handed out a
        // second time. After a mode 0 read, entry 0 is None while 1 and 2 are filled: the next
        // readDigitalInput costs no request, the one after it does.
        if (selector) set_at(at(cache, mode), p, nb::none());
    }
    nb::object r0 = pvs, r1 = iqs, r2 = valids;
    if (single) {
        r0 = at(pvs, 0);
        r1 = at(iqs, 0);
        r2 = at(valids, 0);
    }
    if (mode == 0) return r0;
    if (mode == 1) return r1;
    if (mode == 2) return r2;
    return nb::make_tuple(r0, r1, r2);
}

// Adapter for the Python method: it turns the mode into a native integer and the two flags into
// booleans before calling read_pd.
nb::object read_pd_host(nb::handle self, nb::handle ports, nb::handle stat, nb::handle mode, nb::handle wr,
                        nb::handle sio) {
    long m = long(as_int64(mode));
    return read_pd(self, ports, stat, m, truthy(wr), truthy(sio));
}

bool is_list(nb::handle v) { return truthy(tk().module.attr("is_list")(v)); }

// Sends one request per port, holding the pin-4 part, the pin-2 part or both; a part given as None
// is left out of the body. The result holds 0 or the master's error code for each port, so a
// refusal at one port does not stop the ports after it.
nb::object write_pd(nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle dOut, nb::handle valid,
                    nb::handle stat, nb::handle sio) {
    nb::handle pm = fw().PortmastDriver;
    nb::object extract = get_attr(pm, ID("extractData"));
    // List flag and length are worked out once per argument, before the loop; anything that is not
    // a list gets length 0.
    auto shape = [](nb::handle v) {
        bool l = is_list(v);
        return std::make_pair(nb::bool_(l), nb::int_(l ? length(v) : 0));
    };
    auto [pdL, pdN] = shape(pdOut);
    auto [dL, dN] = shape(dOut);
    auto [vL, vN] = shape(valid);
    nb::list result;
    nb::object plist = self.attr(ID("_parsePorts"))(ports, pdOut);
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object out = get_attr(self, ID("_cqIqOutStates"));
    Py_ssize_t i = 0;
    for (nb::handle p : plist) {
        // Values are picked by position in the port list, not by port number: for ports [3, 5],
        // port 5 takes the value at index 1.
        nb::object idx = nb::int_(i++);
        nb::object mode = get_item(modes, p);
        nb::dict body;
        if (!pdOut.is_none()) {
            nb::object v = extract(pdOut, idx, pdL, pdN);
            // Only the False object itself forces IO-Link data, and None leaves the choice to the
            // port's mode. True, or another value such as 0, selects the plain pin level, as does
            // a port whose mode is still None.
            bool asIolink = sio.is(Py_False) ||
                            (sio.is_none() && !mode.is_none() && truthy(mode.attr(ID("activated"))()));
            if (asIolink) {
                nb::dict iol;
                iol["valid"] = nb::bool_(truthy(extract(valid, idx, vL, vN)));
                // JSON has no byte type, so b"\x01\xff" travels as [1, 255]. PyBytes_FromObject
                // raises TypeError for a plain int instead of making that many zero bytes.
                nb::object bytes = (check(PyBytes_FromObject(v.ptr())));
                iol["value"] = (check(PySequence_List(bytes.ptr())));
                body["iolink"] = iol;
            } else {
                body["cqValue"] = get_attr(pm, ID("getBoolValue"))(v);
            }
            // The cached output state is dropped before the request goes out, so even after a
            // failed write the next read-back asks the master. The pin-2 entry has its own reset
            // below, because a pin-4 write leaves that level alone.
            set_at(at(out, 0), p, nb::none());
            set_at(at(out, 2), p, nb::none());
        }
        if (!dOut.is_none()) {
            body["iqValue"] = nb::bool_(truthy(extract(dOut, idx, dL, dN)));
            set_at(at(out, 1), p, nb::none());
        }
        nb::object outcome = nb::int_(0);
        // Only the request is guarded. An exception while a body is being built leaves the
        // function, with the earlier ports already written.
        try {
            master_tlg(self, join(dev_adr(p), "processdata/value"), stat_of(self, p), body);
        } catch (nb::python_error &e) {
            // A refusal carries the master's code; an unreadable reply
            // (code 0) is no result.
            if (!is_request_error(e) || !truthy(error_code(e))) throw;
            outcome = error_code(e);
        }
        result.append(outcome);
    }
    if (truthy(get_attr(pm, ID("isSinglePortRet"))(result, ports))) return at(result, 0);
    return std::move(result);
}

// The order of the items matters: stream_start passes item 1 ahead of item 0 to the setup check.
// Only the last item depends on the platform.
nb::object streaming_spec() {
    bool windows = equal(host_module("platform").attr("system")(), nb::str("Windows"));
    return nb::make_tuple(2147483647, 1, -1, windows ? 50 : 3);
}

// Limits and check are looked up on `self`, so a Python subclass can override either. If the third
// item of the check's result is true, the answer is -1 and the product of the first two; otherwise
// the request is refused. No request is sent from here.
nb::object stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    nb::object r = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, at(limits, 1), at(limits, 0), at(limits, 2),
                                                      at(limits, 3), timedSampling);
    if (truthy(at(r, 2))) return nb::make_tuple(-1, check(PyNumber_Multiply(at(r, 0).ptr(), at(r, 1).ptr())));
    raise(tk().NotSupportedError, "REST: only SW streaming available");
}

}  // namespace

// The public reads are read_pd with fixed mode, direction and SIO flags. The public writes go
// through `_writeProcessData` on the object, so an override in a subclass sees them too.
void fill_rest_pd(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("getStatusPdInvalid", [](nb::handle self, nb::handle port) -> nb::object {
        // None means that the state is unknown, as opposed to True or False. A port without
        // IO-Link data has validity None and is therefore reported as invalid.
        if (truthy(self.attr(ID("hasConnectionError"))())) return nb::none();
        return nb::bool_(!truthy(read_pd(self, port, nb::none(), 2, false, false)));
    }, nb::arg("port"));
    c.def("readProcessData", [](nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock) {
        return read_pd(self, ports, stat, 0, false, false);
    }, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = false);
    c.def("writeProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        return self.attr(ID("_writeProcessData"))(ports, pdOut, nb::none(), get_attr(self, ID("_pdOutValid")), stat);
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("transferProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        // The inputs must be read before the write, since the caller gets the state from before
        // the new outputs took effect.
        nb::object before = self.attr(ID("readProcessData"))(ports, stat);
        self.attr(ID("writeProcessData"))(ports, pdOut, stat);
        return before;
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    c.def("getWriteProcessData", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_pd(self, ports, stat, 0, true, false);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readDigitalInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_pd(self, ports, stat, 1, false, false);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        // With pdOut as None the body holds only "iqValue", so pin 4 and its cached state stay as
        // they are.
        return self.attr(ID("_writeProcessData"))(ports, nb::none(), value, nb::none(), stat);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("getWriteDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_pd(self, ports, stat, 1, true, false);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readSioInput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_pd(self, ports, stat, 0, false, true);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeSioOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        // The final True selects the plain pin level even when the port's mode is an activated
        // one.
        return self.attr(ID("_writeProcessData"))(ports, value, nb::none(), get_attr(self, ID("_pdOutValid")), stat,
                                                  true);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("getWriteSioOutput", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return read_pd(self, ports, stat, 0, true, true);
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("getStreamingSpec", [](nb::handle self) { return streaming_spec(); });
    c.def("streamProcessDataStartCmd", &stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    c.def("parseStreamProcessDataCmd", [](nb::handle self, nb::handle data, nb::handle finish) -> nb::object {
        raise(tk().NotSupportedError);
    }, nb::arg("data"), nb::arg("finish"));
    c.def("streamProcessDataStopCmd", [](nb::handle self) -> nb::object { raise(tk().NotSupportedError); });
    // The default mode -1 bypasses the cache lookup and returns the full tuple, leaving all three
    // values cached for later single reads.
    c.def("_readProcessData", &read_pd_host, nb::arg("ports"), nb::arg("stat"), nb::arg("mode") = -1,
          nb::arg("wr") = false, nb::arg("sio") = false);
    c.def("_writeProcessData", &write_pd, nb::arg("ports"), nb::arg("pdOut"), nb::arg("dOut"), nb::arg("valid"),
          nb::arg("stat"), nb::arg("sio") = none);
}

}  // namespace velkor::families::rest
