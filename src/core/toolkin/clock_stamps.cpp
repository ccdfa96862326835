// The wall-clock stamps and the monotonic readings kept beside them.
#include "toolkin/clock_stamps.hpp"

#include <time.h>

#include <chrono>
#include <unordered_map>

#include "host/classes.hpp"
#include "host/ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// The stamps `wall_time_now` made that something still holds, each with the
// monotonic reading taken with it, by object (the table holds a reference
// of its own; a stamp only the table holds is dropped at the next sweep).
// Used with the GIL held.
std::unordered_map<PyObject *, double> *stamps = nullptr;
std::size_t sweepAt = 64;

void sweep() {
    for (auto it = stamps->begin(); it != stamps->end();) {
        if (Py_REFCNT(it->first) > 1) {
            ++it;
            continue;
        }
        PyObject *gone = it->first;
        it = stamps->erase(it);
        Py_DECREF(gone);
    }
    sweepAt = stamps->size() * 2 > 64 ? stamps->size() * 2 : 64;
}

void keep(PyObject *stamp, double mono) {
    if (!stamps) stamps = new std::unordered_map<PyObject *, double>();
    if (stamps->size() >= sweepAt) sweep();
    auto [it, added] = stamps->emplace(stamp, mono);
    if (added)
        Py_INCREF(stamp);
    else
        it->second = mono;
}

double wall_seconds() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    // As the host's time.time() turns its nanosecond reading into seconds.
    long long ns = (long long) ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return ns % 1000000000LL == 0 ? double(ns / 1000000000LL) : double(ns) / 1e9;
}

}  // namespace

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object wall_time_now() {
    double mono = monotonic_seconds();
    nb::object stamp = nb::float_(wall_seconds());
    keep(stamp.ptr(), mono);
    return stamp;
}

nb::object seconds_since(nb::handle stamp) {
    if (stamps) {
        auto it = stamps->find(stamp.ptr());
        if (it != stamps->end()) return nb::float_(monotonic_seconds() - it->second);
    }
    nb::object now = nb::float_(wall_seconds());
    return check(PyNumber_Subtract(now.ptr(), stamp.ptr()));
}

}  // namespace velkor::toolkin
