// SimCore: construction, the device reset that fills the parameter store
// from the description (direct parameter page 1, the identification of a
// device without description file, the data-storage index lists), the
// process-data lengths, and the state queries and guards.
#include <cmath>
#include <string>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/gil.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "sim/sim.hpp"
#include "sim/engine/cycle_time.hpp"
#include "sim/engine/ds_list.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;
namespace fw = velkor::framework;
using fw::master_core::item;

namespace {


// Builds a simulated device and fills its parameter store, so that it can answer reads like a real
// one. The constructor sets the fields and calls _reset, which encodes direct parameter page 1
// from the description and then calls _setPdLen; that turns bit lengths into byte lengths and
// calls _resetPdValues to make fresh process-data buffers. These steps go through Python
// attributes, so subclasses can replace them, and each relies on fields the earlier ones have set.
// The remaining functions answer or enforce whether the device is valid, plugged in or connected.
nb::object encode_pd_length(nb::handle bits, bool sio) {
    return get_attr(fw::types().Portdev, ID("encodePdLength"))(bits, sio);
}

// ---- construction

void core_init(nb::handle self, nb::handle master, nb::handle port, nb::handle iodd, nb::handle baseDrv,
               nb::handle content) {
    nb::handle none = Py_None;
    set_attr(self, ID("_valid"), Py_True);
    // Must be set before _reset at the end: reset_pd_values reads it, and false keeps it from
    // writing to the master's output data.
    set_attr(self, ID("_pluggedin"), Py_False);
    set_attr(self, ID("_masterBak"), none);
    attach_state(self);
    set_attr(self, ID("_maxBlobSize"), nb::dict());
    // A missing or false base driver is handed to the base class as None.
    nb::object base = truthy(baseDrv) ? nb::borrow(baseDrv) : nb::object(nb::none());
    get_attr(fw::types().Portdev, ID("__init__"))(self, master, port, iodd, base);
    set_attr(self, ID("_connectediodd"), none);
    set_attr(self, ID("readDefaultIfEmpty"), Py_True);
    set_attr(self, ID("readZeroIfEmpty"), Py_True);
    set_attr(self, ID("_dsState"), none);
    set_attr(self, ID("_blockparamState"), none);
    set_attr(self, ID("_blockWriteData"), nb::dict());
    set_attr(self, ID("_blockParamWriteCheckDataCallback"), none);
    set_attr(self, ID("_writeCallback"), nb::dict());
    set_attr(self, ID("vendorId"), none);
    set_attr(self, ID("deviceId"), none);
    // This dict and _blockWriteData have to exist before _reset, which clears them in place.
    set_attr(self, ID("data"), nb::dict());
    nb::list invalid;
    invalid.append(true);
    set_attr(self, ID("pdInInvalid"), invalid);
    set_attr(self, ID("pdIn"), nb::list());
    set_attr(self, ID("_digitalInput"), nb::list());
    set_attr(self, ID("pdIndex"), nb::int_(-1));
    set_attr(self, ID("diIndex"), nb::int_(-1));
    // Comes last because it needs nearly every field set above.
    self.attr(ID("_reset"))();
}

// ---- reset

// The revision byte: the decimal digits of revision x 10 read as hexadecimal
// (1.1 gives 0x11).
nb::object revision_byte(nb::handle revision) {
    nb::object f = check(PyNumber_Float(revision.ptr()));
    // Truncation drops any further digits: 1.15 gives 11, not 12.
    nb::object tenth = int_from_double(std::trunc(as_double(f) * 10));
    return check(PyLong_FromUnicodeObject(check(PyObject_Str(tenth.ptr())).ptr(), 16));
}

// Builds the data-storage index lists and stores them encoded under their list indexes. Index 3
// carries the full record, further lists plain bytes. The checksum stays 0 until
// update_ds_checksum fills it in.
void build_ds_record(nb::handle self, nb::handle iodd, nb::handle store) {
    nb::object dsIndexes = get_attr(iodd, ID("_dsIndexes"));
    std::vector<std::pair<std::int64_t, std::int64_t>> entries;
    std::vector<nb::object> pairs;
    nb::object size = nb::int_(0);
    for (nb::handle entry : dsIndexes) {
        std::vector<nb::object> pair;
        for (nb::handle v : entry) pair.push_back(nb::borrow(v));
        // Raises the messages Python itself uses for a failed unpacking; an entry with one element
        // reports "expected 2, got 1".
        if (pair.size() != 2) {
            nb::object text = percent_format(
                nb::str(pair.size() < 2 ? "not enough values to unpack (expected 2, got %d)"
                                        : "too many values to unpack (expected 2)"),
                pair.size() < 2 ? nb::make_tuple(pair.size()) : nb::make_tuple());
            raise(PyExc_ValueError, text);
        }
        // Sums the byte sizes of all entries; the total becomes the Data Storage Size of the
        // record.
        size = concat(size, iodd.attr(ID("_getSizeBytes"))(pair[0], pair[1]));
        entries.emplace_back(as_int64(pair[0]), as_int64(pair[1]));
    }
    std::vector<std::int64_t> continuation;
    nb::object listIndexes = get_attr(iodd, ID("_simDsListIndexes"));
    // Without this list there are no continuation indexes, which is an error only if the entries
    // turn out to need one.
    if (!listIndexes.is_none())
        for (nb::handle v : listIndexes) continuation.push_back(as_int64(v));
    const DsListResult r = build_ds_lists(entries, continuation);
    // Both errors are raised before the first list is written to the store.
    if (r.error == DsListResult::Error::NoContinuation)
        raise(PyExc_IndexError, "Data storage list needs a continuation index: none given");
    if (r.error == DsListResult::Error::EntryRange)
        raise(host_class("struct", "error"), "Data storage list entry out of range");
    for (const auto &[listIndex, bytes] : r.lists) {
        nb::object value;
        if (listIndex == 3) {
            nb::dict record;
            record["DS Command"] = 0;
            record["State Property"] = 0;
            record["Data Storage Size"] = size;
            record["Parameter Checksum"] = 0;
            record["Index List"] = make_bytes(bytes);
            value = record;
        } else {
            value = make_bytes(bytes);
        }
        nb::object idx = nb::int_(listIndex);
        nb::object enc = iodd.attr(ID("_getWriteData"))(idx, 0, value, nb::arg("allowUndefinedValues") = true,
                                                        nb::arg("doLog") = false);
        // The first item of the encoder's result holds the bits; the store keeps plain bytes.
        store[idx] = get_attr(item(enc, 0), ID("bytes"));
    }
}

// Returns the device to the state its description defines. Old values, held-back block values and
// both transfer states go first; then page 1 is completed field by field and stored. The
// process-data lengths follow, and last the identification and data-storage lists where they
// apply.
void core_reset(nb::handle self) {
    Types &t = types();
    nb::object iodd = iodd_of(self);
    nb::object store = get_attr(self, ID("data"));
    store.attr(ID("clear"))();
    get_attr(self, ID("_blockWriteData")).attr(ID("clear"))();
    set_attr(self, ID("_dsState"), t.INACTIVE);
    set_attr(self, ID("_blockparamState"), t.INACTIVE);

    nb::object page = iodd.attr(ID("_getDefaultValue"))(0, 0, true, false, false);
    nb::object names = iodd.attr(ID("getRecordFieldNames"))(0, nb::arg("sort") = false);
    // Sets the n-th field of the page by looking up its name. The names are requested unsorted, so
    // n counts in the description's own order.
    auto at = [&](Py_ssize_t n, nb::handle v) {
        if (PyObject_SetItem(page.ptr(), item(names, n).ptr(), v.ptr()) != 0) throw nb::python_error();
    };
    at(4, revision_byte(get_attr(iodd, ID("_revision"))));

    bool sio = false;
    nb::object minCycle = nb::none();
    nb::object identity = get_attr(iodd, ID("_identity"));
    nb::object mseq;
    if (!truthy(identity)) {
        set_attr(iodd, ID("_pdInLen"), nb::int_(16));
        set_attr(iodd, ID("_pdOutLen"), nb::int_(16));
        set_attr(iodd, ID("_msequencecap"), nb::int_(1));
        set_attr(self, ID("vendorId"), nb::int_(kMakerVendorId));
        set_attr(self, ID("deviceId"), nb::int_(3));
        set_attr(self, ID("_isduSupport"), Py_True);
        sio = true;
        minCycle = nb::float_(2.4);
    } else {
        set_attr(self, ID("vendorId"), identity[ID("vendorId")]);
        set_attr(self, ID("deviceId"), identity[ID("deviceId")]);
        mseq = get_attr(iodd, ID("_msequencecap"));
        bool isdu;
        // Bit 0 of the capability tells whether ISDU is supported: 3 gives true, 2 gives false. If
        // the capability is missing or 0, having more than two variables counts as support.
        if (truthy(mseq))
            isdu = as_int64(mseq) & 1;
        else
            isdu = nb::len(get_attr(iodd, ID("_variables"))) > 2;
        set_attr(self, ID("_isduSupport"), nb::bool_(isdu));
        nb::object profile = get_attr(iodd, ID("_commnetprofile"));
        // Without a communication profile the cycle time stays None and sio stays false.
        if (truthy(profile)) {
            nb::object phys = profile[ID("TransportLayers")][ID("PhysicalLayer")];
            // Scales the description's value down by 1000 to milliseconds, so 2300 becomes 2.3.
            minCycle = check(PyNumber_TrueDivide(nb::object(phys[ID("minCycleTime")]).ptr(),
                                                 nb::int_(1000).ptr()));
            sio = truthy(phys[ID("sioSupported")]);
        }
    }
    const std::int64_t vid = as_int64(get_attr(self, ID("vendorId")));
    const std::int64_t did = as_int64(get_attr(self, ID("deviceId")));
    // Both ids are split into single bytes, high byte first. A device id of 0x012345 fills fields
    // 9, 10 and 11 with 0x01, 0x23 and 0x45.
    at(7, nb::int_((vid >> 8) & 255));
    at(8, nb::int_(vid & 255));
    at(9, nb::int_((did >> 16) & 255));
    at(10, nb::int_((did >> 8) & 255));
    at(11, nb::int_(did & 255));

    // Read again because the branch without identity has just set it.
    mseq = get_attr(iodd, ID("_msequencecap"));
    if (truthy(mseq))
        at(3, mseq);
    else
        at(3, nb::int_(truthy(get_attr(self, ID("_isduSupport"))) ? 1 : 0));

    // With no cycle time, or with zero, fields 1 and 2 keep the defaults of the page. Otherwise
    // both get the same code.
    if (!minCycle.is_none() && truthy(minCycle)) {
        const double ms = as_double(check(PyNumber_Float(minCycle.ptr())));
        nb::object code = nb::int_(cycle_time_code(ms));
        at(2, code);
        at(1, code);
    }
    at(5, encode_pd_length(get_attr(iodd, ID("_pdInLen")), sio));
    at(6, get_attr(fw::types().Portdev, ID("encodePdLength"))(get_attr(iodd, ID("_pdOutLen"))));

    // The page is encoded only now, after its last field is set; later changes to it would not
    // reach the store.
    store[nb::int_(0)] = encode(iodd, nb::int_(0), nb::int_(0), page);
    // Called without a definition, so the lengths come from the description, which must have its
    // final values by now.
    self.attr(ID("_setPdLen"))();
    set_attr(self, ID("_digitalInput"), nb::int_(0));

    if (!truthy(get_attr(iodd, ID("ioddFile")))) {
        nb::object version = get_attr(self, ID("baseDrv")).attr(ID("getDriverVersion"))();
        const char *texts[] = {"Velkor UG", "Sparvel", "IODD-less Simulator", "simNoIODD",
                               "Simulation without IODD", "12345678", "N001", nullptr, "sim"};
        // Fills indexes 16 to 24 in order. The null entry marks the place of the driver version: i
        // = 7 gives index 23.
        for (int i = 0; i < 9; ++i) {
            nb::object text = texts[i] ? nb::object(nb::str(texts[i])) : version;
            nb::object idx = nb::int_(16 + i);
            nb::object enc = iodd.attr(ID("_getWriteData"))(idx, 0, text, nb::arg("doLog") = false);
            store[idx] = get_attr(item(enc, 0), ID("bytes"));
        }
    }
    // The record exists only for descriptions with data-storage indexes.
    if (truthy(get_attr(iodd, ID("_dsIndexes")))) build_ds_record(self, iodd, store);
}

// Picks the bit length for one direction. Without a definition the fallback applies; a definition
// whose entry for that direction is empty means no data, hence 0.
nb::object bits_field(nb::handle pdDef, const char *key, nb::handle fallback) {
    if (!truthy(pdDef)) return nb::borrow(fallback);
    nb::object entry = pdDef[nb::str(key)];
    if (!truthy(entry)) return nb::int_(0);
    return entry[ID("bitLen")];
}

nb::object byte_length(nb::handle bits) {
    // Rounds up to whole bytes: 12 bits give 19 / 8 = 2, 16 bits give 23 / 8 = 2, and 0 bits give
    // 0.
    return check(PyNumber_FloorDivide(concat(bits, nb::int_(7)).ptr(), nb::int_(8).ptr()));
}

void set_pd_len(nb::handle self, nb::handle pdDef) {
    nb::object iodd = iodd_of(self);
    nb::object inBits = bits_field(pdDef, "in", get_attr(iodd, ID("_pdInLen")));
    nb::object outBits = bits_field(pdDef, "out", get_attr(iodd, ID("_pdOutLen")));
    set_attr(self, ID("pdInByteLength"), byte_length(inBits));
    set_attr(self, ID("pdOutByteLength"), byte_length(outBits));
    // Buffers of the old size would no longer fit, so they are replaced as soon as the lengths
    // change.
    self.attr(ID("_resetPdValues"))();
}

void reset_pd_values(nb::handle self) {
    // Held until the method returns, so index, input list and output buffer are replaced under one
    // guard.
    PdGuard guard(self);
    set_attr(self, ID("pdIndex"), nb::int_(-1));
    const std::int64_t inLen = as_int64(get_attr(self, ID("pdInByteLength")));
    const std::int64_t outLen = as_int64(get_attr(self, ID("pdOutByteLength")));
    nb::list newIn;
    // A bytearray made from an integer n holds n zero bytes. With no input data the list stays
    // empty, and with no output data the buffer is None.
    if (inLen > 0) newIn.append(check(PyByteArray_FromObject(nb::int_(inLen).ptr())));
    nb::object newOut = outLen > 0 ? check(PyByteArray_FromObject(nb::int_(outLen).ptr())) : nb::object(nb::none());
    set_attr(self, ID("pdIn"), newIn);
    // The output buffer lives in the master's core under the port number, so it can be replaced
    // only while the device is plugged in.
    if (truthy(get_attr(self, ID("_pluggedin")))) {
        nb::object pdOut = get_attr(get_attr(get_attr(self, ID("master")), ID("core")), ID("pdOut"));
        pdOut[get_attr(self, ID("port"))] = newOut;
    }
}

// ---- state queries and guards

nb::object core_is_valid(nb::handle self) {
    if (!truthy(get_attr(self, ID("_valid")))) return nb::bool_(false);
    return get_attr(self, ID("baseDrv")).attr(ID("isValid"))();
}

void check_active_connection(nb::handle self, nb::handle force) {
    // Passes when the caller forces the action or no connection is active; otherwise it raises
    // with the master's address and the port.
    if (truthy(force) || !truthy(get_attr(self, ID("_connected")))) return;
    nb::object master = get_attr(self, ID("master"));
    // The master field may already be empty, so the remembered master supplies the address for the
    // message.
    if (!truthy(master)) master = get_attr(self, ID("_masterBak"));
    nb::object text = concat(concat(concat(concat(nb::str("Simulation device has active connection: "),
                                                  to_str(get_attr(master, ID("address")))),
                                           nb::str(" port ")),
                                    to_str(get_attr(self, ID("port")))),
                             nb::str(". Use force to unplug from master anyway."));
    raise_linquo(text);
}

}  // namespace

void check_valid(nb::handle core) {
    if (!truthy(get_attr(core, ID("_valid")))) raise_driver("Simulation device is invalid");
    get_attr(core, ID("baseDrv")).attr(ID("checkValid"))();
}

void check_plugged_in(nb::handle core) {
    nb::object master = get_attr(core, ID("master"));
    // The order protects the last test: the master is asked for its own state only after it is
    // known to exist.
    if (!truthy(get_attr(core, ID("_pluggedin"))) || !truthy(master) || !truthy(master.attr(ID("pluggedin"))()))
        raise(tk::types().SimNotPluggedinException);
}

void fill_core_model(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("__init__", &core_init, nb::arg("master"), nb::arg("port"), nb::arg("iodd"), nb::arg("baseDrv") = none,
          nb::arg("content") = false);
    c.def("_reset", &core_reset);
    c.def("_setPdLen", &set_pd_len, nb::arg("pdDef") = none);
    c.def("_resetPdValues", &reset_pd_values);
    c.def("isValid", &core_is_valid);
    c.def("pluggedin", [](nb::handle self) { return get_attr(self, ID("_pluggedin")); });
    c.def("connected", [](nb::handle self) { return get_attr(self, ID("_connected")); });
    // The answer is the same for any device and any value of diag.
    c.def("hasIolink", [](nb::handle, nb::handle) { return nb::int_(2); }, nb::arg("diag") = false);
    c.def("checkValid", [](nb::handle self) { check_valid(self); });
    c.def("_checkActiveConnection", &check_active_connection, nb::arg("force"));
    c.def("_checkPluggedIn", [](nb::handle self) { check_plugged_in(self); });
    c.def("isSimDevice", [](nb::handle self) { return get_attr(iodd_of(self), ID("_isSimDevice")); },
          "Driver belongs to sim device ?");
}

}  // namespace velkor::sim::device
