// The wall-clock stamp of a sample: the value `datetime.now()` gives, built
// here from one CLOCK_REALTIME reading with the same steps the host's
// datetime takes (microseconds rounded down, local time from `localtime_r`,
// a leap second kept at :59, and the fold found by probing one day back);
// the local time of the second last shown is kept for the next stamps.
// When the host's `datetime.datetime` is not its C type (a replaced class),
// its `now` is called instead.
#include "framework/master/streaming/internal.hpp"
#include "host/thread_exit.hpp"

#include <datetime.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>

namespace velkor::framework::streaming {

using namespace velkor::host;

namespace {

constexpr long long kMaxFoldSeconds = 24 * 3600;
constexpr long long kEpoch = 719163LL * 24 * 60 * 60;  // 0001-01-01 to 1970-01-01

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

long long ymd_to_ord(int year, int month, int day) {
    static const int before_month[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long y = year - 1;
    long long days = y * 365 + y / 4 - y / 100 + y / 400 + before_month[month];
    if (month > 2 && is_leap(year)) ++days;
    return days + day;
}

long long utc_to_seconds(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1 || year > 9999) {
        PyErr_Format(PyExc_ValueError, "year %i is out of range", year);
        throw nb::python_error();
    }
    return ((ymd_to_ord(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
}

void local_tm(time_t t, struct tm *tm) {
    errno = 0;
    if (!localtime_r(&t, tm)) {
        if (errno == 0) errno = EINVAL;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

// Seconds since 0001-01-01 of the local time at `u` seconds since then.
long long local(long long u) {
    u -= kEpoch;
    time_t t = (time_t) u;
    if ((long long) t != u) {
        PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
        throw nb::python_error();
    }
    struct tm tm;
    local_tm(t, &tm);
    return utc_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The host's C datetime type when `datetime.datetime` is it, else null.
PyTypeObject *c_datetime_type() {
    static PyTypeObject *type = [] () -> PyTypeObject * {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
        nb::handle cls = host_class("datetime", "datetime");
        return cls.ptr() == (PyObject *) PyDateTimeAPI->DateTimeType ? PyDateTimeAPI->DateTimeType : nullptr;
    }();
    return type;
}

// What names the zone the C library converts in: the TZ variable (its
// rules, or the file it names; two rules of one zone name differ only
// here), and the host's `time.tzname`, which each `time.tzset` makes anew
// (a zone file replaced under an unset TZ is read again only then).  Read
// under the GIL: the host changes both only while holding it.
struct ZoneMark {
    std::string tz;
    bool tzSet = false;
    PyObject *tzname = nullptr;  // held: its identity is compared

    static PyObject *host_tzname() {
        static PyObject *dict = [] {
            nb::object time = nb::module_::import_("time");
            return nb::borrow(PyModule_GetDict(time.ptr())).release().ptr();
        }();
        PyObject *got = PyDict_GetItemWithError(dict, ID("tzname").ptr());
        if (!got && PyErr_Occurred()) throw nb::python_error();
        return got;
    }
    bool same() const {
        const char *now = getenv("TZ");
        if ((now != nullptr) != tzSet || (now && tz != now)) return false;
        return host_tzname() == tzname;
    }
    void take() {
        const char *now = getenv("TZ");
        tzSet = now != nullptr;
        tz = now ? now : "";
        PyObject *n = host_tzname();
        Py_XINCREF(n);
        Py_XSETREF(tzname, n);
    }
};

// The local time of one second since the epoch, with its fold, and the zone
// it was found in.
struct LocalSecond {
    time_t secs = 0;
    const char *names[2] = {nullptr, nullptr};
    long offset = 0;
    int dst = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fold = 0;
    bool made = false;

    // The zone the C library converts in now: its names and offsets, which
    // every change of zone sets anew, and what names its rules.
    bool same_zone(const ZoneMark &mark) const {
        return names[0] == tzname[0] && names[1] == tzname[1] && offset == timezone && dst == daylight &&
               mark.same();
    }
};

// The local time of `timet`.  Samples come many a second: the second last
// shown is kept (under the GIL) and shown again while the zone stays the
// same; any other second, a clock step or a change of zone (or of its rules
// under one name) is converted anew.
const LocalSecond &local_second(time_t timet) {
    static LocalSecond last;
    // Never freed: its reference is the interpreter's, which may end first.
    static ZoneMark &mark = *new ZoneMark;
    if (last.made && last.secs == timet && last.same_zone(mark)) return last;
    last.made = false;
    mark.take();
    struct tm tm;
    local_tm(timet, &tm);
    LocalSecond at;
    at.year = tm.tm_year + 1900, at.month = tm.tm_mon + 1, at.day = tm.tm_mday;
    at.hour = tm.tm_hour, at.minute = tm.tm_min, at.second = tm.tm_sec < 59 ? tm.tm_sec : 59;
    // A local time that repeats (the clock set back) is the later one when
    // the same local time was also reached `transition` seconds earlier.
    long long result = utc_to_seconds(at.year, at.month, at.day, at.hour, at.minute, at.second);
    long long probe = local(kEpoch + timet - kMaxFoldSeconds);
    long long transition = result - probe - kMaxFoldSeconds;
    if (transition < 0 && local(kEpoch + timet + transition) == result) at.fold = 1;
    // The zone as the conversions left it (they may name it anew).
    at.secs = timet;
    at.names[0] = tzname[0];
    at.names[1] = tzname[1];
    at.offset = timezone;
    at.dst = daylight;
    at.made = true;
    last = at;
    return last;
}

}  // namespace

nb::object wall_stamp_at(long long secs, long nsec) {
    c_datetime_type();  // the datetime C interface, imported once
    // Floor division, as the host rounds a clock reading to microseconds.
    long long nsec_us = nsec / 1000 - (nsec % 1000 < 0 ? 1 : 0);
    long long total_us;
    if (__builtin_mul_overflow(secs, 1000000LL, &total_us) || __builtin_add_overflow(total_us, nsec_us, &total_us)) {
        // A reading no time_t holds in microseconds: as the host's
        // fromtimestamp answers one that the platform cannot convert.
        errno = EOVERFLOW;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    long long s = total_us >= 0 ? total_us / 1000000 : -((-total_us + 999999) / 1000000);
    int us = (int) (total_us - s * 1000000);
    const LocalSecond &at = local_second((time_t) s);
    return check(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(at.year, at.month, at.day, at.hour, at.minute,
                                                                 at.second, us, Py_None, at.fold,
                                                                 PyDateTimeAPI->DateTimeType));
}

namespace {

// Microseconds since the epoch of a naive stamp of the host's C type, its
// fold read: the host's own `timestamp()`, whose whole seconds are exact and
// to which the stamp's microseconds are added.
long long epoch_micros(nb::handle stamp) {
    double ts = nb::cast<double>(nb::float_(stamp.attr(ID("timestamp"))()));
    long long us = PyDateTime_DATE_GET_MICROSECOND(stamp.ptr());
    return std::llround(ts - double(us) / 1e6) * 1000000LL + us;
}

// The microseconds of a timedelta; nothing beyond the range of int64.
std::optional<long long> delta_micros(nb::handle delta) {
    long long days = PyDateTime_DELTA_GET_DAYS(delta.ptr()), secs = PyDateTime_DELTA_GET_SECONDS(delta.ptr());
    long long us = PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr()), total;
    if (__builtin_mul_overflow(days, 86400LL * 1000000LL, &total) ||
        __builtin_add_overflow(total, secs * 1000000LL + us, &total))
        return std::nullopt;
    return total;
}

}  // namespace

nb::object StampStep::after(nb::handle stamp, nb::handle delta) {
    PyTypeObject *type = c_datetime_type();
    if (!type || Py_TYPE(stamp.ptr()) != type || Py_TYPE(delta.ptr()) != PyDateTimeAPI->DeltaType ||
        PyDateTime_DATE_GET_TZINFO(stamp.ptr()) != Py_None)
        return add(stamp, delta);
    std::optional<long long> step = delta_micros(delta);
    if (last_.ptr() != stamp.ptr()) {
        lastUs_ = epoch_micros(stamp);
        last_ = nb::borrow(stamp);
    }
    long long next;
    if (!step || __builtin_add_overflow(lastUs_, *step, &next)) return add(stamp, delta);
    long long secs = next / 1000000 - (next % 1000000 < 0 ? 1 : 0);
    nb::object made = wall_stamp_at(secs, long(next - secs * 1000000) * 1000);
    last_ = made;
    lastUs_ = next;
    return made;
}

nb::object wall_stamp() {
    if (!c_datetime_type()) {
        static PyObject *now = nb::object(host_class("datetime", "datetime").attr(ID("now"))).release().ptr();
        return check(velkor::host::host_call([&] { return PyObject_CallNoArgs(now); }));
    }
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    return wall_stamp_at(ts.tv_sec, ts.tv_nsec);
}

}  // namespace velkor::framework::streaming
