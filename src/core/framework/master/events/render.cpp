// PortmastDriver events: rendering an event for the log and the wait events
// (name, description, enumeration names, time text), wait-event matching,
// master event names from a family's definition, the wrong-device and
// lost-device tracking of master events, and the raw event qualifier bits
// that CommonMasterDriver decodes.
#include <cmath>
#include <ctime>
#include <optional>

#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/fast_method.hpp"
#include "host/format.hpp"
#include "proto/number_text.hpp"
#include "proto/seconds.hpp"

namespace velkor::framework::events {

using namespace velkor::host;

namespace {

using velkor::host::concat;
// The using-declaration above keeps the host's two-object concat visible next to this overload for
// literals. Without it this declaration would hide the host's, and the inner call would find no
// match.
nb::object concat(nb::handle a, const char *b) { return concat(a, nb::str(b)); }

bool is_instance_of(nb::handle obj, const char *module, const char *name) {
    return is_instance(obj, host_class(module, name));
}

// ---- time text

// H:MM:SS or HH:MM:SS with the milliseconds when there are microseconds.
nb::object clock_text(nb::handle t) {
    long micro = PyLong_AsLong(get_attr(t, ID("microsecond")).ptr());
    // -1 is also a legal result of the conversion, so it counts as a failure just when an error is
    // set as well.
    if (micro == -1 && PyErr_Occurred()) throw nb::python_error();
    // The "milliseconds" form truncates: 1999 microseconds show as .001, and 400 microseconds as
    // .000 rather than no decimals.
    return t.attr(ID("isoformat"))(nb::arg("timespec") = micro ? "milliseconds" : "seconds");
}

// Epoch seconds as the local HH:MM:SS.mmm.  Milliseconds that round up to a
// whole second carry into the seconds, so the text is always a valid time.
nb::object epoch_text(nb::handle t) {
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(v)) {
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        throw nb::python_error();
    }
    // Floor, not truncation, keeps the fraction non-negative for times before the epoch: -0.25
    // gives whole -1 and 750 ms. For 12.9996 the fraction rounds to 1000 ms, which the carry below
    // turns into 13 and 0 ms.
    double whole = std::floor(v);
    double ms = std::nearbyint((v - whole) * 1000.0);  // rounds half to even, as the host does
    if (ms >= 1000.0) {
        whole += 1.0;
        ms -= 1000.0;
    }
    struct tm lt;
    std::optional<std::int64_t> at = velkor::proto::whole_of(whole);  // none for an infinity
    time_t secs = at ? time_t(*at) : 0;
    // An infinity leaves ms as NaN, so this exit has to come before ms is cast to an integer. The
    // stand-by value 0 in secs is not used in that case, because the test stops at the missing
    // whole.
    if (!at || !localtime_r(&secs, &lt)) {
        PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
        throw nb::python_error();
    }
    const std::string out = velkor::proto::clock_text(lt.tm_hour, lt.tm_min, lt.tm_sec) + '.' +
                            velkor::proto::padded(std::uint64_t(ms), 3);
    return nb::str(out.c_str(), out.size());
}

// Exact floats and ints are answered first, without a class lookup. A timedelta or a plain time
// counts from startup, a datetime is a clock time whose date is dropped, and whatever is left must
// convert to a float or raises.
nb::object time_text(nb::handle t) {
    if (PyFloat_CheckExact(t.ptr()) || PyLong_CheckExact(t.ptr())) return epoch_text(t);
    if (is_instance_of(t, "datetime", "timedelta")) {
        nb::object text = to_str(t);
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        // The host writes a timedelta's fraction with six digits or not at all, so 0:00:01.500000
        // is cut to 0:00:01.500, and 0:00:01 must stay whole or it would lose its seconds.
        if (PyUnicode_FindChar(text.ptr(), '.', 0, n, 1) >= 0)  // keep 3 of the 6 decimals
            text = check(PyUnicode_Substring(text.ptr(), 0, n - 3));
        return concat(text, " after startup");
    }
    if (is_instance_of(t, "datetime", "datetime")) return clock_text(t.attr(ID("time"))());
    if (is_instance_of(t, "datetime", "time")) return concat(clock_text(t), " after startup");
    return epoch_text(t);
}

// The name of an enumeration member (the text of a value that has none).
nb::object value_name(nb::handle v) {
    // None stays None, so a missing field can be told from the text "None".
    if (v.is_none()) return nb::none();
    nb::object name = get_attr_opt(v, ID("_name_"));
    return name.is_valid() ? name : nb::object(to_str(v));
}

// ---- rendering

nb::object parse_event(nb::handle self, nb::handle drvev, nb::handle dioEvent, nb::handle iodd) {
    // An event is read by position, with an optional seventh field holding a text. The result
    // pairs a seven-field tuple with the description. The time text has to stay last: the log line
    // and callbacks taking six parameters drop the final field.
    nb::object code = item(drvev, 0), type = item(drvev, 1), mode = item(drvev, 2),
               source = item(drvev, 3), counter = item(drvev, 4), time = item(drvev, 5);
    nb::object text = length(drvev) > 6 ? item(drvev, 6) : nb::none();
    nb::object device = get_attr(types().EventSource, ID("DEVICE"));
    bool isDevice = compare(source, device, Py_EQ);

    nb::object name = nb::str(""), description = nb::str("");
    // The name has one source, tried in order. A device event is named by the device description,
    // or stays unnamed without one even if it carries a text. For other sources the event's own
    // text goes before the master's code table.
    if (!iodd.is_none() && isDevice) {
        nb::object pair = unpack(iodd.attr(ID("_getEventNameDescr"))(code), 2);
        name = nb::borrow(at(pair, 0));
        description = nb::borrow(at(pair, 1));
    } else if (isDevice) {
    } else if (truthy(text)) {
        name = text;
    } else if (truthy(self.attr(ID("isMasterEventCode"))(code))) {
        name = self.attr(ID("getMasterEventName"))(code, mode);
    }

    nb::object timeText = time_text(time);
    if (truthy(dioEvent)) name = concat(name, " (pin2)");
    // A type of 0, which the raw decoder gives for an empty field, becomes None here. The mode has
    // no such test, so a mode of 0 is shown as the text "0".
    nb::object typeText = truthy(type) ? value_name(type) : nb::none();
    nb::object named = nb::make_tuple(name, code, typeText, value_name(mode), value_name(source),
                                      counter, timeText);
    return nb::make_tuple(named, description);
}

// ---- wait-event matching

bool matches(nb::handle criteria, nb::handle drvev) {
    // None in a criterion accepts any value: (code, None, None) matches on the code alone.
    // Criteria that do not hold exactly three values raise.
    nb::object c = unpack(criteria, 3);
    for (Py_ssize_t i = 0; i < 3; ++i) {
        nb::handle wanted = at(c, i);
        // criteria (code, mode, source) against the event's fields 0, 2, 3
        if (!wanted.is_none() && !compare(wanted, item(drvev, i == 0 ? 0 : i + 1), Py_EQ)) return false;
    }
    return true;
}

// The caller must hold the master's lock, since the wait and its result change together. The event
// is rendered whether or not it matches; a match also stores the rendering for the waiter.
nb::object process_wait_event(nb::handle self, nb::handle port, nb::handle drvev, nb::handle dioEvent) {
    self.attr(ID("_checkLock"))();
    nb::object key = nb::make_tuple(get_attr(self, ID("address")), port);
    nb::object iodd = registry().attr(ID("getConnectedDev"))(key);
    nb::object waits = get_attr(self, ID("_waitEvents"));
    nb::object pattern = dict_get(waits, port);
    if (!pattern.is_none()) {
        nb::object criteria = item(pattern, 0);
        // Empty criteria match nothing, so such a wait stays registered and the event is rendered
        // as an ordinary one.
        if (truthy(criteria) && matches(criteria, drvev)) {
            nb::object own = item(pattern, 2);
            // A device description given with the wait takes precedence over the one registered
            // for this address and port.
            if (truthy(own)) iodd = own;
            nb::object result = self.attr(ID("_parseEvent"))(drvev, dioEvent, iodd);
            // The wait is removed after rendering, so an error in _parseEvent leaves it in place.
            // Once removed, a second event on the port cannot overwrite the result through the
            // same wait.
            dict_pop(waits, port);
            set_item(get_attr(self, ID("_waitEventRets")), port, result);
            return result;
        }
    }
    return self.attr(ID("_parseEvent"))(drvev, dioEvent, iodd);
}

// ---- master event names

nb::object master_event_name_ex(nb::handle events, nb::handle code, nb::handle mode) {
    // `events` is either a plain mapping from code to name or a pair of that mapping and a mask
    // table. The mask table maps (value, mask) to a format and is consulted first.
    nb::object names = nb::borrow(events), masks = nb::none();
    if (PyTuple_Check(events.ptr())) {
        nb::object pair = unpack(events, 2);
        names = nb::borrow(at(pair, 0));
        masks = nb::borrow(at(pair, 1));
    }
    nb::object name = nb::none();
    if (truthy(masks)) {
        nb::object placeholder = nb::str("%s");
        velkor::toolkin::for_items(masks, [&](nb::handle key, nb::handle format) {
            nb::object vm = unpack(key, 2);
            nb::handle value = at(vm, 0), mask = at(vm, 1);
            nb::object masked = check(PyNumber_And(code.ptr(), mask.ptr()));
            // This return skips one entry and does not end the walk, so when several masks match,
            // the last one visited gives the name.
            if (!compare(masked, value, Py_EQ)) return;
            name = nb::borrow(format);
            if (velkor::host::contains(format, placeholder)) {
                // The bits outside the mask fill the placeholder. With value 0x0100 and mask
                // 0xFF00, code 0x012A matches and leaves 0x2A, so "%s" becomes "42".
                nb::object rest = check(PyNumber_And(code.ptr(), check(PyNumber_Invert(mask.ptr())).ptr()));
                name = format.attr(ID("replace"))(placeholder, to_str(rest));
            }
        });
    }
    if (!truthy(name)) {
        PyObject *entry = PyObject_GetItem(names.ptr(), code.ptr());
        if (entry) {
            name = nb::steal(entry);
        } else {
            // An unknown code is normal and ends as an empty name; any other lookup error goes on
            // to the caller. The KeyError must be cleared before further host calls are made.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            name = nb::none();
        }
    }
    if (!truthy(name)) return nb::str("");
    if (PyUnicode_Check(name.ptr())) return name;
    // A three-part entry is (prefix, appearing, disappearing). Without a mode both endings are
    // shown, separated by " / ". With one, DISAPPEARED selects the last part and every other mode
    // the middle one.
    if (length(name) == 3) {
        nb::object parts = unpack(name, 3);
        nb::handle prefix = at(parts, 0), appearing = at(parts, 1),
                   disappearing = at(parts, 2);
        if (mode.is_none())
            return concat(concat(concat(prefix, appearing), " / "), disappearing);
        nb::object gone = get_attr(types().EventMode, ID("DISAPPEARED"));
        return concat(prefix, compare(mode, gone, Py_EQ) ? disappearing : appearing);
    }
    // An entry of any other length gives its first element as the name.
    return item(name, 0);
}

// ---- wrong-device and lost-device tracking

bool std_wrong(long long c) { return (0x1802 <= c && c <= 0x1803) || c == 0x6001; }
bool std_lost(long long c) { return c == 0x1800; }
bool tmg_wrong(long long c) { return (64 <= c && c <= 72) || c == 26; }
bool tmg_lost(long long c) { return c == 16 || c == 36; }

// The unnamed parameters are the instance and address of the host-level signature; they are
// accepted and ignored.
template <bool Tmg>
void track_state(nb::handle mode, nb::handle code, nb::handle, nb::handle, nb::handle port,
                 nb::handle wrongDevice, nb::handle lostDevice) {
    track_master_event(Tmg, mode, code, port, wrongDevice, lostDevice);
}

// ---- raw event qualifier (bits 6-7 mode, bits 4-5 type)

// The answer per two-bit field value: the member, or the integer 0 for a
// field of 0.  Filled while the module loads.
struct QualifierField {
    const char *name;
    long mask;
    int shift;
    nb::handle answers[4];
};
// For a raw value of 0xD4 the mode is 0xC0 >> 6 = 3 and the type 0x10 >> 4 = 1. Both objects need
// static storage because their addresses are template arguments below.
QualifierField modeField{"_evModeFromRaw", 0xC0, 6, {}}, typeField{"_evTypeFromRaw", 0x30, 4, {}};

nb::object qualifier_member(nb::handle raw, const QualifierField &f) {
    long bits = -1;
    if (PyLong_Check(raw.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(raw.ptr(), &overflow);
        // The mask is positive, so the result is not negative even for a negative input, and -1
        // can mean "not decided yet".
        if (!overflow) bits = v & f.mask;
    }
    if (bits < 0) {
        // Anything else (a huge integer, another number type) masks as the
        // host does; a result that names no member is the answer itself.
        nb::object masked = check(PyNumber_And(raw.ptr(), nb::int_(f.mask).ptr()));
        int overflow = 0;
        bits = PyLong_Check(masked.ptr()) ? PyLong_AsLongAndOverflow(masked.ptr(), &overflow) : -1;
        // A zero, a non-integer or a result with bits outside the mask is returned as it is. This
        // also keeps the index below within the four answers.
        if (overflow || bits <= 0 || (bits & ~f.mask) != 0) return masked;
    }
    return nb::borrow(f.answers[bits >> f.shift]);
}

// The decoders are plain host functions (no binding layer in the call):
// families call them once per received event.  `ret` by position or keyword.
template <QualifierField *F>
PyObject *qualifier_function(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in `args`, so with exactly one argument args[0] is
    // the value either way.
    if (nargs + nkw != 1 ||
        (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "ret") != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (ret)", F->name);
        return nullptr;
    }
    return run_entry([&] { return qualifier_member(args[0], *F); });
}

// The table must outlive the function object made from it. The first lines of the doc text, up to
// the "--", give the host the signature that its introspection reports.
PyMethodDef modeDecoder = {"_evModeFromRaw", (PyCFunction) (void (*)()) &qualifier_function<&modeField>,
                           METH_FASTCALL | METH_KEYWORDS,
                           "_evModeFromRaw(ret)\n--\n\nEvent mode of a raw event qualifier."};
PyMethodDef typeDecoder = {"_evTypeFromRaw", (PyCFunction) (void (*)()) &qualifier_function<&typeField>,
                           METH_FASTCALL | METH_KEYWORDS,
                           "_evTypeFromRaw(ret)\n--\n\nEvent type of a raw event qualifier."};

// The names must come in the order of field values 1, 2 and 3, since the decoder indexes by value.
// The released references are kept for the life of the process, as the decoder only borrows them.
void fill_qualifier_field(QualifierField &f, nb::handle enumeration, const char *one, const char *two,
                          const char *three) {
    f.answers[0] = nb::int_(0).release();
    f.answers[1] = nb::getattr(enumeration, one).release();
    f.answers[2] = nb::getattr(enumeration, two).release();
    f.answers[3] = nb::getattr(enumeration, three).release();
}

}  // namespace

namespace {
PyObject *appearedMember = nullptr;  // EventMode.APPEARED, taken on first use (the GIL guards it)
}  // namespace

void track_master_event(bool tmgCodes, nb::handle mode, nb::handle code, nb::handle port,
                        nb::handle wrongDevice, nb::handle lostDevice) {
    // A code that is no integer (a master event without one) is no code of
    // either table: it changes nothing.
    if (!PyIndex_Check(code.ptr())) return;
    // This turns any integer-like code, such as an integer enumeration member, into a plain
    // integer. One too large for a long long is in neither table and is ignored.
    nb::object index = check(PyNumber_Index(code.ptr()));
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) return;
    bool wrong = tmgCodes ? tmg_wrong(c) : std_wrong(c);
    bool lost = tmgCodes ? tmg_lost(c) : std_lost(c);
    if (!wrong && !lost) return;
    // The member itself decides at once; any other value compares as the host does.
    if (!appearedMember) appearedMember = get_attr(types().EventMode, ID("APPEARED")).release().ptr();
    // A different object of the same type is another member and so not APPEARED, with no
    // comparison needed. Every mode other than APPEARED, a single shot included, clears flags
    // below.
    bool appeared = mode.ptr() == appearedMember ||
                    (Py_TYPE(mode.ptr()) != Py_TYPE(appearedMember) && compare(mode, appearedMember, Py_EQ));
    nb::handle flag = appeared ? Py_True : Py_False;
    // A wrong device that appears proves that some device is there, so the lost flag is cleared.
    // When the condition ends, the lost flag is left alone.
    if (wrong) {
        set_item(wrongDevice, port, flag);
        if (appeared) set_item(lostDevice, port, Py_False);
    }
    // With standard codes, 0x1800 appearing sets the lost flag and leaves the wrong-device flag.
    // The same code disappearing sets both to False.
    if (lost) {
        set_item(lostDevice, port, flag);
        if (!appeared) set_item(wrongDevice, port, Py_False);
    }
}

void fill_event_rendering(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("_parseEvent", &parse_event, nb::arg("drvev"), nb::arg("dioEvent"), nb::arg("iodd") = none);
    c.def("_processWaitEvent", &process_wait_event, nb::arg("port"), nb::arg("drvev"), nb::arg("dioEvent"));
    c.def_static("getMasterEventNameEx", &master_event_name_ex, nb::arg("events"), nb::arg("code"),
                 nb::arg("mode") = none);
    // This default knows no master codes, so parse_event asks for no master event name. The call
    // goes through the instance, so a subclass can replace the answer.
    c.def("isMasterEventCode", [](nb::handle, nb::handle) { return false; }, nb::arg("code"));
}

void fill_event_state_tracking(ClassBuilderRef c) {
    c.def_static("_processMasterStdEventsState", &track_state<false>, nb::arg("mode"),
                 nb::arg("code"), nb::arg("instance"), nb::arg("address"), nb::arg("port"),
                 nb::arg("wrongDevice"), nb::arg("lostDevice"));
    c.def_static("_processMasterTmgEventsState", &track_state<true>, nb::arg("mode"),
                 nb::arg("code"), nb::arg("instance"), nb::arg("address"), nb::arg("port"),
                 nb::arg("wrongDevice"), nb::arg("lostDevice"));

    // The trackers go to the class being built, but the raw decoders are added to
    // CommonMasterDriver. Their answers are filled before the functions are attached, because a
    // call before that would return an empty handle.
    ClassBuilder common(types().CommonMasterDriver);
    fill_qualifier_field(modeField, types().EventMode, "SINGLE_SHOT", "DISAPPEARED", "APPEARED");
    fill_qualifier_field(typeField, types().EventType, "NOTIFICATION", "WARNING", "ERROR");
    nb::object moduleName = get_attr(types().module, ID("__name__"));
    for (PyMethodDef *def : {&modeDecoder, &typeDecoder}) {
        nb::object fn = check(PyCFunction_NewEx(def, nullptr, moduleName.ptr()));
        common.attr(def->ml_name, check(PyStaticMethod_New(fn.ptr())));
    }
}

}  // namespace velkor::framework::events
