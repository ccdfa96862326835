// SimCore: the BLOB channel (index 50, subindex 0) of a device whose
// description declares profile 48 or 49.  The transfer itself is the
// BlobChannel engine; the device supplies the description's checksum, the
// allowed BLOB ids, the download limits and the pause per segment.
#include <chrono>
#include <thread>

#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "proto/seconds.hpp"
#include "sim/device/sim_device.hpp"
#include "host/thread_exit.hpp"

namespace velkor::sim::device {

using namespace velkor::host;

namespace {

// Connects a simulated device's Python object to its native BLOB channel. Reads and writes
// arriving from Python take the channel from the device's attached state, build a set of hooks for
// that one call and hand them over, so that the engine can ask the description for what it needs.
// A nonzero result code is raised as an error together with the description. The other bindings
// inspect or preset the same channel object, so what they set is there for later transfers.
nb::object profiles(nb::handle self) { return get_attr(iodd_of(self), ID("profiles")); }

// The lambdas capture self as a plain handle, which owns no reference, so the hooks must not
// outlive the call they were built for. read_blob_ch and write_blob_ch each pass a fresh
// temporary.
BlobHooks hooks_of(nb::handle self) {
    BlobHooks h;
    h.pause = [](double s) {
        // Gives up the interpreter lock while sleeping, so that other Python threads keep running
        // during the pause.
        velkor::host::ReleasedGil release;
        std::this_thread::sleep_for(velkor::proto::span_of(s));
    };
    h.checksum = [self](const Bytes &data) -> std::uint32_t {
        nb::object v = profiles(self).attr(ID("_crc"))(make_bytes(data));
        // A Python integer may be negative or wider than 32 bits; the mask keeps the low 32 bits
        // before the conversion. A result of -1 becomes 0xFFFFFFFF.
        nb::object masked = check(PyNumber_And(v.ptr(), nb::int_(0xFFFFFFFFll).ptr()));
        return static_cast<std::uint32_t>(as_uint64(masked));
    };
    h.idAllowed = [self](std::int32_t id) {
        // Id 1 depends on 49 being among the profile ids; any other id must be among the values
        // the description gives for index 49.
        if (id == 1) return contains(profiles(self).attr(ID("getIDs"))(), nb::int_(49));
        return contains(iodd_of(self).attr(ID("getValues"))(49), nb::int_(id));
    };
    h.maxSize = [self](std::int32_t id) -> std::int64_t {
        nb::object v = dict_get(get_attr(self, ID("_maxBlobSize")), nb::int_(id));
        // The test is for None and not for truth, so an entry of 0 in _maxBlobSize still overrides
        // the default.
        if (!v.is_none()) return as_int64(v);
        return id == 1 ? 4000000 : 100000;
    };
    return h;
}

[[noreturn]] void raise_code(nb::handle self, int code) { raise_iolink(nb::int_(code), iodd_of(self)); }

bool has_blob_ch(nb::handle self) {
    nb::object p = profiles(self);
    if (truthy(p.attr(ID("has"))(48))) return true;
    return truthy(p.attr(ID("has"))(49));
}

nb::object read_blob_ch(nb::handle self) {
    Bytes answer;
    BlobChannel &ch = state_of(self).blob;
    const int err = ch.read(answer, hooks_of(self));
    if (err) raise_code(self, err);
    return make_bytes(answer);
}

nb::object write_blob_ch(nb::handle self, nb::handle data) {
    BlobChannel &ch = state_of(self).blob;
    // Starts as an error so that None is refused without reaching the channel; other data replaces
    // it with the channel's own result.
    int err = kBlobInvalid;
    if (!data.is_none()) {
        const Bytes b = bytes_of(data);
        err = ch.write(b.data(), b.size(), hooks_of(self));
    }
    if (err) raise_code(self, err);
    return nb::int_(0);
}

nb::object blob_written(nb::handle self, nb::handle bid) {
    const Bytes *b = state_of(self).blob.written(static_cast<std::int32_t>(as_int64(bid)));
    // An id with nothing stored gives empty bytes and no error.
    return b ? nb::object(make_bytes(*b)) : nb::object(nb::bytes("", 0));
}

nb::object blob_data(nb::handle self) {
    nb::dict d;
    // The dict is built anew on every access, so changing it leaves the channel's store untouched.
    for (const auto &[id, bytes] : state_of(self).blob.store) d[nb::int_(id)] = make_bytes(bytes);
    return d;
}

}  // namespace

void fill_core_blob(ClassBuilder &c) {
    c.def("setBlobRead",
          [](nb::handle self, nb::handle bid, nb::handle data) {
              state_of(self).blob.setRead(static_cast<std::int32_t>(as_int64(bid)), bytes_of(data));
          },
          nb::arg("bid"), nb::arg("data"));
    c.def("getBlobWritten", &blob_written, nb::arg("bid"));
    c.def("setChunkDuration",
          [](nb::handle self, nb::handle duration) {
              state_of(self).blob.chunkDuration = as_seconds(duration);
          },
          nb::arg("duration"));
    c.def("_isBlobCh",
          [](nb::handle self, nb::handle index, nb::handle subIdx) {
              // The two integer comparisons come first, so the description's profiles are
              // consulted only for the matching address.
              return as_int64(index) == 50 && as_int64(subIdx) == 0 && has_blob_ch(self);
          },
          nb::arg("index"), nb::arg("subIdx"));
    c.def("_hasBlobCh", [](nb::handle self) { return has_blob_ch(self); });
    c.def("_getBlobRead", &blob_written, nb::arg("bid"));
    c.def("_getBlobWritten", &blob_written, nb::arg("bid"));
    c.def("_readBlobCh", &read_blob_ch);
    c.def("_writeBlobCh", &write_blob_ch, nb::arg("data"));
    c.def("_checkBlobStarted", [](nb::handle self) {
        // An id of 0 counts as no transfer in progress.
        if (state_of(self).blob.id == 0) raise_code(self, kBlobOutOfRange);
    });
    // The channel's state, seen as the device's fields.
    c.def_property("_blobId", [](nb::handle self) { return nb::int_(state_of(self).blob.id); });
    c.def_property("_blobState", [](nb::handle self) { return nb::int_(state_of(self).blob.state); });
    c.def_property("_blobPointer", [](nb::handle self) { return nb::int_(state_of(self).blob.pointer); });
    c.def_property("_blobData", &blob_data);
    c.def_property(
        "_blobChunkDuration", [](nb::handle self) { return nb::float_(state_of(self).blob.chunkDuration); },
        [](nb::handle self, nb::handle v) {
            state_of(self).blob.chunkDuration = as_seconds(v);
        });
    c.def_property(
        "_maxIsduSize", [](nb::handle self) { return nb::int_(state_of(self).blob.maxIsdu); },
        [](nb::handle self, nb::handle v) {
            // A segment holds a header byte and at least one payload byte.
            const std::int64_t n = as_int64(v);
            // Checked while the value is still signed: -1 is refused here, whereas the cast below
            // would turn it into a huge size.
            if (n < 2 || n > 0xFFFF) raise(PyExc_ValueError, "ISDU size of the BLOB channel must be 2..65535");
            state_of(self).blob.maxIsdu = static_cast<std::size_t>(n);
        });
}

}  // namespace velkor::sim::device
