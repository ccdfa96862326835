// TurckIpMasterDriver: events read from the master's event history (new
// entries per port, one delivered per call, the rest queued), the active
// events, the master event table and names, the streaming limits, and the
// data-storage and hardware-streaming refusals.
#include "families/turck/engine/turck_history.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/common/master.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;

namespace {

// Delivers device and master events one per call. A history read is split by port and compared
// with the last entry seen there; the first new entry is returned and later ones wait in
// _statusEvents. That queue map and _lastEvent are shared between calls and change under
// _historyLock. Raw entries travel as (time base, current-run flag, record bytes) to the base
// driver's _processEvent, which is handed _parseRawEvent along with them. Availability checks take
// the same path with store set, so a found event stays queued, unless an event timer is set and
// the base driver's buffer answers.
constexpr long kIsduWriteError = 0xC000, kIsduReadError = 0xD000, kPatternMask = 0xF000;
// The two codes that process_master_events_state turns into the lost-device flag; both also have a
// text in the event table.
constexpr long kDeviceLost = 0xFF22, kDeviceBack = 0xFF21;

[[noreturn]] void not_supported() { raise(tk().NotSupportedError); }

// Builds the pair (codes, patterns): codes maps an exact code to its text, patterns maps a (value,
// mask) tuple to a text with a %s placeholder. The pair is read by position, as
// is_master_event_code does with [0], so the order is fixed.
nb::object make_event_table() {
    nb::dict codes;
    const std::pair<long, const char *> own[] = {
        {0xFFE1, "Address increment error"},
        {0xFFE2, "Access outside PD length"},
        {0xFFE3, "Incomplete PD length"},
        {0xFFE4, "Read at input length 0"},
        {0xFFE5, "Write at output length 0"},
        {0xFF21, "Device (re-)connected, perhaps port configuration changed"},
        {0xFF22, "Device communication lost - connect device"},
        {0xFF23, "Data storage identification mismatch - Device exchange"},
        {0xFF24, "Data storage buffer overflow - Device exchange"},
        {0xFF25, "Data storage parameter access denied - Unlock Data storage lock"},
        {0xFF31, "Incorrect event signalling"},
        {0xFF91, "Data storage upload request"},
    };
    for (auto &[code, text] : own) codes[nb::int_(code)] = nb::str(text);
    nb::dict patterns;
    // A code belongs to a pattern when code & mask equals the value: 0xC012 & 0xF000 is 0xC000, a
    // write error with 0x012 in the remaining bits. The 0xFFxx codes above mask to 0xF000 and so
    // match neither pattern.
    patterns[nb::make_tuple(kIsduWriteError, kPatternMask)] = nb::str("ISDU write error with index %s");
    patterns[nb::make_tuple(kIsduReadError, kPatternMask)] = nb::str("ISDU read error with index %s");
    return nb::make_tuple(codes, patterns);
}

nb::object event_def() {
    // Looked up on the class at call time, so fill_master_events must have set the attribute
    // first, and a replaced table takes effect at the next call.
    return get_attr(turck_types().TurckIpMasterDriver, ID("_masterEventsOwn"));
}

// The ISDU ranges are tested by mask before the table is consulted. 0xD010 masks to 0xD000 and is
// accepted without a lookup, while 0xFF22 is accepted because it has its own entry.
bool is_master_event_code(nb::handle, nb::handle code) {
    long long c = as_long(code);
    if ((c & kPatternMask) == kIsduWriteError || (c & kPatternMask) == kIsduReadError) return true;
    nb::object codes = get_attr(turck_types().TurckIpMasterDriver, ID("_masterEventsOwn"))[0];
    bool r = velkor::host::contains(codes, code);
    return r != 0;
}

// ---------------------------------------------------------------- history

nb::object parse_event_hist(nb::handle now, nb::handle t, nb::handle r) {
    // The time base is the wall clock in milliseconds minus the master's run time, the moment at
    // which the run-time counter stood at zero. A clock of 1700000000.5 s gives 1700000000500;
    // with a run time of 60000 the base is 1699999940500, and a record stamped 45000 falls at
    // 1699999985500.
    nb::object stamp = now.attr(ID("timestamp"))();
    nb::object nowMs = check(PyNumber_Long(check(PyNumber_Multiply(stamp.ptr(), nb::int_(1000).ptr())).ptr()));
    nb::object run = le_int(bytes_arg(t));
    std::map<int, std::vector<HistoryEntry>> parsed;
    try {
        parsed = parse_history(bytes_arg(r));
    } catch (const HistoryRange &e) {
        // The parser's C++ range error becomes a Python IndexError, the same type that a short
        // record raises in parse_raw_event.
        raise(nb::handle(PyExc_IndexError), e.what());
    }
    nb::dict ports;
    for (auto &[port, list] : parsed) {
        nb::list entries;
        // An entry becomes (current-run flag, record bytes), the form that _lastEvent keeps and
        // entry_of reads back.
        for (auto &e : list)
            entries.append(nb::make_tuple(nb::bool_(e.currentRun),
                                          nb::bytes(reinterpret_cast<const char *>(e.record.data()), e.record.size())));
        ports[nb::int_(port)] = entries;
    }
    return nb::make_tuple(check(PyNumber_Subtract(nowMs.ptr(), run.ptr())), ports);
}

nb::object read_event_hist(nb::handle self) {
    // The clock is read before the requests. The run time is sampled a little later and is thus
    // slightly larger, so the computed base errs into the past by the time the exchange takes.
    nb::object now = host_class("datetime", "datetime").attr(ID("now"))();
    nb::object stat = self.attr(ID("_getStat"))(-1);
    nb::object t = self.attr(ID("_readGom"))(to_bytes(gom::kRunTime), stat);
    nb::object r = self.attr(ID("_readGom"))(to_bytes(gom::kHistory), stat);
    return self.attr(ID("_parseEventHist"))(now, t, r);
}

// Rebuilds the C++ entry from its Python tuple so that first_new_entry can compare it. The copy
// stops at the shorter of the two lengths: surplus bytes are dropped and a short record is not
// read past its end.
HistoryEntry entry_of(nb::handle e) {
    HistoryEntry h;
    h.currentRun = truthy(e[0]);
    std::string rec = bytes_arg(e[1]);
    for (std::size_t i = 0; i < h.record.size() && i < rec.size(); ++i) h.record[i] = std::uint8_t(rec[i]);
    return h;
}

// Turns a raw tuple into ((code, type, mode, source, count, time, None), low three qualifier bits,
// from-master flag, port). It raises the caller's counter for the port as a side effect, so
// decoding one record twice counts it twice.
nb::object parse_raw_event(nb::handle data, nb::handle port, nb::handle address, nb::handle counters) {
    nb::object timeBase = data[0], flag = data[1];
    std::string rec = bytes_arg(data[2]);
    // Seven bytes are needed for a record. Shorter data raises before anything is counted; bytes
    // after the seventh are ignored.
    if (rec.size() < 7) raise(nb::handle(PyExc_IndexError), "index out of range");
    std::array<std::uint8_t, 7> r{};
    for (int i = 0; i < 7; ++i) r[i] = std::uint8_t(rec[i]);
    HistoryRecord h = decode_record(r);
    nb::object when;
    // A flagged record is placed on the wall clock: base plus stamp, divided by 1000 because
    // fromtimestamp expects seconds. The base does not apply to an unflagged record, so that one
    // carries its bare stamp as a timedelta. Consumers must handle both types.
    if (truthy(flag)) {
        nb::object ms = check(PyNumber_Add(timeBase.ptr(), nb::int_(h.timeStamp).ptr()));
        nb::object secs = check(PyNumber_TrueDivide(ms.ptr(), nb::int_(1000).ptr()));
        when = host_class("datetime", "datetime").attr(ID("fromtimestamp"))(secs);
    } else {
        when = host_class("datetime", "timedelta")(nb::arg("milliseconds") = h.timeStamp);
    }
    // One byte carries four fields. 0xDC, binary 11011100, gives 4 in the low three bits, the
    // from-master bit set, 0x10 for the type and 0xC0 for the mode. Type and mode are passed on
    // masked but not shifted down.
    unsigned q = h.qualifier;
    bool fromMaster = (q & 8) != 0;
    nb::handle C = fw().CommonMasterDriver;
    nb::object type = get_attr(C, ID("_evTypeFromRaw"))(q & 0x30);
    nb::object mode = get_attr(C, ID("_evModeFromRaw"))(q & 0xC0);
    nb::object source = get_attr(fw().EventSource, ID("fromSimple"))(fromMaster);
    // A port without a count starts at 1, so the number in the event includes the event itself.
    nb::object count = dict_get(counters, port);
    count = count.is_none() ? nb::object(nb::int_(1)) : check(PyNumber_Add(count.ptr(), nb::int_(1).ptr()));
    if (PyObject_SetItem(counters.ptr(), port.ptr(), count.ptr()) != 0) throw nb::python_error();
    nb::object ev = nb::make_tuple(h.code, type, mode, source, count, when, nb::none());
    return nb::make_tuple(ev, q & 7, fromMaster, port);
}

// Has the same three-element shape as a delivered event, so callers can test the first element for
// None to learn whether there was one.
nb::object nothing() { return nb::make_tuple(nb::none(), nb::none(), false); }

// Serves a waiting queue if it can and reads the master's history otherwise. With store set, an
// event found in the history is returned and also left in the queue for a later call.
nb::object read_event_from_history(nb::handle self, nb::handle port, nb::handle stat, nb::handle store) {
    nb::object queues = get_attr(self, ID("_statusEvents"));
    nb::object last = get_attr(self, ID("_lastEvent"));
    nb::object chosenPort, raw;
    {
        // The queues and the last-seen entries have to change together, or two callers could
        // deliver the same entry. The lock ends with this block, so _processEvent below runs
        // without it.
        HeldLock held(get_attr(self, ID("_historyLock")));
        nb::object chosen;
        // With no port named, waiting events go out before the history is read again. Dicts keep
        // insertion order, so next on a fresh iterator picks the port whose queue was created
        // first.
        if (port.is_none() && nb::len(queues) > 0) {
            nb::list one;
            nb::object iterator = check(PyObject_GetIter(queues.ptr()));
            PyObject *next = host_class("builtins", "next").ptr();
            one.append(check(velkor::host::host_call([&] { return PyObject_CallOneArg(next, iterator.ptr()); })));
            chosen = one;
        } else {
            chosen = self.attr(ID("_parsePorts"))(port);
        }
        if (nb::len(chosen) == 1 && !dict_get(queues, chosen[0]).is_none()) {
            chosenPort = chosen[0];
            nb::object queue = dict_get(queues, chosenPort);
            // New entries are inserted at the front, so popping from the end delivers the oldest
            // one first.
            raw = queue.attr(ID("pop"))();
            // An emptied queue is removed from the map, because the branch for no named port takes
            // a non-empty map as proof that an event is waiting.
            if (nb::len(queue) == 0) check(velkor::host::host_call([&] {
                return PyObject_CallMethodOneArg(queues.ptr(), ID("pop").ptr(), chosenPort.ptr());
            }));
        } else {
            nb::object hist = self.attr(ID("_readEventHist"))();
            nb::object timeBase = hist[0], ports = hist[1];
            bool keepAll = truthy(store);
            for (nb::handle p : chosen) {
                nb::object entries = dict_get(ports, p);
                if (entries.is_none() || nb::len(entries) == 0) continue;
                std::vector<HistoryEntry> list;
                for (nb::handle e : entries) list.push_back(entry_of(e));
                nb::object seen = dict_get(last, p);
                std::optional<HistoryEntry> lastSeen;
                if (!seen.is_none()) lastSeen = entry_of(seen);
                // If the start index equals the list size, the loop below does not run, first
                // stays unset and the search moves on to the next port.
                std::size_t start = first_new_entry(list, lastSeen);
                nb::object first;
                for (std::size_t i = start; i < list.size(); ++i) {
                    nb::object e = entries[i];
                    nb::object item = nb::make_tuple(timeBase, e[0], e[1]);
                    // The first new entry is the result and the later ones are queued. With
                    // entries A, B, C and start 1, B is returned and the queue holds [C]. With
                    // store set the queue becomes [C, B], so the next read pops B again.
                    if (first.is_valid() || keepAll) {
                        nb::object queue = dict_get(queues, p);
                        if (queue.is_none() || nb::len(queue) == 0) {
                            queue = nb::list();
                            if (PyObject_SetItem(queues.ptr(), p.ptr(), queue.ptr()) != 0) throw nb::python_error();
                        }
                        queue.attr(ID("insert"))(0, item);
                    }
                    if (!first.is_valid()) first = item;
                }
                if (first.is_valid()) {
                    // Marks the newest entry as seen, which covers the ones just queued as well;
                    // otherwise the next history read would queue them a second time.
                    if (PyObject_SetItem(last.ptr(), p.ptr(), entries[nb::len(entries) - 1].ptr()) != 0)
                        throw nb::python_error();
                    chosenPort = nb::borrow(p);
                    raw = first;
                    // Stops at the first port with news. The ports after it keep their old
                    // last-seen entry, so their events still count as new on a later call.
                    break;
                }
            }
        }
    }
    if (!raw.is_valid()) return nothing();
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object ev = base.attr(ID("_processEvent"))(chosenPort, raw, get_attr(self, ID("address")),
                                                   get_attr(turck_types().TurckIpMasterDriver, ID("_parseRawEvent")),
                                                   get_attr(base, ID("_processMasterEventsState")),
                                                   nb::arg("store") = false);
    // The raw entry is already marked as seen, so an event that processing turns into None is
    // reported here as no event.
    if (ev.is_none()) return nothing();
    return nb::make_tuple(chosenPort, ev, false);
}

// A list or None gives a list of bools in port order, a single port gives one bare bool. With
// numPorts at 4, None stands for ports 0 to 3.
nb::object status_available_direct(nb::handle self, nb::handle port) {
    nb::list ports;
    bool many = true;
    if (PyList_Check(port.ptr())) {
        for (nb::handle p : port) ports.append(p);
    } else if (port.is_none()) {
        long n = long(as_long(get_attr(self, ID("numPorts"))));
        for (long p = 0; p < n; ++p) ports.append(p);
    } else {
        ports.append(port);
        many = false;
    }
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object queues = get_attr(self, ID("_statusEvents"));
    nb::list out;
    for (nb::handle p : ports) {
        nb::object mode = check(PyObject_GetItem(modes.ptr(), p.ptr()));
        bool avail = false;
        // A port whose mode is not activated reports False without any read.
        if (velkor::framework::common_master::mode_activated(mode)) {
            nb::object q = dict_get(queues, p);
            // A filled queue answers without traffic. Otherwise the history is read with store
            // set, which leaves a found event in the queue, so that asking does not use it up.
            if (!q.is_none() && nb::len(q) > 0)
                avail = true;
            else
                avail = !self.attr(ID("readEvent"))(p, nb::arg("store") = true)[0].is_none();
        }
        out.append(nb::bool_(avail));
    }
    return many ? nb::object(out) : out[0];
}

nb::object status_available(nb::handle self, nb::handle port) {
    // While an event timer is set, the history is not read from here; the base driver's buffer
    // answers, port by port for a list.
    if (!truthy(get_attr(self, ID("_eventTimer")))) return self.attr(ID("_getStatusEventAvailableDirect"))(port);
    nb::object base = get_attr(self, ID("baseDrv"));
    nb::object address = get_attr(self, ID("address")), n = get_attr(self, ID("numPorts"));
    nb::handle fromBuffer = ID("_getStatusEventAvailableFromBuffer");
    if (PyList_Check(port.ptr())) {
        nb::list out;
        for (nb::handle p : port) out.append(base.attr(fromBuffer)(address, p, n));
        return out;
    }
    return base.attr(fromBuffer)(address, port, n);
}

// Returns a flat list with six numbers per event, so a consumer has to step through it by six. A
// payload of two bytes or fewer gives an empty list.
nb::object read_events_active(nb::handle self) {
    std::string p = bytes_arg(self.attr(ID("_readGom"))(to_bytes(gom::kActiveEvents), self.attr(ID("_getStat"))(-1)));
    nb::list out;
    // The first two bytes are skipped and groups of four follow. The group D4 02 FF 22 yields 2,
    // 4, 0, 1, 3, 65314: the low half of the second byte, four fields of the first byte, and the
    // code with its high byte first.
    for (std::size_t i = 2; i < p.size(); i += 4) {
        // A group cut off after its first byte raises. A group that lacks code bytes is kept, with
        // the absent bytes counted as zero.
        if (i + 1 >= p.size()) raise(nb::handle(PyExc_IndexError), "index out of range");
        unsigned q = std::uint8_t(p[i]);
        unsigned code = 0;
        if (i + 2 < p.size()) code = std::uint8_t(p[i + 2]) << 8;
        if (i + 3 < p.size()) code |= std::uint8_t(p[i + 3]);
        for (unsigned v : {unsigned(std::uint8_t(p[i + 1]) & 0x0F), q & 7, (q >> 3) & 1, (q >> 4) & 3, (q >> 6) & 3, code})
            out.append(v);
    }
    return out;
}

// Writes to the caller's lostDevice mapping: 0xFF22 stores True for the port and 0xFF21 stores
// False. Any other code returns early and leaves the stored state as it was.
void process_master_events_state(nb::handle, nb::handle code, nb::handle, nb::handle, nb::handle port, nb::handle,
                                 nb::handle lostDevice) {
    long long c = as_long(code);
    if (c != kDeviceLost && c != kDeviceBack) return;
    if (PyObject_SetItem(lostDevice.ptr(), port.ptr(), c == kDeviceLost ? Py_True : Py_False) != 0)
        throw nb::python_error();
}

// The order is a contract with stream_start_cmd, which unpacks minimum, scale, maximum and timed
// minimum by position. The last value is 50 on Windows and 1 on other systems.
nb::object streaming_spec(nb::handle) {
    bool windows = nb::cast<std::string>(host_module("platform").attr(ID("system"))()) == "Windows";
    return nb::make_tuple(2147483647, 1, -1, windows ? 50 : 1);
}

// The limits are fetched through self, so a subclass can supply its own. The first two results of
// the setup check are multiplied, so 100 and 1 would give 100 as the second element; the first
// element is fixed at -1.
nb::object stream_start_cmd(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    nb::object limits = self.attr(ID("getStreamingSpec"))();
    nb::object minDt = limits[0], scale = limits[1], maxDt = limits[2], minTimed = limits[3];
    nb::object r = self.attr(ID("_checkStreamSetup"))(sampleTimeMs, scale, minDt, maxDt, minTimed, timedSampling);
    return nb::make_tuple(-1, check(PyNumber_Multiply(r[0].ptr(), r[1].ptr())));
}

}  // namespace

// The underscore names are bound as well because the functions above reach one another through
// self or the class. A renamed binding breaks such a call at run time, not at compile time.
void fill_master_events(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.attr("_masterEventsOwn", make_event_table());
    c.def_static("getMasterEventDef", &event_def);
    c.def("isMasterEventCode", &is_master_event_code, nb::arg("code"));
    // The table comes from self.getMasterEventDef, so a subclass with its own table gets matching
    // names from the shared lookup.
    c.def("getMasterEventName", [](nb::handle self, nb::handle code, nb::handle mode) {
        return get_attr(fw().PortmastDriver, ID("getMasterEventNameEx"))(self.attr(ID("getMasterEventDef"))(), code,
                                                                         mode);
    }, nb::arg("code"), nb::arg("mode") = none);
    c.def("getStatusEventAvailable", &status_available, nb::arg("port") = none);
    // The timeout is accepted but not passed on: the call answers from the queue or one history
    // read and does not wait for an event to arrive.
    c.def("readEvent", [](nb::handle self, nb::handle port, nb::handle stat, nb::handle, nb::handle store) {
        return self.attr(ID("_readEventFromHistory"))(port, stat, store);
    }, nb::arg("port") = none, nb::arg("stat") = none, nb::arg("timeout") = 0, nb::arg("store") = f);
    c.def("_readEventFromHistory", &read_event_from_history, nb::arg("port"), nb::arg("stat"), nb::arg("store") = f);
    c.def("_readEventHist", &read_event_hist);
    c.def_static("_parseEventHist", &parse_event_hist, nb::arg("now"), nb::arg("t"), nb::arg("r"));
    c.def_static("_parseRawEvent", &parse_raw_event, nb::arg("data"), nb::arg("port"), nb::arg("address"),
                 nb::arg("eventCounters"));
    c.def("_getStatusEventAvailableDirect", &status_available_direct, nb::arg("port") = none);
    c.def_static("_processMasterEventsState", &process_master_events_state, nb::arg("mode"), nb::arg("code"),
                 nb::arg("instance"), nb::arg("address"), nb::arg("port"), nb::arg("wrongDevice"),
                 nb::arg("lostDevice"));
    c.def("_readEventsActive", &read_events_active);
    // Neither switch changes any state, so event reads behave the same after calling them.
    c.def("disableEventChecking", [](nb::handle) {});
    c.def("enableEventChecking", [](nb::handle) {});
    c.def("getStreamingSpec", &streaming_spec);
    c.def("streamProcessDataStartCmd", &stream_start_cmd, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    // From here on the bound operations raise NotSupportedError whatever their arguments; being
    // bound, they give that error instead of an inherited behaviour.
    c.def("parseStreamProcessDataCmd", [](nb::handle, nb::handle, nb::handle) { not_supported(); }, nb::arg("data"),
          nb::arg("finish"));
    c.def("streamProcessDataStopCmd", [](nb::handle) { not_supported(); });
    c.def("getDataStorage", [](nb::handle, nb::handle, nb::handle) { not_supported(); }, nb::arg("port"),
          nb::arg("iodd") = none);
    c.def("setDataStorage", [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                               nb::handle, nb::handle) { not_supported(); },
          nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"), nb::arg("indexList"), nb::arg("dsdata"),
          nb::arg("ds0"), nb::arg("iodd") = none);
    c.def("dataStorageCommand", [](nb::handle, nb::handle, nb::handle, nb::handle) { not_supported(); },
          nb::arg("port"), nb::arg("cmd"), nb::arg("iodd") = none);
}

}  // namespace velkor::families::turck
