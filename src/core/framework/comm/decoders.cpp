// The raw-event decoders of CommDriver: the TMG event record (also sent by
// ifm masters) and the event object of the IO-Link JSON REST interface, with
// its time stamp.  Both count the event for the port they report and return
// the ParsedEvent (EventTuple, instance, sourceIsMaster, port).
#include <nanobind/nanobind.h>
#include <datetime.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "framework/comm/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "proto/event_time_text.hpp"
#include "proto/tmg_event_record.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::comm {

using namespace velkor::host;

namespace {

// Enumeration members the decoders hand out, taken once.
struct Members {
    // Owned references that are not released again, so borrowed() can hand them out for as long as
    // the process runs. They are null until load_members has run, so a decoder has to call it
    // before it uses them.
    PyObject *notification, *warning, *error;
    PyObject *appeared, *disappeared, *singleShot;
    PyObject *device, *port, *master, *gateway;
    PyObject *typeByName, *modeByName;  // dict: member name -> member
    // The plain int 0, used for unknown mode or type bits and as the start of a counter.
    // load_members also reads it as its mark that loading is done.
    PyObject *zero;
};
Members members;

PyObject *member(nb::handle cls, const char *name) { return get_attr(cls, nb::str(name)).release().ptr(); }

// An enumeration's __members__ is a read-only proxy, not a dict. Calling dict on it makes the real
// dict that PyDict_GetItemWithError in from_str needs.
PyObject *by_name(nb::handle cls) {
    nb::object proxy = check(PyObject_GetAttrString(cls.ptr(), "__members__"));
    return check(velkor::host::host_call([&] {
        return PyObject_CallOneArg((PyObject *) &PyDict_Type, proxy.ptr());
    })).release().ptr();
}

// Fills members on the first successful call and returns at once afterwards. PyDateTimeAPI is a
// pointer private to this source file, so the import here has to come before the date and time
// calls further down.
void load_members() {
    if (members.zero) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    nb::handle type = types().EventType, mode = types().EventMode, source = types().EventSource;
    members.notification = member(type, "NOTIFICATION");
    members.warning = member(type, "WARNING");
    members.error = member(type, "ERROR");
    members.appeared = member(mode, "APPEARED");
    members.disappeared = member(mode, "DISAPPEARED");
    members.singleShot = member(mode, "SINGLE_SHOT");
    members.device = member(source, "DEVICE");
    members.port = member(source, "PORT");
    members.master = member(source, "MASTER");
    members.gateway = member(source, "GATEWAY");
    members.typeByName = by_name(type);
    members.modeByName = by_name(mode);
    // This has to be set last: if an earlier lookup throws, zero is still null and the next call
    // loads everything again instead of working with half-filled members.
    members.zero = PyLong_FromLong(0);
}

nb::object borrowed(PyObject *p) { return nb::borrow(p); }

// The whole byte is compared, so the bits must arrive masked but not shifted: 0xC0 gives the
// appeared member, while 0xC1 or 0x00 gives the int 0, which is not an enumeration member.
nb::object tmg_mode(uint8_t bits) {
    switch (bits) {
        case 0xC0: return borrowed(members.appeared);
        case 0x80: return borrowed(members.disappeared);
        case 0x40: return borrowed(members.singleShot);
        default: return borrowed(members.zero);
    }
}

// Works like tmg_mode: 0x20 gives the warning member, and a value such as 0x00 or 0x40 gives the
// int 0 instead of an error.
nb::object tmg_type(uint8_t bits) {
    switch (bits) {
        case 0x30: return borrowed(members.error);
        case 0x20: return borrowed(members.warning);
        case 0x10: return borrowed(members.notification);
        default: return borrowed(members.zero);
    }
}

// The moment of decoding as float seconds since the epoch. parse_tmg_record uses it as the event
// time, whereas parse_rest_event takes the time from the event's own text.
nb::object now_seconds() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return check(PyFloat_FromDouble(std::chrono::duration<double>(t).count()));
}

// A tuple of the given references (each one stolen).
template <typename... T>
nb::object tuple_of(T &&...items) {
    // PyTuple_SET_ITEM takes over a reference, so each item becomes an owning object first and is
    // then released into its slot. The comma fold runs left to right, so i++ fills the slots in
    // argument order.
    PyObject *t = PyTuple_New(sizeof...(items));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t, i++, nb::object(std::forward<T>(items)).release().ptr())), ...);
    return nb::steal(t);
}

// The raw record as bytes (a bytes-like object is read in place).
struct RecordBytes {
    // While the view is held, the object's memory stays in place (a bytearray cannot be resized),
    // so data is valid until the destructor releases the view. In the fallback case copy owns the
    // bytes instead.
    Py_buffer view{};
    bool held = false;
    nb::object copy;
    const uint8_t *data = nullptr;
    size_t len = 0;

    explicit RecordBytes(nb::handle ret) {
        if (PyObject_GetBuffer(ret.ptr(), &view, PyBUF_SIMPLE) == 0) {
            held = true;
            data = static_cast<const uint8_t *>(view.buf);
            len = static_cast<size_t>(view.len);
            return;
        }
        // Reached for an object without a usable buffer, such as a list of ints. The pending error
        // has to go before the next Python call; PyBytes_FromObject then turns [1, 2] into two
        // bytes and raises ValueError for a number outside 0 to 255.
        velkor::host::clear_expected({PyExc_TypeError, PyExc_BufferError});
        copy = check(PyBytes_FromObject(ret.ptr()));
        data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(copy.ptr()));
        len = static_cast<size_t>(PyBytes_GET_SIZE(copy.ptr()));
    }
    ~RecordBytes() {
        if (held) PyBuffer_Release(&view);
    }
};

// ---- JSON event object

// mapping[key], the host's error when it is missing.
nb::object required(nb::handle mapping, const char *key) {
    nb::str k(key);
    // PyDict_GetItemWithError returns null for a missing key and for a failed lookup alike, so
    // PyErr_Occurred tells them apart and KeyError is raised by hand. Other mappings, dict
    // subclasses included, go through PyObject_GetItem, which respects their own item lookup.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return check(PyObject_GetItem(mapping.ptr(), k.ptr()));
}

// mapping.get(key): None when missing.
nb::object optional(nb::handle mapping, const char *key) { return dict_get(mapping, nb::str(key)); }

// Portdev.EventType.fromStr / Portdev.EventMode.fromStr: the special names
// first, then the member named by the upper-case text; anything else goes to
// the enumeration's own fromStr, which raises its error.
nb::object from_str(nb::handle cls, PyObject *byName, nb::handle name,
                    std::initializer_list<std::pair<const char *, PyObject *>> special) {
    // Only an exact str takes the short path, since a subclass may override upper. Special names
    // match in the given case only, member names in any case: for a mode, "APPEARS" gives appeared
    // at once, and "disappeared" is found as DISAPPEARED.
    if (PyUnicode_CheckExact(name.ptr())) {
        for (auto &[text, value] : special)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0) return borrowed(value);
        nb::object upper = check(velkor::host::host_call([&] {
            return PyObject_CallMethodNoArgs(name.ptr(), ID("upper").ptr());
        }));
        PyObject *m = PyDict_GetItemWithError(byName, upper.ptr());
        if (m) return borrowed(m);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return get_attr(cls, ID("fromStr"))(name);
}

nb::object event_type_from(nb::handle name) {
    return from_str(types().EventType, members.typeByName, name, {{"NOTICE", members.notification}});
}

nb::object event_mode_from(nb::handle name) {
    return from_str(types().EventMode, members.modeByName, name,
                    {{"SINGLESHOT", members.singleShot},
                     {"APPEARS", members.appeared},
                     {"DISAPPEARS", members.disappeared}});
}

// ---- time values

nb::object zone_of(const velkor::proto::IsoDateTime &t) {
    // Without a known zone the result is None, which makes the value built from it naive. A
    // negative offset works too: -3600 seconds becomes a delta of -1 day and 82800 seconds, which
    // PyTimeZone_FromOffset reads as one hour behind UTC.
    switch (t.zone) {
        case velkor::proto::TimeZoneKind::Utc: return nb::borrow(PyDateTime_TimeZone_UTC);
        case velkor::proto::TimeZoneKind::Offset: {
            nb::object delta = check(PyDelta_FromDSU(0, t.offsetSeconds, 0));
            return check(PyTimeZone_FromOffset(delta.ptr()));
        }
        default: return nb::none();
    }
}

nb::object date_time(int y, int mo, int d, const velkor::proto::IsoDateTime &t, nb::handle zone) {
    return check(PyDateTimeAPI->DateTime_FromDateAndTime(y, mo, d, t.hour, t.minute, t.second, t.micro,
                                                         zone.ptr(), PyDateTimeAPI->DateTimeType));
}

[[noreturn]] void overflow(const char *text) {
    PyErr_SetString(PyExc_OverflowError, text);
    throw nb::python_error();
}

// A timedelta of `days` days and `micros` microseconds.
nb::object delta_of(int64_t days, int64_t micros) {
    // C++ division rounds toward zero, so a negative rest is lifted by one day: 0 days and -1
    // microsecond become -1 day and 86399999999 microseconds, passed on as 86399 seconds and
    // 999999 microseconds.
    days += micros / 86400000000LL;
    micros %= 86400000000LL;
    if (micros < 0) {
        micros += 86400000000LL;
        days -= 1;
    }
    // The day count is checked before the cast to int, which could not hold a larger one. The
    // bound is the one Python's timedelta has.
    if (days > 999999999 || days < -999999999) overflow("days must have magnitude <= 999999999");
    return check(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(micros / 1000000),
                                 static_cast<int>(micros % 1000000)));
}

// Counts a duration from the current local time and returns a naive datetime. Years and months
// have no fixed length, so they move the calendar date first; the part in d.micros is added
// afterwards as a timedelta.
nb::object after_now(const velkor::proto::IsoDuration &d) {
    nb::object now = check(velkor::host::host_call([&] {
        return PyObject_CallMethodNoArgs((PyObject *) PyDateTimeAPI->DateTimeType, ID("now").ptr());
    }));
    if (d.years || d.months) {
        int y = PyDateTime_GET_YEAR(now.ptr()), mo = PyDateTime_GET_MONTH(now.ptr()),
            day = PyDateTime_GET_DAY(now.ptr());
        // The product is taken in 128 bits so that a huge year count cannot wrap. 120000 months
        // are 10000 years, more than a datetime can span, so 10001 years (120012 months) is
        // refused before the cast to int64_t.
        __int128 months = (__int128) d.years * 12 + d.months;
        if (months > 120000 || !velkor::proto::add_calendar_months(y, mo, day, static_cast<int64_t>(months)))
            overflow("date value out of range");
        velkor::proto::IsoDateTime t;
        t.hour = PyDateTime_DATE_GET_HOUR(now.ptr());
        t.minute = PyDateTime_DATE_GET_MINUTE(now.ptr());
        t.second = PyDateTime_DATE_GET_SECOND(now.ptr());
        t.micro = PyDateTime_DATE_GET_MICROSECOND(now.ptr());
        now = date_time(y, mo, day, t, nb::none());
    }
    return check(PyNumber_Add(now.ptr(), delta_of(0, d.micros).ptr()));
}

}  // namespace

nb::object event_time_value(nb::handle text) {
    load_members();
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "event time must be text, not %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) throw nb::python_error();
    velkor::proto::TimeText t;
    std::string err = velkor::proto::parse_time_text(std::string_view(utf8, static_cast<size_t>(n)), t);
    if (!err.empty()) {
        nb::object msg = nb::str((err + ": ").c_str()) + nb::repr(text);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    using velkor::proto::TimeTextForm;
    // A duration is measured from now, so the same text gives a different value on each call. The
    // other forms depend on the text alone.
    switch (t.form) {
        case TimeTextForm::Duration: return after_now(t.duration);
        case TimeTextForm::DateTime:
            return date_time(t.dateTime.year, t.dateTime.month, t.dateTime.day, t.dateTime, zone_of(t.dateTime));
        case TimeTextForm::TimeOfDay: {
            nb::object zone = zone_of(t.dateTime);
            return check(PyDateTimeAPI->Time_FromTime(t.dateTime.hour, t.dateTime.minute, t.dateTime.second,
                                                      t.dateTime.micro, zone.ptr(), PyDateTimeAPI->TimeType));
        }
        case TimeTextForm::DayCount: {
            // The count starts at 1 January 1900 with the parsed clock time, so 2 days give 3
            // January 1900. The sum is naive, and one outside the datetime range raises
            // OverflowError.
            nb::object base = date_time(1900, 1, 1, t.dateTime, nb::none());
            return check(PyNumber_Add(base.ptr(), delta_of(t.days, 0).ptr()));
        }
        case TimeTextForm::Text: break;
    }
    // Text that is not a time comes back unchanged, so users of the event time must be ready for a
    // str.
    return nb::borrow(text);
}

// A port seen for the first time gets 1. That path reads members.zero, which the decoders load
// before they call this.
nb::object count_event(nb::handle counters, nb::handle port) {
    if (PyDict_CheckExact(counters.ptr())) {
        PyObject *old = PyDict_GetItemWithError(counters.ptr(), port.ptr());
        if (!old && PyErr_Occurred()) throw nb::python_error();
        nb::object next;
        if (old && PyLong_CheckExact(old)) {
            // -1 is a possible count as well as the error result of PyLong_AsLongLong, so only a
            // pending exception marks a failure.
            long long v = PyLong_AsLongLong(old);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            next = check(PyLong_FromLongLong(v + 1));
        } else {
            next = check(PyNumber_Add(old ? old : members.zero, nb::int_(1).ptr()));
        }
        if (PyDict_SetItem(counters.ptr(), port.ptr(), next.ptr()) != 0) throw nb::python_error();
        return next;
    }
    // Anything but an exact dict is used through its item methods. The zero is stored and then
    // read back, so the container's own handling of values applies.
    bool has = velkor::host::contains(counters, port);
    if (!has && PyObject_SetItem(counters.ptr(), port.ptr(), members.zero) != 0) throw nb::python_error();
    nb::object old = check(PyObject_GetItem(counters.ptr(), port.ptr()));
    nb::object next = check(PyNumber_Add(old.ptr(), nb::int_(1).ptr()));
    if (PyObject_SetItem(counters.ptr(), port.ptr(), next.ptr()) != 0) throw nb::python_error();
    return next;
}

nb::object RawEvent::whole() const {
    // At offset 0 the object itself is passed on without a copy. Otherwise a slice to the end is
    // made: offset 3 of 10 bytes gives a new object of 7.
    if (offset == 0) return nb::borrow(object);
    return check(PySequence_GetSlice(object.ptr(), offset, PY_SSIZE_T_MAX));
}

nb::object parse_tmg_raw_event(nb::handle ret, nb::handle port, nb::handle, nb::handle counters) {
    return parse_tmg_record(RawEvent{ret, 0}, port, counters);
}

// Decodes first and counts second, so a record that the decoder refuses raises IndexError and
// leaves the counter unchanged.
nb::object parse_tmg_record(const RawEvent &ret, nb::handle port, nb::handle counters) {
    load_members();
    velkor::proto::TmgEventRecord r;
    {
        // The block ends the buffer view before count_event, which may run Python code. An offset
        // past the end is cut to the length, so the size cannot wrap: offset 5 on 3 bytes gives
        // skip 3 and size 0.
        RecordBytes bytes(ret.object);
        size_t skip = std::min(static_cast<size_t>(ret.offset), bytes.len);
        if (!velkor::proto::decode_tmg_event_record(bytes.data + skip, bytes.len - skip, r)) {
            PyErr_SetString(PyExc_IndexError, "index out of range");
            throw nb::python_error();
        }
    }
    nb::object count = count_event(counters, port);
    // The fields stand in the order code, type, mode, source, count, time, text, as in
    // parse_rest_event; here the text is None.
    nb::object event = tuple_of(check(PyLong_FromLong(r.code)), tmg_type(r.typeBits), tmg_mode(r.modeBits),
                                borrowed(r.fromMaster ? members.master : members.device), std::move(count),
                                now_seconds(), nb::none());
    return tuple_of(std::move(event), check(PyLong_FromLong(r.instance)),
                    borrowed(r.fromMaster ? Py_True : Py_False), nb::borrow(port));
}

// The event's lookups and conversions come before count_event, so a malformed object raises its
// error without using up a count.
nb::object parse_rest_event(nb::handle ret, nb::handle, nb::handle, nb::handle counters) {
    load_members();
    nb::object evtype = event_type_from(required(ret, "severity"));
    nb::object origin = required(ret, "origin");
    // The port comes from the event, not from the caller. Without a portNumber it is None, and the
    // event is counted and returned under None.
    nb::object port = optional(origin, "portNumber");
    // deviceAlias is tested first, so an origin with both an alias and a port number is a device
    // event. A port number of 0 is false here and does not make a port event.
    bool deviceEvent = truthy(optional(origin, "deviceAlias"));
    bool portEvent = !deviceEvent && truthy(port);
    nb::object source;
    if (deviceEvent)
        source = borrowed(members.device);
    else if (portEvent)
        source = borrowed(members.port);
    else if (truthy(optional(origin, "masterNumber")))
        source = borrowed(members.master);
    else if (truthy(optional(origin, "gateway")))
        source = borrowed(members.gateway);
    else
        source = nb::none();
    // Device and port events must name their code and mode; an event of the
    // master or the gateway may carry its text alone.
    nb::object message = required(ret, "message");
    bool strict = deviceEvent || portEvent;
    nb::object code = strict ? required(message, "code") : optional(message, "code");
    nb::object mode;
    if (strict) {
        mode = event_mode_from(required(message, "mode"));
    } else {
        // Only a missing mode becomes None; one that is present is parsed as strictly as for a
        // device event.
        bool has = velkor::host::contains(message, nb::str("mode"));
        mode = has ? event_mode_from(required(message, "mode")) : nb::none();
    }
    nb::object text = optional(message, "text");
    nb::object time = event_time_value(required(ret, "time"));
    nb::object count = count_event(counters, port);
    nb::object event = tuple_of(std::move(code), std::move(evtype), std::move(mode), std::move(source),
                                std::move(count), std::move(time), std::move(text));
    // sourceIsMaster is true for everything but device events, so port events count as the
    // master's. port may be moved only here, after count_event has used it.
    return tuple_of(std::move(event), nb::none(), borrowed(deviceEvent ? Py_False : Py_True), std::move(port));
}

}  // namespace velkor::framework::comm
