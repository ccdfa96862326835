// SimCore: the ISDU read and write of a simulated device.  Every fact about a
// parameter (existence, access, layout, default, encoding, allowed values)
// comes from the description object; the store `data` keeps the bytes of
// whole variables, and record items and array elements are cut out of and
// merged into them with the bit-window engine.
#include <chrono>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "sim/engine/bit_window.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;
namespace fw = velkor::framework;
using fw::master_core::item;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Index 50 belongs to the blob channel only while the device reports one; otherwise it is handled
// like an ordinary variable. The numbers are compared first, so other indexes cost no Python call.
bool blob_channel(nb::handle self, std::int64_t index, std::int64_t subIdx) {
    return index == 50 && subIdx == 0 && truthy(self.attr(ID("_hasBlobCh"))());
}

// var.get(key) of a description mapping (None when missing or not a mapping).
nb::object field(nb::handle desc, nb::handle key) {
    if (desc.is_none()) return nb::none();
    return dict_get(desc, key);
}

// For keys that must be there: unlike field(), a missing key raises here instead of giving None.
std::int64_t int_field(nb::handle desc, nb::handle key) { return as_int64(desc[key]); }

// The layout (bit offset, bit length, type) of item `s` of an array.
struct Item {
    std::int64_t bitOffs = 0, bitLen = 0;
    nb::object type;
};

// A negative offset is how array_bit_offset reports a sub index it cannot place, and it becomes
// the same error as an unsupported sub index. Callers therefore get a usable offset or an
// exception.
Item array_item(nb::handle var, std::int64_t s, nb::handle iodd) {
    nb::object arr = var[ID("array")];
    Item it;
    it.bitLen = int_field(arr, ID("bitLen"));
    it.bitOffs = array_bit_offset(int_field(arr, ID("count")), s, it.bitLen);
    it.type = field(arr, ID("type"));
    if (it.bitOffs < 0) raise_iolink("Subindex not available", iodd);
    return it;
}

// The description is that of the single item, not of the whole record; its offset and length must
// be present, the type may be None.
Item record_item(nb::handle desc) {
    Item it;
    it.bitOffs = int_field(desc, ID("bitOffs"));
    it.bitLen = int_field(desc, ID("bitLen"));
    it.type = field(desc, ID("type"));
    return it;
}

// ---- read

nb::object core_read(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle accessCheck,
                     nb::handle data) {
    check_valid(self);
    // The duration is recorded at the end of the function, so blob transfers and refused reads do
    // not count.
    const auto t0 = Clock::now();
    const std::int64_t idx = as_int64(index);
    std::int64_t si = as_int64(subIdx);
    // Comes before the description lookups, so a blob transfer does not depend on the description
    // having a variable at this index.
    if (blob_channel(self, idx, si)) return self.attr(ID("_readBlobCh"))();

    nb::object iodd = iodd_of(self);
    if (iodd.attr(ID("_getIndexVar"))(index).is_none()) raise_iolink("Index not available", iodd);
    nb::object ex = iodd.attr(ID("_getVariableEx"))(index, subIdx, true);
    nb::object var = item(ex, 0), sub = item(ex, 1);
    if (si > 0 && !truthy(var[ID("subIdxSupport")])) raise_iolink("Subindex not available", iodd);
    if (truthy(accessCheck)) {
        // Sub index 0 is judged by the variable's right alone. A single item of an "rw" variable
        // is also checked against its own right, so a "wo" item is refused when read alone.
        nb::object rw = var[ID("rw")];
        if (eq_text(rw, "wo")) raise_iolink("Access denied", iodd);
        if (si > 0 && eq_text(rw, "rw") && eq_text(field(sub, ID("rw")), "wo"))
            raise_iolink("Access denied", iodd);
    }
    // Has to run before the stored value is fetched, so that whatever it changes in the store is
    // already part of this answer.
    if (idx == 3 && (si == 0 || si == 4)) self.attr(ID("_updateDSchecksum"))();

    nb::object source = nb::borrow(data);
    // The current blob id replaces both the store and any data passed in. It goes out as two
    // bytes, high byte first, with negative ids wrapped to 16 bits: 300 gives 01 2C, -1 becomes
    // 65535 and gives FF FF.
    if (idx == 49 && si == 0 && truthy(self.attr(ID("_hasBlobCh"))())) {
        const std::int32_t id = state_of(self).blob.id;
        const std::uint32_t u = static_cast<std::uint32_t>(id < 0 ? id + 65536 : id);
        source = make_bytes({static_cast<std::uint8_t>((u >> 8) & 0xFF), static_cast<std::uint8_t>(u & 0xFF)});
    }
    nb::object value;
    // Data from the caller stands in for the store: a dict is looked up by index, anything else is
    // taken as the value of the variable itself.
    if (source.is_none())
        value = dict_get(get_attr(self, ID("data")), index);
    else if (PyDict_Check(source.ptr()))
        value = dict_get(source, index);
    else
        value = source;

    // A value kept as a dict by sub index needs no bit cutting. When its one key is 1, a read of
    // sub index 0 is answered with that entry, and si stays 1 for the default lookup below. A
    // missing key gives None and also leads there.
    if (PyDict_Check(value.ptr())) {
        if (si == 0 && length(value) == 1 && has_key(value, nb::int_(1)))
            si = 1;
        value = dict_get(value, nb::int_(si));
    } else if (si > 0 && !value.is_none()) {
        // The value holds the bytes of the whole variable, so the item's bit window is needed to
        // cut it out. Variables that are neither array nor record have no items.
        Item it;
        if (eq_text(var[ID("type")], "ArrayT"))
            it = array_item(var, si, iodd);
        else if (eq_text(var[ID("type")], "RecordT"))
            it = record_item(sub);
        else
            raise_iolink("Subindex not available", iodd);
        const std::vector<std::uint8_t> b = bytes_of(value);
        value = make_bytes(cut_item(b.data(), b.size(), int_field(var, ID("bitLen")), it.bitOffs, it.bitLen));
    }

    // Nothing stored: with both switches off the caller gets None, otherwise a default is encoded
    // as if it had been stored. The default is not written back, so later reads work it out again.
    if (value.is_none()) {
        const bool readDefault = truthy(get_attr(self, ID("readDefaultIfEmpty")));
        nb::object zero = get_attr(self, ID("readZeroIfEmpty"));
        if (readDefault || truthy(zero)) {
            nb::object s = nb::int_(si);
            nb::object def = iodd.attr(ID("_getDefaultValue"))(index, s, zero);
            // Without a default, indexes 18 and 19 are answered from the first variant in
            // iteration order, with its name or its productId.
            if (!truthy(def) && si == 0 && (idx == 18 || idx == 19)) {
                nb::object variants = get_attr(iodd, ID("ioddVariants"));
                if (truthy(variants)) {
                    nb::object it = check(PyObject_GetIter(variants.ptr()));
                    PyObject *key = PyIter_Next(it.ptr());
                    // PyIter_Next returns null both at the end and on an error; only the pending
                    // exception tells them apart.
                    if (!key && PyErr_Occurred()) throw nb::python_error();
                    if (key) {
                        // The key is a new reference, which steal takes over so that it is
                        // released.
                        nb::object variant = variants[nb::steal(key)];
                        def = variant[idx == 18 ? ID("name") : ID("productId")];
                    }
                }
            }
            value = encode(iodd, index, s, def);
        }
    }
    add_receive_duration(self, seconds_since(t0));
    return value;
}

// ---- write

void run_write_callbacks(nb::handle self, nb::handle index, std::int64_t si, nb::handle data) {
    nb::object callbacks = get_attr(self, ID("_writeCallback"));
    if (length(callbacks) == 0) return;
    // One try covers the whole loop: the first Python error ends the remaining callbacks and is
    // logged. The write itself stands, since the value is already stored.
    try {
        std::vector<nb::object> keys;
        keys.push_back(nb::make_tuple(index, si));
        if (si > 0) keys.push_back(nb::make_tuple(index, 0));
        keys.push_back(nb::make_tuple(-1, 0));
        for (const nb::object &key : keys) {
            nb::object cb = dict_get(callbacks, key);
            if (!has_key(callbacks, key)) continue;
            nb::object address = get_attr(get_attr(self, ID("master")), ID("address"));
            cb(address, get_attr(self, ID("port")), index, si, data);
        }
    } catch (nb::python_error &e) {
        nb::object err = nb::borrow(e.value());
        tk::log(get_attr(iodd_of(self), ID("_logger")), tk::LogOp::error, "Simulator write callback error: %s",
                err);
    }
}

// Builds and checks the complete new variable in local buffers before touching the store, so an
// error up to that point leaves the old value. Commands and the process data selection follow the
// store; an error there reaches the caller with the value already stored and the callbacks not
// run.
nb::object core_write(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle data, nb::handle accessCheck,
                      nb::handle valueCheck) {
    check_valid(self);
    const auto t0 = Clock::now();
    const std::int64_t idx = as_int64(index);
    const std::int64_t si = as_int64(subIdx);
    if (blob_channel(self, idx, si)) return self.attr(ID("_writeBlobCh"))(data);

    nb::object iodd = iodd_of(self);
    if (iodd.attr(ID("_getIndexVar"))(index).is_none()) raise_iolink("Index not available", iodd);
    nb::object ex = iodd.attr(ID("_getVariableEx"))(index, subIdx, true);
    nb::object var = item(ex, 0), sub = item(ex, 1), flag = item(ex, 2);
    if (si > 0 && !(truthy(var[ID("subIdxSupport")]) && truthy(flag))) raise_iolink("Subindex not available", iodd);
    nb::object varAcc = var[ID("rw")];
    const bool readWrite = eq_text(varAcc, "rw");
    if (truthy(accessCheck)) {
        if (eq_text(varAcc, "ro")) raise_iolink("Access denied", iodd);
        if (si > 0 && readWrite && eq_text(field(sub, ID("rw")), "ro")) raise_iolink("Access denied", iodd);
    }

    // Data of None skips the length and value checks and stores None, so a later read of the index
    // falls back to the default.
    nb::object stored = nb::none();
    if (!data.is_none()) {
        std::vector<std::uint8_t> buf = bytes_of(data);
        const std::int64_t varBits = int_field(var, ID("bitLen"));
        // Bits are rounded up to whole bytes: 12 bits need 2.
        const std::size_t varBytes = static_cast<std::size_t>((varBits + 7) / 8);
        nb::object type = var[ID("type")];
        const bool isRecord = eq_text(type, "RecordT"), isArray = eq_text(type, "ArrayT");
        // Short text is filled with zero bytes to the full length, as the length check below would
        // refuse it: 5 bytes for a 16-byte string gain 11 zeros.
        if (buf.size() < varBytes && eq_text(type, "StringT")) buf.resize(varBytes, 0);

        // A whole write to an "rw" record replaces just the items that state a right other than
        // "ro"; the others keep their previous bits. If no item qualifies, the list stays empty
        // and the buffer replaces the variable in one piece.
        std::vector<std::int64_t> subIndexes;
        if (si == 0 && isRecord && readWrite) {
            nb::object record = var[ID("record")];
            for (nb::handle name : record) {
                nb::object it = record[name];
                nb::object rw = field(it, ID("rw"));
                if (truthy(rw) && !eq_text(rw, "ro")) subIndexes.push_back(int_field(it, ID("subIdx")));
            }
        }
        const bool partial = !subIndexes.empty();
        if (!partial) subIndexes = {si};

        std::int64_t cmpBits = varBits;
        std::vector<std::uint8_t> merged;
        if (si > 0 || partial) {
            // Pending block data goes before the store, so successive sub index writes in one
            // download build on each other instead of each starting from the old value.
            nb::object prev = dict_get(get_attr(self, ID("_blockWriteData")), index);
            if (prev.is_none()) prev = dict_get(get_attr(self, ID("data")), index);
            if (prev.is_none()) {
                // Without previous bytes the neighbouring items are unknown; they are taken as
                // zero only if the device is set to read empty variables as zero.
                if (!truthy(get_attr(self, ID("readZeroIfEmpty"))))
                    raise_driver("Cannot write sub index of empty record or array");
                merged.assign(varBytes, 0);
            } else {
                merged = bytes_of(prev);
            }
            for (std::int64_t s : subIndexes) {
                Item it;
                if (isArray) {
                    it = array_item(var, s, iodd);
                } else if (isRecord) {
                    nb::object name = iodd.attr(ID("_getRecSubName"))(var, s);
                    // In a partial write sub describes the requested sub index 0, not item s, so
                    // the item is looked up by name.
                    it = record_item(partial ? nb::object(var[ID("record")][name]) : sub);
                } else {
                    raise_iolink("Subindex not available", iodd);
                }
                const std::size_t itemBytes = static_cast<std::size_t>((it.bitLen + 7) / 8);
                if (buf.size() < itemBytes && eq_text(it.type, "StringT")) buf.resize(itemBytes, 0);
                // With partial set, buf holds the whole variable and the item is taken from its
                // place in it; otherwise buf is the item alone.
                if (!merge_item(merged, varBits, it.bitOffs, it.bitLen, buf.data(), buf.size(), partial))
                    raise_iolink("Subindex not available", iodd);
                // The length the caller's data must have: a 12-bit item in a 64-bit record takes 2
                // bytes, a whole write takes 8.
                cmpBits = si == 0 ? varBits : it.bitLen;
            }
        }
        const std::size_t cmpBytes = static_cast<std::size_t>((cmpBits + 7) / 8);
        if (buf.size() < cmpBytes) raise_iolink("Parameter length underrun", iodd);
        if (buf.size() > cmpBytes) raise_iolink("Parameter length overrun", iodd);
        // Whatever the sub index, the complete variable is stored, which is what the read path
        // cuts its items from.
        stored = make_bytes((si > 0 || partial) ? merged : buf);

        // The value is parsed back from the assembled bytes and run through the description's
        // write conversion. That result is dropped; the calls serve to raise on a value that is
        // not allowed.
        if (truthy(valueCheck)) {
            nb::object itemName = nb::none();
            if (si > 0 && isRecord) itemName = iodd.attr(ID("_getRecSubName"))(var, si);
            nb::object value = iodd.attr(ID("_parseIoddData"))(bits_of(stored), var, nb::none(), si, itemName,
                                                               false, false);
            iodd.attr(ID("_getWriteData"))(index, si, value, nb::arg("allowUndefinedValues") = false,
                                          nb::arg("doLog") = false);
        }
    }

    // During a download the value waits in the block data and the store keeps the old one. Indexes
    // 2 and 3 go straight to the store, because they carry the commands handled below.
    Types &t = types();
    if (equal(get_attr(self, ID("_blockparamState")), t.DOWNLOAD) && idx != 2 && idx != 3)
        get_attr(self, ID("_blockWriteData"))[index] = stored;
    else
        get_attr(self, ID("data"))[index] = stored;

    if (!stored.is_none()) {
        const std::vector<std::uint8_t> b = bytes_of(stored);
        if (idx == 2) self.attr(ID("_execSysCmd"))(b.empty() ? 0 : b[0]);
        // Writing the variable that selects the process data layout, whole or at its selecting sub
        // index, also switches the layout. A value without a matching condition is logged and
        // stays stored, but the selection is not run.
        nb::object selIndex = get_attr(iodd, ID("_pdSelIndex"));
        nb::object selSub = get_attr(iodd, ID("_pdSelSubIndex"));
        if (equal(index, selIndex) && (si == 0 || equal(nb::int_(si), selSub))) {
            nb::object mode = get_attr(fw::types().SubAccMode, truthy(selSub) ? ID("INDIRECT_RECORD") : ID("NONE"));
            nb::object value = iodd.attr(ID("_parseIoddData"))(bits_of(stored), iodd.attr(ID("_getVar"))(index), mode,
                                                               selSub, nb::none(), false, false);
            if (!contains(get_attr(iodd, ID("_pdCondValues")), value))
                tk::log(get_attr(iodd, ID("_logger")), tk::LogOp::warning,
                        "Simulator process data selection variable set to invalid value: %s", value);
            else
                iodd.attr(ID("selectProcessData"))();
        }
        if (idx == 3 && si == 1 && truthy(get_attr(iodd, ID("_dsIndexes")))) {
            // Uses the caller's data, not stored: stored holds all of index 3, while data is just
            // the command at sub index 1. Empty data counts as command 0.
            const std::vector<std::uint8_t> in = bytes_of(data);
            self.attr(ID("_execDsCmd"))(in.empty() ? 0 : in[0]);
        }
    }
    // Taken before the callbacks, so their running time is not counted as transfer time.
    add_receive_duration(self, seconds_since(t0));
    // Callbacks receive the complete variable even when one sub index was written, or None if the
    // value was cleared.
    run_write_callbacks(self, index, si, stored);
    return nb::int_(0);
}

}  // namespace

// The argument names are the keywords Python callers use, and their order must follow the C++
// parameters after self. Access and value checks are on unless a caller turns them off.
void fill_core_access(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("read", &core_read, nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("simAccessRightsCheck") = true,
          nb::arg("data") = none);
    c.def("write", &core_write, nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("simAccessRightsCheck") = true, nb::arg("simWriteValueCheck") = true,
          "Write data to (index, sub index).");
}

}  // namespace velkor::sim::device
