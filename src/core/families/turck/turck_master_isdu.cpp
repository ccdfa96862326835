// TurckIpMasterDriver: device parameters by ISDU index and subindex through
// the ISDU object (request written, answer polled), the port identification,
// page 1 with the recorded process-data input length, and the device
// identification parameters.
#include "families/turck/engine/turck_frame.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/common/master.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;
namespace net = velkor::framework::net;

namespace {

// Reads and writes device parameters through the master's ISDU object: a request is written to it,
// then the same object is polled until an answer appears. Both steps run under _commThreadLock, as
// a request from another thread in between could mix up the answers. Reads of indexes up to 2
// first confirm through readIdent that a device is present and store its cycle time in
// _masterCycleTimes, which sets the pause between polls. Device information is gathered on top of
// these reads, where a failure leaves a gap or ends that port instead of reaching the caller.
constexpr unsigned kNoDevice = 0x1000;

nb::object isdu_gom() { return to_bytes(gom::kIsdu); }

nb::handle master_class() { return turck_types().TurckIpMasterDriver; }

// The ISDU object's exchanges run often: the master's own operations are
// called directly unless a subclass replaces them.
nb::object poll(nb::handle self, nb::handle g) {
    // Both branches have to ask for the same thing, no stat and port 0, or merely overriding
    // _readGom in a subclass would alter the request.
    if (takes_own(self, ID("_readGom"), master_class())) return read_gom(self, g, Py_None, nb::int_(0), Py_False, Py_False);
    return self.attr(ID("_readGom"))(g, nb::none(), 0);
}

nb::object write_object(nb::handle self, nb::handle g, nb::handle data) {
    if (takes_own(self, ID("_writeGom"), master_class())) return write_gom(self, g, data, Py_None, nb::int_(0));
    return self.attr(ID("_writeGom"))(g, data, nb::none(), 0);
}

// An unset handle is replaced by None so that the exception can be built. The function does not
// return, so callers need no else branch after it.
[[noreturn]] void raise_iolink(unsigned code, nb::handle iodd) {
    raise(tk().IOLinkException, nb::int_(code), iodd.is_valid() ? nb::borrow(iodd) : nb::none());
}

// An accepted write answers with nothing, so a reply of even one byte is treated as a failure.
void check_write_reply(nb::handle reply) {
    if (nb::len(reply) != 0) raise(tk().DriverException, "Unknown error, please contact support");
}

// A read request is just the header with service byte 3; the value itself comes from polling the
// same object afterwards. Call it with the lock held and keep the lock until read_back has
// finished.
nb::object set_read(nb::handle self, nb::handle g, nb::handle port, nb::handle index, nb::handle subIdx,
                    nb::handle iodd) {
    nb::object service = nb::bytes("\x03", 1);
    nb::object head = takes_own(self, ID("_rwIdent"), master_class())
                          ? rw_ident(port, index, subIdx, service)
                          : get_attr(self, ID("_rwIdent"))(port, index, subIdx, service);
    check_write_reply(write_object(self, g, head));
    return nb::none();
}

// Gives the pause in seconds from a cycle time in milliseconds. Dividing by 100 and not 1000 makes
// it ten cycles long: 2 ms gives 0.02 s. A missing table or a None entry means no pause, as does
// 0, the value stored at connect.
double poll_pause(nb::handle self, nb::handle port) {
    nb::object times = get_attr(self, ID("_masterCycleTimes"));
    if (times.is_none()) return 0;
    nb::object t = check(PyObject_GetItem(times.ptr(), port.ptr()));
    if (t.is_none()) return 0;
    double ms = nb::cast<double>(nb::float_(t));
    return ms > 0 ? ms / 100.0 : 0;  // an invalid cycle time (-1) polls without a pause
}

// Polls up to _readRetries times and stops at the first non-empty reply, which is then judged
// against the port, index and subindex that were asked for.
nb::object read_back(nb::handle self, nb::handle g, nb::handle port, nb::handle index, nb::handle subIdx,
                     nb::handle iodd, nb::handle errNone) {
    double pause = poll_pause(self, port);
    long polls = long(as_long(get_attr(self, ID("_readRetries"))));
    // Stays empty if no poll brings an answer. The empty reply is then judged like any other, so
    // there is no separate timeout path.
    nb::object reply = nb::bytes("", 0);
    for (long i = 0; i < polls; ++i) {
        // The first poll goes out at once. With 15 polls and a 2 ms cycle, a missing answer costs
        // 14 pauses of 0.02 s, 0.28 s in all, plus the exchanges themselves.
        if (i > 0 && pause > 0) velkor::framework::master_core::sleep_seconds(pause);
        reply = poll(self, g);
        if (nb::len(reply) > 0) break;
    }
    std::string r = bytes_arg(reply);
    IsduAnswer a = judge_isdu_reply(r, long(as_long(port)), long(as_long(index)), long(as_long(subIdx)));
    bool quiet = truthy(errNone);
    switch (a.outcome) {
        case IsduOutcome::Data: return to_bytes(a.data);
        case IsduOutcome::Failed:
            // With errNone set, None stands for an error, so a caller must tell it apart from an
            // empty bytes object, which is data.
            if (quiet) return nb::none();
            raise(tk().DriverException,
                  percent_format(nb::str("Failed to read ISDU port %d, index %d, subIdx %d: returned %s"),
                                 nb::make_tuple(port, index, subIdx, bytes_text(r))));
        case IsduOutcome::MasterError:
        case IsduOutcome::DeviceError:
        case IsduOutcome::SubindexError:
            if (quiet) return nb::none();
            // Errors that carry a code are raised as IOLinkException with that code, unlike the
            // general failure above, which is a DriverException with text.
            raise_iolink(a.code, iodd);
    }
    return nb::none();
}

// The measured time includes the wait for the lock. It is added to stat after a successful read;
// an exception leaves before that point.
nb::object isdu_read(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle stat,
                     nb::handle iodd, nb::handle noLock) {
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object g = isdu_gom();
    nb::object data;
    {
        HeldLock held(get_attr(self, ID("_commThreadLock")));
        // A zero vendor ID, device ID or cycle time counts as no device and raises code 0x1000
        // before a request is written. Storing the cycle time needs the per-port list that
        // master_connect creates. Higher indexes skip this additional exchange.
        if (as_long(index) <= 2) {
            nb::object ident = self.attr(ID("readIdent"))(port, noLock);
            nb::object vid = ident[0], did = ident[1], ct = ident[2];
            if (!truthy(vid) || !truthy(did) || !truthy(ct)) raise_iolink(kNoDevice, iodd);
            if (PyObject_SetItem(get_attr(self, ID("_masterCycleTimes")).ptr(), port.ptr(), ct.ptr()) != 0)
                throw nb::python_error();
        }
        if (takes_own(self, ID("_setRead"), master_class()))
            set_read(self, g, port, index, subIdx, iodd);
        else
            self.attr(ID("_setRead"))(g, port, index, subIdx, iodd);
        // The direct call passes errNone as false, the same as the bound default, so a failed read
        // raises on both paths.
        if (takes_own(self, ID("_readBack"), master_class()))
            data = read_back(self, g, port, index, subIdx, iodd, Py_False);
        else
            data = self.attr(ID("_readBack"))(g, port, index, subIdx, iodd);
    }
    if (!stat.is_none()) get_attr(stat, ID("sendReceiveDuration")).attr(ID("add"))(velkor::toolkin::monotonic_seconds() - t0);
    return data;
}

// The request is the header with service byte 2 followed by the value. It is built before the lock
// is taken, so data that cannot be converted raises without holding up other exchanges.
nb::object isdu_write(nb::handle self, nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data,
                      nb::handle stat, nb::handle iodd) {
    double t0 = velkor::toolkin::monotonic_seconds();
    nb::object g = isdu_gom();
    nb::object request =
        concat(get_attr(self, ID("_rwIdent"))(port, index, subIdx, nb::bytes("\x02", 1)), to_bytes(bytes_arg(data)));
    {
        HeldLock held(get_attr(self, ID("_commThreadLock")));
        check_write_reply(write_object(self, g, request));
        // The returned data is dropped, but the call is needed: it waits for the answer to the
        // write and raises if that answer reports an error.
        self.attr(ID("_readBack"))(g, port, index, subIdx, iodd);
    }
    if (!stat.is_none()) get_attr(stat, ID("sendReceiveDuration")).attr(ID("add"))(velkor::toolkin::monotonic_seconds() - t0);
    // Zero is the sole return value; failures arrive as exceptions.
    return nb::int_(0);
}

// Takes (vendor ID, device ID, cycle time, name) from fixed offsets, high byte first. Bytes 0 and
// 1 of 01 02 give vendor 258, and bytes 3 to 5 of 00 01 04 give device 260. isdu_read unpacks the
// first three by position.
nb::object read_ident(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object payload = self.attr(ID("_readGom"))(to_bytes(gom::kPortIdent), self.attr(ID("_getStat"))(port), port);
    std::string p = bytes_arg(payload);
    // The highest offset used below is 27, so 28 bytes are the least that can be decoded.
    if (p.size() < 28) raise(nb::handle(PyExc_IndexError), "index out of range");
    auto u = [&](std::size_t i) { return unsigned(std::uint8_t(p[i])); };
    unsigned vid = (u(0) << 8) | u(1);
    unsigned did = (u(3) << 16) | (u(4) << 8) | u(5);
    nb::object name = decode_string(std::string_view(p).substr(8, 16));
    nb::object ct = get_attr(fw().Portdev, ID("parseCycleTimeMs"))(u(27))[0];
    return nb::make_tuple(vid, did, ct, name);
}

nb::object read_page1(nb::handle self, nb::handle port, nb::handle iodd, nb::handle noneIfException,
                      nb::handle noLock) {
    nb::object r = get_attr(fw().PortmastDriver, ID("readPage1"))(self, port, iodd, noneIfException, noLock);
    nb::object lengths = get_attr(self, ID("pdInLen"));
    // While pdInLen is None nothing is recorded. Once it exists, element 1 of the result is stored
    // under the port, so the entry follows the latest page 1 read.
    if (!lengths.is_none()) {
        nb::object n = check(PySequence_GetItem(r.ptr(), 1));
        if (PyObject_SetItem(lengths.ptr(), port.ptr(), n.ptr()) != 0) throw nb::python_error();
    }
    return r;
}

nb::object get_device_info(nb::handle self, nb::handle ports, nb::handle identIndexes, nb::handle logArg) {
    nb::object list = self.attr(ID("_parsePorts"))(ports);
    nb::object fe = get_attr(tk().CommonDriverManager, ID("iodd"));
    nb::object lg = truthy(logArg) ? nb::borrow(logArg) : get_attr(fe, ID("_logger"));
    nb::object indexes = nb::borrow(identIndexes);
    // A single index is wrapped in a list. Copying into idx matters too: a one-shot iterator would
    // be used up by the first port and leave nothing for the others.
    if (!PyIter_Check(indexes.ptr()) && !is_iterable(indexes)) {
        nb::list one;
        one.append(indexes);
        indexes = one;
    }
    nb::list idx;
    for (nb::handle i : indexes) idx.append(i);
    nb::object configs = self.attr(ID("getPortConfigs"))();
    nb::handle portmast = fw().PortmastDriver;
    nb::object identName = get_attr(portmast, ID("getIdentName"));
    nb::object address = get_attr(self, ID("address"));
    nb::list results;
    for (nb::handle port : list) {
        nb::dict info;
        nb::object cfg = check(PyObject_GetItem(configs.ptr(), port.ptr()));
        nb::object mode = cfg["modeCQ"];
        // A port that is not activated still adds an empty dict, so results line up with the
        // parsed port list.
        if (!velkor::framework::common_master::mode_activated(mode)) {
            results.append(info);
            continue;
        }
        bool seen = false;
        for (nb::handle index : idx) {
            nb::object var = fe.attr(ID("_getIndexVar"))(index);
            if (!truthy(var)) continue;
            nb::object key = identName(index, var);
            log(lg, LogOp::rw, "reading index %s", index);
            nb::object value;
            try {
                nb::object data = self.attr(ID("read"))(port, index, 0, self.attr(ID("_getStat"))(port), fe);
                // Set before decoding, so bytes that are not valid UTF-8 still count as an answer
                // from the device.
                if (nb::len(data) > 0) seen = true;
                std::string raw = bytes_arg(data), kept;
                // Zero bytes are removed wherever they occur, so 41 42 00 00 becomes the text AB.
                for (char ch : raw)
                    if (ch != '\0') kept.push_back(ch);
                value = check(PyUnicode_DecodeUTF8(kept.data(), Py_ssize_t(kept.size()), "strict"));
            } catch (nb::python_error &e) {
                // A failed read and a failed strict decode are both handled here, while
                // KeyboardInterrupt and the like, which do not derive from Exception, pass on to
                // the caller.
                if (!e.matches(PyExc_Exception)) throw;
                log(get_attr(fe, ID("_logger")), LogOp::debug, "%s, port %s: read device info index %s: %s", address,
                    port, index, velkor::toolkin::peer_text(e.value()));
                long long i = as_long(index);
                // A failure on 16 or 18 ends the work on this port; on another index it stores
                // None and goes on. If 16 and 17 were stored and 18 fails, those two entries
                // remain and 19 to 24 are not tried.
                if (i == 16 || i == 18) break;
                value = nb::none();
            }
            info[key] = value;
        }
        // If no read returned a byte, the port yields an empty dict, even when info holds None
        // entries.
        results.append(seen ? nb::object(info) : nb::object(nb::dict()));
    }
    // The result follows the form of the argument: port 3 gives one dict, the list [3] gives a
    // list with one dict.
    if (nb::len(results) == 1 && !PyList_Check(ports.ptr())) return results[0];
    return results;
}

}  // namespace

void fill_master_isdu(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def("read", &isdu_read, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0, nb::arg("stat") = none,
          nb::arg("iodd") = none, nb::arg("noLock") = f);
    c.def("write", &isdu_write, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"),
          nb::arg("stat") = none, nb::arg("iodd") = none);
    c.def("_setRead", &set_read, nb::arg("gom"), nb::arg("port"), nb::arg("index"), nb::arg("subIdx"),
          nb::arg("iodd"));
    c.def("_readBack", &read_back, nb::arg("gom"), nb::arg("port"), nb::arg("index"), nb::arg("subIdx"),
          nb::arg("iodd"), nb::arg("errNone") = f);
    c.def("readIdent", &read_ident, nb::arg("port"), nb::arg("noLock") = f);
    c.def("readPage1", &read_page1, nb::arg("port"), nb::arg("iodd") = none, nb::arg("noneIfException") = f,
          nb::arg("noLock") = f);
    // This list, 16 to 24, is created once at registration and shared by the calls that rely on
    // the default. get_device_info copies from it and must not change it.
    nb::list defaults;
    for (int i = 16; i <= 24; ++i) defaults.append(i);
    c.def("getDeviceInfo", &get_device_info, nb::arg("ports") = none, nb::arg("identIndexes") = defaults,
          nb::arg("logger") = none);
}

}  // namespace velkor::families::turck
