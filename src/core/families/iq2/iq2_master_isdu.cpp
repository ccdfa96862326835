// Iq2MasterDriver: ISDU read and write (request, wait for the status bit
// `od`, fetch the result) and the identification of the device.
//
// Two threads must not run ISDU sequences of one master at the same time:
// the master keeps one request and its result, so a second request would
// hand the first caller another parameter's data.  A sequence holds the
// master's ISDU lock (taken before _threadLock) from its request to its
// fetch.  A read with noLock true (its caller holds _threadLock for the
// whole sequence) never waits for that lock; a sequence that it overtakes
// learns so from the sequence number and fails at its fetch.
#include <chrono>

#include "families/iq2/iq2_internal.hpp"
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;
using fw::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

// Both values are seconds. With a 1 ms pause the 5 s limit allows at most about 5000 polls, fewer
// in practice because each status exchange takes time too.
constexpr double kOdPause = 0.001;
constexpr double kOdLimit = 5.0;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// The handles are borrowed from the arguments of the running call, so an Isdu must not outlive it.
// `request` and `fetch` belong together: 38 with 39 for a read, 36 with 37 for a write.
struct Isdu {
    const char *what;  // "read" or "write"
    int request, fetch;
    nb::handle index, subIdx;
};

// Reads, increments and stores in separate steps, so the caller must hold _threadLock. Otherwise
// two requests could get the same number and the comparison before the fetch would prove nothing.
long next_sequence(nb::handle self) {
    long seq = velkor::host::as_int64(get_attr(self, ID("_isduSeq"))) + 1;
    set_attr(self, ID("_isduSeq"), nb::int_(seq));
    return seq;
}

void wait_od(nb::handle self, const Isdu &op, nb::handle stat, bool noLock) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kOdLimit);
    nb::object od = self.attr(ID("_getStatusOd"));
    // The bit is polled before the clock is looked at, so a request that is already done costs no
    // pause, and one that finishes on the last poll still succeeds after the deadline.
    while (truthy(od(stat, nb::bool_(noLock)))) {
        if (std::chrono::steady_clock::now() >= deadline)
            raise(tk().DriverException, percent_format(nb::str("ISDU %s index: %s, subindex: %s timed out"),
                                                       nb::make_tuple(op.what, op.index, op.subIdx)));
        fw::master_core::sleep_seconds(kOdPause);
    }
}

// The sequence; with `exclusive` under the ISDU lock, else in the caller's lock.
nb::object sequence(nb::handle self, const Isdu &op, nb::handle body, nb::handle stat, bool noLock) {
    nb::object empty = nb::bytes("", 0);
    if (noLock) {
        // The number is not needed here, but raising it is what tells an overtaken sequence. If
        // that one drew 7, this makes it 8, and its check of 8 against 7 fails.
        next_sequence(self);
        iol_cmd(self, op.request, body, stat, true);
        wait_od(self, op, stat, true);
        return iol_cmd(self, op.fetch, empty, stat, true);
    }
    HeldLock isdu(get_attr(self, ID("_isduLock")));
    long mine;
    {
        // The number is drawn and the request sent in one hold of _threadLock, so no overtaking
        // read can slip in between. The lock is already held, hence the true passed to iol_cmd.
        HeldLock held(get_attr(self, ID("_threadLock")));
        mine = next_sequence(self);
        iol_cmd(self, op.request, body, stat, true);
    }
    // _threadLock is free during this wait, so other exchanges can run while the device works. The
    // ISDU lock stays held and keeps other locked sequences out.
    wait_od(self, op, stat, false);
    HeldLock held(get_attr(self, ID("_threadLock")));
    // The comparison and the fetch share one hold of the lock. If it were released between them, a
    // new request could replace the result after the check had passed.
    if (velkor::host::as_int64(get_attr(self, ID("_isduSeq"))) != mine)
        raise(tk().DriverException, "ISDU request superseded");
    return iol_cmd(self, op.fetch, empty, stat, true);
}

// The result byte: 0 is success, anything else an IO-Link error.
void check_result(nb::handle r, nb::handle iodd) {
    Py_ssize_t n = nb::len(r);
    if (n == 0) raise(tk().DriverException, "IQI telegram response too short");
    int first = byte_at(r, 0);
    if (first == 0) return;
    // A two-byte error is joined high byte first: 0x80 0x11 gives 128 * 256 + 17 = 32785 (0x8011).
    // A reply of one byte gives that byte alone as the code.
    int code = n > 1 ? first * 256 + byte_at(r, 1) : first;
    raise(tk().IOLinkException, nb::int_(code), iodd);
}

// Three bytes, index first: index 16 with subindex 0 becomes 00 10 00. A write appends its data
// directly after them.
nb::object request_of(nb::handle index, nb::handle subIdx) {
    return concat(big_endian(index, 2), big_endian(subIdx, 1));
}

nb::object isdu_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle statArg,
                     nb::handle iodd, nb::handle noLock) {
    // None, like any other falsy value, makes the driver work out the status argument from the
    // port.
    nb::object stat = truthy(statArg) ? nb::borrow(statArg) : stat_of(self, port);
    nb::object body = request_of(index, subIdx);
    nb::object r = sequence(self, {"read", 38, 39, index, subIdx}, body, stat, truthy(noLock));
    check_result(r, iodd);
    return tail(r, 1);
}

nb::object isdu_write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle statArg, nb::handle iodd) {
    nb::object stat = truthy(statArg) ? nb::borrow(statArg) : stat_of(self, port);
    // The data may be a bytes-like object or an iterable of integers from 0 to 255. An int or a
    // str raises TypeError here, before a request has been sent.
    nb::object body = concat(request_of(index, subIdx), check(PyBytes_FromObject(data.ptr())));
    nb::object r = sequence(self, {"write", 36, 37, index, subIdx}, body, stat, false);
    check_result(r, iodd);
    return nb::int_(0);
}

// Removes every zero byte, not only the padding at the end: "AB\0C\0\0" becomes "ABC".
nb::object without_zeros(nb::handle data) {
    return check(PyBytes_FromObject(data.ptr())).attr(ID("replace"))(nb::bytes("\0", 1), nb::bytes("", 0));
}

nb::object device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle loggerArg) {
    nb::object parsed = self.attr(ID("_parsePorts"))(ports);
    nb::object frontend = get_attr(tk().CommonDriverManager, ID("iodd"));
    nb::object feLogger = get_attr(frontend, ID("_logger"));
    nb::object logger = truthy(loggerArg) ? nb::borrow(loggerArg) : feLogger;
    nb::object indexes;
    // A single index such as 16 is wrapped into a list, so the loop below handles one form. The
    // `__iter__` test also admits iterables that are not sequences, such as sets.
    if (PyIter_Check(identIndexes.ptr()) || PySequence_Check(identIndexes.ptr()) ||
        get_attr_opt(identIndexes, ID("__iter__")).is_valid()) {
        indexes = nb::borrow(identIndexes);
    } else {
        nb::list one;
        one.append(identIndexes);
        indexes = one;
    }
    nb::list result;
    nb::object zero = nb::int_(0);
    for (nb::handle port : parsed) {
        nb::dict entry;
        nb::object mode = self.attr(ID("getPortMode"))(port);
        // A plain int has no activated(), so it is sorted out first and counts as not activated.
        // The exact type check lets members of int-based enumerations through.
        bool activated = !PyLong_CheckExact(mode.ptr()) && truthy(mode.attr(ID("activated"))());
        if (!activated) {
            // The empty dict keeps the results in step with the parsed ports.
            result.append(entry);
            continue;
        }
        bool anyData = false;
        for (nb::handle index : nb::iter(indexes)) {
            nb::object var = frontend.attr(ID("_getIndexVar"))(index);
            if (!truthy(var)) continue;
            nb::object name = get_attr(fw::types().PortmastDriver, ID("getIdentName"))(index, var);
            nb::object value;
            try {
                log(logger, LogOp::rw, "reading index %s", index);
                nb::object data = self.attr(ID("read"))(port, index, zero, stat_of(self, port), frontend);
                // Set before the decoding: bytes that are not valid UTF-8 give the value None, yet
                // the port still counts as having answered.
                if (nb::len(data) > 0) anyData = true;
                value = without_zeros(data).attr(ID("decode"))("utf-8");
            } catch (nb::python_error &e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception and must leave the
                // loop.
                if (!e.matches(PyExc_Exception)) throw;
                log(feLogger, LogOp::debug, "%s, port %s: read device info index %s: %s",
                    get_attr(self, ID("address")), port, index, velkor::toolkin::peer_text(e.value()));
                long i = PyLong_Check(index.ptr()) ? PyLong_AsLong(index.ptr()) : -1;
                // A failure at 16 or 18 ends this port without an entry for that index or the
                // later ones. A failure at another index, say 17, is stored as None and the loop
                // goes on.
                if (i == 16 || i == 18) break;
                value = nb::none();
            }
            entry[name] = value;
        }
        // If no read returned a byte, the entry would hold only None or empty strings, so an empty
        // dict replaces it.
        result.append(anyData ? entry : nb::dict());
    }
    // The shape follows the argument: port 0 gives one dict, [0] gives a list holding one dict.
    if (nb::len(result) == 1 && !PyList_Check(ports.ptr())) return result[0];
    return result;
}

}  // namespace

void fill_isdu(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("read", &isdu_read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = false);
    c.def("write", &isdu_write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("stat"), nb::arg("iodd") = none);
    c.def("readMultiData", [](nb::handle, nb::handle, nb::handle) { raise(tk().NotSupportedError); },
          nb::arg("coll"), nb::arg("globalColl"));
    c.def("getDeviceInfo", &device_info, nb::arg("ports") = none,
          nb::arg("identIndexes") = fw::ident_indexes(), nb::arg("logger") = none);
}

}  // namespace velkor::families::iq2
