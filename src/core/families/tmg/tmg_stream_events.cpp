// Master events, pin-2 pseudo-ports and process-data streaming of
// TmgMasterDriver.
#include "families/tmg/tmg_internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::toolkin::LogOp;

namespace {

// Looked up afresh on each call, so a change to the base class's table takes effect at once. A
// missing "TMG" entry raises instead of giving an empty table.
nb::object event_table() {
    return nb::object(get_attr(types().CommonMasterDriver, ID("_masterEvents"))["TMG"]);
}

// Splits an event's port into real port, event and a pin-2 flag. With numPorts 4, port 5 gives (1,
// event, True) and port 3 gives (3, event, False).
nb::object process_dio_event(nb::handle self, nb::handle port, nb::handle event) {
    // None is handled first because the comparison with numPorts below would raise on it.
    if (port.is_none()) return nb::make_tuple(nb::none(), event, false);
    nb::object n = get_attr(self, ID("numPorts"));
    bool dio = compare(port, n, Py_GE);
    nb::object p = dio ? check(PyNumber_Subtract(port.ptr(), n.ptr())) : nb::borrow(port);
    return nb::make_tuple(p, event, dio);
}

// Whether the master is a TMG network master (its streaming differs).
bool is_network(nb::handle self) {
    // The class is looked up when asked. If the module does not have it, the master counts as not
    // networked.
    nb::object ip = get_attr_opt(tmg_types().module, ID("TmgIpMasterDriver"));
    return ip.is_valid() && is_instance(self, ip);
}

// Returns, in this order, the smallest sample count, the scale, the largest count and the minimum
// for timed sampling. start_cmd reads them by position. Counts times scale span 50 to 2550 for a
// network master and 10 to 255 otherwise.
nb::object streaming_spec(nb::handle self) {
    bool windows = velkor::framework::master_core::equal(host_module("platform").attr("system")(), nb::str("Windows"));
    if (is_network(self)) return nb::make_tuple(5, 10, 255, windows ? 50.0 : 10.0);
    return nb::make_tuple(10, 1, 255, windows ? 50.0 : 0.5);
}

nb::object times(nb::handle a, nb::handle b) { return check(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Returns a pair: the start status and the sample time in use. A status of -1 means that timed
// sampling is to be used instead of a stream sent by the master.
nb::object start_cmd(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    nb::object minDt = item_of(limits, 0), scale = item_of(limits, 1), maxDt = item_of(limits, 2), minTimed = item_of(limits, 3);
    nb::object setup = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, scale, minDt, maxDt, minTimed, timedSampling);
    nb::object dt = item_of(setup, 0), usedScale = item_of(setup, 1);
    // Buffer and end flag are reset before the start telegram goes out. Done later, this could
    // discard the first messages of the new stream or leave the old end mark standing.
    self.attr(ID("clearStreamBuffer"))();
    set_attr(self, ID("_pdStreamEnd"), Py_False);
    // The setup check chose timed sampling, so no telegram is sent.
    if (truthy(item_of(setup, 2))) return nb::make_tuple(-1, times(dt, usedScale));
    std::string payload{char(byte_field(dt, "sample time")), 0, 0, 0};
    std::string t = telegram(0x1E, byte_field(port, "port"), payload);
    Exchange e = process(self, t, stat_of(self, port), {.retPort = Py_True, .noLock = Py_True});
    std::string d = bytes_arg(e.payload);
    if (d.empty()) raise_driver("Invalid stream start answer: " + hex_delim(d, "."));
    // The fallback applies when the caller left timedSampling open. With an explicit False, a
    // non-zero status is handed back to the caller unchanged.
    if (timedSampling.is_none() && d[0] != 0) {
        nb::object timed = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, scale, minDt, maxDt, minTimed, true);
        velkor::toolkin::log(frontend_logger(), LogOp::info, "%s: PD streaming failed, switch to timed sampling",
                             get_attr(self, ID("address")));
        return nb::make_tuple(-1, times(item_of(timed, 0), item_of(timed, 1)));
    }
    // The second answer byte is the count the master reports and replaces the requested one. With
    // scale 10, the answer 00 0A returns (0, 100); a one-byte answer keeps the requested count.
    if (d.size() >= 2) dt = nb::int_(std::uint8_t(d[1]));
    return nb::make_tuple(int(std::uint8_t(d[0])), times(dt, usedScale));
}

// Takes one stream message from the argument, the queue or the line, in that order, and passes its
// record to _processPdIn. None means either that no message was there or that the stream has
// ended; _pdStreamEnd tells the two apart.
nb::object parse_stream(nb::handle self, nb::handle dataArg, nb::handle finishArg) {
    nb::object data = nb::borrow(dataArg);
    if (data.is_none() || !truthy(data)) {
        nb::object buffer = self.attr(ID("getStreamBuffer"))();
        auto queued = [&] { return !buffer.is_none() && !truthy(buffer.attr("empty")()); };
        if (!queued()) {
            data = self.attr(ID("_recvTMG"))(stat_of(self, get_attr(self, ID("_pdPort"))), true);
            // An empty answer may mean that an exchange on another thread
            // queued the stream's next message meanwhile.
            if (bytes_arg(data).empty() && queued()) data = buffer.attr("get_nowait")();
        } else {
            data = buffer.attr("get_nowait")();
        }
    }
    std::string d = bytes_arg(data);
    // The line gave nothing for the stream this time (an answer it met went
    // to the exchange waiting for it).
    if (d.empty()) return nb::none();
    bool finish = truthy(finishArg);
    if (!finish) {
        // A cancelled timer counts as a request to finish even if the caller did not ask for it.
        nb::object timer = get_attr(self, ID("_pdTimer"));
        if (!timer.is_none() && truthy(get_attr(timer, ID("cancelled")))) finish = true;
    }
    bool network = is_network(self);
    // While finishing, a message with code 0x20 is still stream data and falls through to normal
    // handling, so records that arrive before the stop answer are kept. The size test guards the
    // access to byte 3.
    if (finish && d.size() > 3 && d[2] == 0x02 && std::uint8_t(d[3]) != 0x20) {
        // The end flag is set after the stop answer was processed, so an exception there leaves it
        // unset.
        self.attr(ID("_processTMGmsg"))(to_bytes(d), network ? 0x1E : 0x1F, true);
        set_attr(self, ID("_pdStreamEnd"), Py_True);
        return nb::none();
    }
    Exchange e = unpack_exchange(self.attr(ID("_processTMGmsg"))(to_bytes(d), 0x20, true));
    std::string record;
    bool ok = !e.payload.is_none() && !e.port.is_none();
    if (ok) {
        std::string p = bytes_arg(e.payload);
        if (network) {
            record = p;
        } else if (p.size() >= 2 && p.size() >= 2 + std::size_t(std::uint8_t(p[1]))) {
            // Outside a network master the record is preceded by two bytes, the second being its
            // length. The payload 00 02 AB CD FF yields AB CD and ignores the rest; a length
            // beyond the payload is an error.
            record = p.substr(2, std::uint8_t(p[1]));
        } else {
            ok = false;
        }
    }
    if (!ok) raise_driver("Failed reading stream data: " + hex_delim(d, " "));
    return self.attr(ID("_processPdIn"))(to_bytes(record), e.port, 10);
}

}  // namespace

void fill_stream_events(ClassBuilder &c) {
    c.def_static("getMasterEventDef", &event_table);
    c.def_static("isMasterEventCode", [](nb::handle code) {
        return nb::bool_(contains(event_table(), code));
    }, nb::arg("code"));
    c.def_static("getMasterEventName", [](nb::handle code, nb::handle mode) {
        return get_attr(types().PortmastDriver, ID("getMasterEventNameEx"))(event_table(), code, mode);
    }, nb::arg("code"), nb::arg("mode") = nb::none());
    c.def("_processDioEvent", &process_dio_event, nb::arg("port"), nb::arg("event"));
    c.def("getStreamingSpec", &streaming_spec);
    c.def("streamProcessDataStartCmd", &start_cmd, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = nb::none());
    c.def("parseStreamProcessDataCmd", &parse_stream, nb::arg("data"), nb::arg("finish"));
}

}  // namespace velkor::families::tmg
