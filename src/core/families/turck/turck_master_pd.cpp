// TurckIpMasterDriver: process data and pin levels through the master's
// input and output images (one read or one write for any number of ports),
// the per-port process-data objects, and multi-data collections.
//
// The output image is always written whole, merged into the copy of the
// last one; the merge and the write run under the master's own output lock.
#include <map>

#include "families/turck/engine/turck_pd_image.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/common/master.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
namespace net = velkor::framework::net;

namespace {

constexpr long kInputImage = 0x37;
constexpr long kOutputImage = 0x38;
constexpr long kPdInput = 0x07;
constexpr long kPdOutput = 0x08;
// In seconds: this goes to sleep_seconds after every whole-image write, once the output lock has
// been released.
constexpr double kWritePause = 0.01;

// The image and per-port objects differ in their last two bytes as well as in the index. Neither
// address holds a port number; that goes to _readGom as a separate argument, which is 0 for the
// images.
nb::object image_gom(long idx) { return to_bytes(std::string{char(idx), '\x10', '\x44'}); }
nb::object port_gom(long idx) { return to_bytes(std::string{char(idx), '\x00', '\x3C'}); }

long num_ports(nb::handle self) { return long(as_long(get_attr(self, ID("numPorts")))); }

bool is_list(nb::handle v) { return truthy(get_attr(tk().module, ID("is_list"))(v)); }

// None counts as an empty selection, so callers can pass an optional port list without checking it
// first.
bool contains(nb::handle seq, long p) {
    if (seq.is_none()) return false;
    return velkor::host::contains(seq, nb::int_(p));
}

void add_duration(nb::handle stat, double t0) {
    if (!stat.is_none()) get_attr(stat, ID("sendReceiveDuration")).attr(ID("add"))(velkor::toolkin::monotonic_seconds() - t0);
}

// The decision needs the original ports argument as well as the parsed list, because by then both
// a bare port number and a list have become a list.
nb::object single_or_list(nb::handle list, nb::handle ports) {
    if (truthy(get_attr(fw().PortmastDriver, ID("isSinglePortRet"))(list, ports))) return list[0];
    return nb::borrow(list);
}

// Reading the output image also replaces _outputCache, the base for the next merged write. The
// input image has no cache and is fetched on each call.
nb::object read_all_pd_data(nb::handle self, nb::handle idx) {
    nb::object payload = self.attr(ID("_readGom"))(image_gom(long(as_long(idx))), nb::none(), 0);
    if (as_long(idx) == kOutputImage) set_attr(self, ID("_outputCache"), payload);
    return payload;
}

// Fetches the image once and walks all ports in ascending order, cutting out process data for
// pdPorts and two pin bits for ports. The result is a (process data, cq, dio) triple, of lists or
// of bare values for a single port. A selected port without process data keeps empty bytes.
nb::object read_all_pd_in(nb::handle self, nb::handle ports, nb::handle stat, nb::handle pdPorts, nb::handle idx) {
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object image = self.attr(ID("_readAllPdData"))(idx);
    add_duration(stat, t0);
    nb::object list = self.attr(ID("_parsePorts"))(ports);
    Py_ssize_t n = nb::len(list);
    nb::list pd = repeat(nb::bytes("", 0), n), cq = repeat(nb::int_(0), n), dio = repeat(nb::int_(0), n);
    std::string img = bytes_arg(image);
    std::size_t start = as_long(idx) == kInputImage ? kInputImageStart : kOutputImageStart;
    // The first image byte holds two bits per port, cq in the lower and dio in the upper. With
    // 0x0B, port 0 reads cq 1 and dio 1, port 1 reads cq 0 and dio 1. Only this byte is loaded, so
    // after four shifts b is 0 and ports from 4 on report 0 for both pins.
    unsigned b = img.empty() ? 0 : std::uint8_t(img[0]);
    Py_ssize_t i = 0;
    bool withPd = !pdPorts.is_none() && truthy(pdPorts);
    for (long p = 0; p < num_ports(self); ++p) {
        // Result slot i belongs to the next requested port, so pdPorts has to be a subset of
        // ports. The bound on i matters once the last requested port has passed: i then equals n,
        // and a later port in pdPorts would index past the list.
        if (withPd && contains(pdPorts, p) && i < n) {
            // A length not known yet costs one extra readPage1 for that port, whose second item is
            // used. If that is None too, image_slot gets no length; a negative length is clamped
            // to 0.
            nb::object len = check(PySequence_GetItem(get_attr(self, ID("pdInLen")).ptr(), p));
            if (len.is_none()) len = check(PySequence_GetItem(self.attr(ID("readPage1"))(p, nb::none(), true).ptr(), 1));
            std::optional<std::size_t> want;
            if (!len.is_none()) want = std::size_t(std::max<long long>(0, as_long(len)));
            std::string_view slot = image_slot(img, start, 0, want);
            pd[i] = to_bytes(slot);
        }
        if (contains(list, p) && i < n) {
            cq[i] = nb::int_(b & 1);
            dio[i] = nb::int_((b >> 1) & 1);
            ++i;
        }
        // Both steps run for every port, selected or not, since the bit pair and the slot position
        // depend on the port number: port p starts at the image start plus p times kPdSlot.
        b >>= 2;
        start += kPdSlot;
    }
    if (truthy(get_attr(fw().PortmastDriver, ID("isSinglePortRet"))(pd, ports)))
        return nb::make_tuple(pd[0], cq[0], dio[0]);
    return nb::make_tuple(pd, cq, dio);
}

// Two or more ports of input data come from one image read. A single port, or any request for
// output data, reads the per-port object port by port.
nb::object read_process_data(nb::handle self, nb::handle ports, nb::handle stat, nb::handle noLock, nb::handle idx) {
    nb::object list = self.attr(ID("_parsePorts"))(ports);
    long which = long(as_long(idx));
    if (nb::len(list) >= 2 && which == kPdInput) return self.attr(ID("readAllPDin"))(list, stat, list)[0];
    nb::list out;
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object g = port_gom(which);
    for (nb::handle p : list) {
        nb::object mode = modes.is_none() ? nb::none() : check(PyObject_GetItem(modes.ptr(), p.ptr()));
        // An inactive port yields empty bytes without a request to the master, which keeps the
        // results aligned with the port list. If no modes are known at all, every port is read.
        if (!mode.is_none() && truthy(mode.attr(ID("inactive"))())) {
            out.append(nb::bytes("", 0));
            continue;
        }
        nb::object payload = self.attr(ID("_readGom"))(g, self.attr(ID("_getStat"))(p), p);
        // The first byte of the per-port object is not part of the process data and is cut off
        // here.
        out.append(check(PySequence_GetSlice(payload.ptr(), 1, PY_SSIZE_T_MAX)));
    }
    return single_or_list(out, ports);
}

// Lets a caller pass either one value or a list of values. The kind and length are worked out
// once, and extractData then picks the value for each index; the length stays 0 for a bare value.
struct ValueList {
    nb::object values;
    bool list = false;
    Py_ssize_t length = 0;
    explicit ValueList(nb::handle v) : values(nb::borrow(v)) {
        list = is_list(v);
        length = list ? nb::len(v) : 0;
    }
    nb::object at(long i) const {
        return get_attr(fw().PortmastDriver, ID("extractData"))(values, i, list, length);
    }
};

// Builds one PortOutput per port from the requested changes, merges them into the last known image
// and sends the result. Values are consumed in ascending port order, so portsPd with pdOut, and
// portsDo with sout and dout, must be ordered that way.
nb::object write_all_pd_out(nb::handle self, nb::handle portsPd, nb::handle pdOut, nb::handle portsDo, nb::handle sout,
                            nb::handle dout, nb::handle stat) {
    double t0 = velkor::toolkin::monotonic_seconds();
    ValueList pd(pdOut), so(sout), dv(dout);
    nb::object pdPorts = self.attr(ID("_parsePorts"))(portsPd, pdOut);
    nb::object doPorts = self.attr(ID("_parsePorts"))(portsDo, dout);
    nb::object reply;
    {
        // The lock covers fetching the base, merging, writing and storing the cache. Were it
        // released in between, two writers could start from the same image and the later one would
        // undo the other's change.
        HeldLock held(get_attr(self, ID("_outputLock")));
        nb::object cache = get_attr(self, ID("_outputCache"));
        // A missing or empty cache makes the first write read the current output image, so ports
        // not named in the call start from what the master holds.
        nb::object base = truthy(cache) ? cache : self.attr(ID("_readAllPdData"))(kOutputImage);
        std::string img = bytes_arg(base);
        unsigned b = img.empty() ? 0 : std::uint8_t(img[0]);
        long n = num_ports(self), pdIndex = 0, pinIndex = 0;
        std::vector<PortOutput> outs(std::size_t(std::max(0L, n)));
        for (long p = 0; p < n; ++p) {
            PortOutput &o = outs[std::size_t(p)];
            if (contains(doPorts, p)) {
                o.pinsSelected = true;
                // A pin whose value list is None keeps its bit from the base image. If port 0 has
                // cq 0 and dio 1, writeSioOutput with value 1 gives cq 1 and leaves dio at 1. From
                // port 4 on b has been shifted to 0, so a pin not given is taken as false.
                o.dio = dout.is_none() ? ((b >> 1) & 1) != 0 : truthy(dv.at(pinIndex));
                o.cq = sout.is_none() ? (b & 1) != 0 : truthy(so.at(pinIndex));
                ++pinIndex;
            }
            if (contains(pdPorts, p)) {
                if (!pdOut.is_none()) {
                    std::string v = bytes_arg(pd.at(pdIndex));
                    // Raised before anything is sent, so neither the master nor the cache changes
                    // when one port's data is too long.
                    if (v.size() > kPdSlot)
                        raise(tk().DriverException,
                              percent_format(nb::str("Process data of port %s too long: %s bytes (max. 32)"),
                                             nb::make_tuple(p, v.size())));
                    o.pd = std::move(v);
                }
                // Counts each selected port, even when pdOut is None and the port's data stays
                // unset.
                ++pdIndex;
            }
            b >>= 2;
        }
        std::string image;
        try {
            image = merge_output_image(img, outs);
        } catch (const PinOverflow &e) {
            // Turns the engine's C++ exception into a Python OverflowError, still ahead of the
            // write.
            raise(nb::handle(PyExc_OverflowError), e.what());
        }
        nb::object written = to_bytes(image);
        reply = self.attr(ID("_writeGom"))(image_gom(kOutputImage), written, nb::none(), 0);
        // Stored only after _writeGom has returned. If the write raises, the cache keeps the
        // earlier image and the next call merges into that one.
        set_attr(self, ID("_outputCache"), written);
    }
    // The measured time includes waiting for the lock and a first read of the image, but not the
    // pause that follows.
    add_duration(stat, t0);
    velkor::framework::master_core::sleep_seconds(kWritePause);
    return nb::int_(nb::len(reply) > 0 ? 1 : 0);
}

nb::object empty_list() { return nb::list(); }

// ---------------------------------------------------------------- multi-data

long mdf(const char *name) { return long(as_long(get_attr(fw().MultiDataFunc, nb::str(name)))); }

// A device entry carries the device object, whose port attribute holds the port number as its
// second item. Other entries carry a port selection that _parsePorts resolves.
nb::object entry_ports(nb::handle self, long f, nb::handle args) {
    if (f & mdf("DEVICE")) {
        nb::list one;
        one.append(check(PySequence_GetItem(get_attr(args[0], ID("port")).ptr(), 1)));
        return one;
    }
    return self.attr(ID("_parsePorts"))(args[0]);
}

void append_under(nb::dict &out, const char *key, nb::handle item) {
    nb::str k(key);
    if (!out.contains(k)) out[k] = nb::list();
    nb::object list = out[k];
    if (PyList_Append(list.ptr(), item.ptr()) != 0) throw nb::python_error();
}

// A key with one result gets the bare item, one with several keeps the list: {"processData": [x]}
// becomes {"processData": x}. Replacing values of existing keys during the iteration is allowed
// because the dict does not change size.
nb::object collapse(nb::dict out) {
    for (auto [k, v] : out)
        if (nb::len(v) == 1) out[k] = v[0];
    return out;
}

// (function, prepared object, arguments...) of an entry.
void split_entry(nb::handle entry, nb::object &func, nb::object &args) {
    // Accepts any iterable as an entry. The second item is skipped, and args may end up empty if
    // the entry has only two.
    nb::object seq = check(PySequence_Tuple(entry.ptr()));
    if (nb::len(seq) < 2) raise(nb::handle(PyExc_ValueError), "not enough values to unpack (expected at least 2)");
    func = seq[0];
    args = check(PySequence_GetSlice(seq.ptr(), 2, PY_SSIZE_T_MAX));
}

nb::object read_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl) {
    nb::object stat = self.attr(ID("_getStat"))(-1);
    // One image read serves every entry. Ports are passed as None so that the lists below can be
    // indexed by port number; globalColl[0], the set gathered by prepareMultiData, limits which
    // ports get process data.
    nb::object ins = self.attr(ID("readAllPDin"))(nb::none(), stat, globalColl[0]);
    nb::object pd = ins[0], dio = ins[2];
    nb::dict out;
    long rwMask = mdf("RW_MASK");
    for (nb::handle entry : coll) {
        nb::object func, args;
        split_entry(entry, func, args);
        long f = long(as_long(func));
        nb::object ports = entry_ports(self, f, args);
        nb::list values;
        const char *key;
        if ((f & rwMask) == mdf("READ_PROCESS_DATA")) {
            key = "processData";
            for (nb::handle p : ports) values.append(check(PyObject_GetItem(pd.ptr(), p.ptr())));
        } else if ((f & rwMask) == mdf("READ_DIGITAL_INPUT")) {
            key = "digitalInput";
            for (nb::handle p : ports) values.append(check(PyObject_GetItem(dio.ptr(), p.ptr())));
        } else {
            raise(tk().NotImplementedYet);
        }
        nb::object item = values;
        // Only a device entry without the RAW flag has its bytes interpreted, by the device
        // itself. It receives the list with its single port's data; other entries return the list
        // as it is.
        if ((f & mdf("DEVICE")) && !(f & mdf("RAW")) && (f & rwMask) == mdf("READ_PROCESS_DATA"))
            item = args[0].attr(ID("_readProcessData"))(nb::arg("data") = values);
        append_under(out, key, item);
    }
    return collapse(out);
}

nb::object sorted_list(nb::handle s) { return check(PySequence_List(host_class("builtins", "sorted")(s).ptr())); }

nb::object write_multi_data(nb::handle self, nb::handle coll, nb::handle globalColl, nb::handle values,
                            nb::handle mode) {
    nb::object stat = self.attr(ID("_getStat"))(-1);
    // A set has no order, while writeAllPDout takes pin values in ascending port order, so the
    // first digital output value belongs to the lowest port.
    nb::object doPorts = sorted_list(globalColl[2]);
    nb::object pdValues = dict_get(values, nb::str("processData"));
    // A bare value becomes a list of one, because the code below indexes it and may replace an
    // item.
    if (!pdValues.is_none() && !is_list(pdValues)) {
        nb::list one;
        one.append(pdValues);
        pdValues = one;
    }
    nb::object doValues = dict_get(values, nb::str("digitalOutput"));
    long rwMask = mdf("RW_MASK");
    // Each entry's values go with its own ports; a port named twice takes
    // the later value.  The image is then written in port order.
    std::map<long, nb::object> pdByPort;
    std::vector<const char *> keys;
    // Runs on across all process data entries. With ports [3, 1] in one entry and 2 in the next,
    // values v0, v1, v2 go to ports 3, 1, 2, and the map then yields v1, v2, v0 for ports 1, 2, 3.
    long index = 0;
    for (nb::handle entry : coll) {
        nb::object func, args;
        split_entry(entry, func, args);
        long f = long(as_long(func));
        if ((f & rwMask) == mdf("WRITE_PROCESS_DATA")) {
            nb::object ports;
            if (f & mdf("DEVICE")) {
                nb::object dev = args[0];
                if (!(f & mdf("RAW"))) {
                    // The device needs a selection before it can convert the value. The raw result
                    // replaces the item in pdValues, where the ValueList below picks it up.
                    if (!truthy(dev.attr(ID("getProcessDataSelection"))())) dev.attr(ID("selectProcessData"))();
                    if (!pdValues.is_none()) {
                        nb::object raw = dev.attr(ID("_parseProcessDataOut"))(pdValues[index]);
                        if (PyObject_SetItem(pdValues.ptr(), nb::int_(index).ptr(), raw.ptr()) != 0)
                            throw nb::python_error();
                    }
                }
                nb::list one;
                one.append(check(PySequence_GetItem(get_attr(dev, ID("port")).ptr(), 1)));
                ports = one;
            } else {
                ports = self.attr(ID("_parsePorts"))(args[0]);
            }
            ValueList vl(pdValues.is_none() ? nb::handle(Py_None) : pdValues);
            for (nb::handle p : ports) {
                pdByPort[long(as_long(p))] = pdValues.is_none() ? nb::none() : vl.at(index);
                ++index;
            }
            keys.push_back("processData");
        } else if ((f & rwMask) == mdf("WRITE_DIGITAL_OUTPUT")) {
            // Nothing else to collect here: the ports of digital outputs are already in
            // globalColl[2] and the values in doValues.
            keys.push_back("digitalOutput");
        } else {
            raise(tk().NotImplementedYet);
        }
    }
    nb::list pdPorts, pdOut;
    for (auto &[port, value] : pdByPort) {
        pdPorts.append(port);
        pdOut.append(value);
    }
    // Process data and digital outputs go out in a single image write. The sio values are None, so
    // the cq bits are kept from the base image.
    nb::object result = self.attr(ID("writeAllPDout"))(pdPorts, pdValues.is_none() ? nb::none() : nb::object(pdOut),
                                                       doPorts, nb::none(), doValues, stat);
    nb::dict out;
    // Each entry reports the same result, since they all shared one write.
    for (const char *k : keys) append_under(out, k, result);
    return collapse(out);
}

}  // namespace

void fill_master_pd(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("_readAllPdData", &read_all_pd_data, nb::arg("idx"));
    c.def("readAllPDin", &read_all_pd_in, nb::arg("ports"), nb::arg("stat"), nb::arg("pdPorts") = none,
          nb::arg("idx") = kInputImage);
    c.def("readProcessData", &read_process_data, nb::arg("ports"), nb::arg("stat"), nb::arg("noLock") = f,
          nb::arg("idx") = kPdInput);
    // Output data is read port by port even for several ports, as the image shortcut applies to
    // kPdInput only.
    c.def("getWriteProcessData", [](nb::handle self, nb::handle ports, nb::handle stat) {
        return self.attr(ID("readProcessData"))(ports, stat, false, kPdOutput);
    }, nb::arg("ports"), nb::arg("stat"));
    // The empty pin port list marks no pins as selected, so only process data is handed to the
    // merge.
    c.def("writeProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        return self.attr(ID("writeAllPDout"))(ports, pdOut, empty_list(), nb::none(), nb::none(), stat);
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    // The inputs returned were read before the new outputs were sent, so they do not reflect them.
    c.def("transferProcessData", [](nb::handle self, nb::handle ports, nb::handle pdOut, nb::handle stat) {
        nb::object ins = self.attr(ID("readProcessData"))(ports, stat);
        self.attr(ID("writeProcessData"))(ports, pdOut, stat);
        return ins;
    }, nb::arg("ports"), nb::arg("pdOut"), nb::arg("stat"));
    // Without pdPorts no process data lengths are looked up, so reading pin levels costs just the
    // image read.
    c.def("readSioInput", [](nb::handle self, nb::handle ports, nb::handle stat) -> nb::object {
        return self.attr(ID("readAllPDin"))(ports, stat)[1];
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("readDigitalInput", [](nb::handle self, nb::handle ports, nb::handle stat) -> nb::object {
        return self.attr(ID("readAllPDin"))(ports, stat)[2];
    }, nb::arg("ports"), nb::arg("stat"));
    // Reads the output image from the master instead of using the cache, and refreshes the cache
    // on the way.
    c.def("getWriteSioOutput", [](nb::handle self, nb::handle ports, nb::handle stat) -> nb::object {
        return self.attr(ID("readAllPDin"))(ports, stat, nb::none(), kOutputImage)[1];
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("getWriteDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle stat) -> nb::object {
        return self.attr(ID("readAllPDin"))(ports, stat, nb::none(), kOutputImage)[2];
    }, nb::arg("ports"), nb::arg("stat"));
    c.def("writeSioOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return self.attr(ID("writeAllPDout"))(empty_list(), nb::none(), ports, value, nb::none(), stat);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("writeDigitalOutput", [](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
        return self.attr(ID("writeAllPDout"))(empty_list(), nb::none(), ports, nb::none(), value, stat);
    }, nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("writeAllPDout", &write_all_pd_out, nb::arg("portsPd"), nb::arg("pdOut"), nb::arg("portsDo"),
          nb::arg("sout"), nb::arg("dout"), nb::arg("stat"));
    // Raises for every port, whatever its state.
    c.def("getStatusPdInvalid", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("port"));
    c.def("readMultiData", &read_multi_data, nb::arg("coll"), nb::arg("globalColl"));
    c.def("writeMultiData", &write_multi_data, nb::arg("coll"), nb::arg("globalColl"), nb::arg("values"),
          nb::arg("mode"));
}

}  // namespace velkor::families::turck
