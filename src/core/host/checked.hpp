// Checked host operations: each call of the host's C API whose result can
// signal an error goes through one of these, which raise the pending host
// error as a C++ exception (nb::python_error) instead of taking -1 or NULL
// as an answer.
//
// The dict and list operations use the host's concrete dict/list API only
// on exact dicts and lists, and the abstract protocol (item access,
// containment, iteration, len) for anything else: attributes of the
// system's classes can be replaced by callers, and a replaced attribute
// gets the error Python would give (TypeError, KeyError, AttributeError),
// never a crash.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::host {

namespace nb = nanobind;

// -1 from the host's C API: raise the pending error.
inline int checked(int r) {
    if (r < 0) throw nb::python_error();
    return r;
}
inline Py_ssize_t checked_size(Py_ssize_t r) {
    if (r < 0) throw nb::python_error();
    return r;
}

// a <op> b as a truth value (Py_EQ, Py_LT, ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) != 0;
}
inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// item in container.
inline bool contains(nb::handle container, nb::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// seq.index(item), or -1 when the item is not there (ValueError); any other
// failure (a comparison that raises) is raised.
Py_ssize_t find_index(nb::handle seq, nb::handle item);

// After a failed host call whose failure the caller answers itself: clears
// the pending error when it is one of `expected` (the failures the caller
// means: a missing key, a value of another type) and raises it otherwise, so
// an interrupt (KeyboardInterrupt, SystemExit), MemoryError or an error of a
// caller's own code comes through unchanged instead of being taken for a miss.
void clear_expected(std::initializer_list<PyObject *> expected);

// iter(obj) succeeds: false for an object that is not iterable (TypeError);
// any other failure of its __iter__ is raised.
bool is_iterable(nb::handle obj);

// len(obj).
inline Py_ssize_t length(nb::handle obj) { return checked_size(PyObject_Length(obj.ptr())); }

// bool(obj).
inline bool is_true(nb::handle obj) { return checked(PyObject_IsTrue(obj.ptr())) != 0; }

// key in mapping (a dict's own lookup for an exact dict).
inline bool has_key(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return checked(PyDict_Contains(mapping.ptr(), key.ptr())) != 0;
    return contains(mapping, key);
}

// mapping[key], the host's KeyError/TypeError when it fails.
inline nb::object get_item(nb::handle mapping, nb::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// mapping[key] when the key is there, an empty object (is_valid() false)
// when it is missing.  A dict subclass's own __getitem__/__missing__ is not
// asked: missing means `key not in mapping`.
nb::object find_item(nb::handle mapping, nb::handle key);

// mapping[key] = value.
inline void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                             : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    checked(r);
}

// del mapping[key] (KeyError when missing).
inline void del_item(nb::handle mapping, nb::handle key) {
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_DelItem(mapping.ptr(), key.ptr())
                                             : PyObject_DelItem(mapping.ptr(), key.ptr());
    checked(r);
}

// mapping.pop(key, None) with the missing case told apart: true when the
// key was there (and removed).
bool discard_item(nb::handle mapping, nb::handle key);

// The (key, value) pairs of a mapping, taken at once: an exact dict is read
// directly, anything else through its own `items()`.  A snapshot, so the
// caller may call back into the host while walking it.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping);

// list(mapping.values()): an exact dict's values directly, anything else
// through its own `values()`.  A snapshot, as items_of.
nb::list values_of(nb::handle mapping);

// list.append(item) (an exact list directly, anything else by its `append`).
void append(nb::handle seq, nb::handle item);

// seq[i] for a Python index (negative counts from the end).
nb::object item_at(nb::handle seq, Py_ssize_t i);

// The integer value of `obj` as the host converts it (its __index__):
// TypeError for a non-integer, OverflowError beyond the C type's range.
int64_t as_int64(nb::handle obj);
uint64_t as_uint64(nb::handle obj);
// The same, bounded to [lo, hi]: OverflowError outside, with `what` naming
// the value ("port", "index") in the message.
int64_t as_int_in(nb::handle obj, int64_t lo, int64_t hi, const char *what);
// The value of an int (bool and int enumerations included) that fits in 64
// bits; nothing for anything else.  Never raises: for a value from a peer
// that is compared with known codes.
std::optional<int64_t> int64_if_fits(nb::handle obj);
// The same for a C int / unsigned int.
int as_int(nb::handle obj);
unsigned as_uint(nb::handle obj);
// float(obj) (TypeError for a non-number).
double as_double(nb::handle obj);

// Seconds from a caller (a time-out, a delay, a period) as float(obj),
// checked as the host's own sockets and sleep check them before anything
// waits: the error of float(obj) for what it refuses, ValueError for NaN, OverflowError for an
// infinity or a value beyond the clocks' range (about 292 years, either
// sign) and, when `negative` is given, ValueError with that text for a
// value below 0 (without it a negative value is returned as it is).  What
// passes converts to a span through proto/seconds.hpp without fault.
double as_seconds(nb::handle obj, const char *negative = nullptr);
double checked_seconds(double seconds, const char *negative = nullptr);
// A socket time-out as the host's settimeout takes it: None is none (wait
// without limit), anything else as_seconds refusing a negative value with
// "Timeout value out of range".
std::optional<double> as_timeout(nb::handle obj);
// int(value) of a float: the exact integer for any finite value, ValueError
// for NaN and OverflowError for an infinity, with the host's own texts.
nb::object int_from_double(double value);

// Any `str`, surrogates included (names decoded with "surrogateescape"), as
// bytes that give the very same text back through `text_from`: UTF-8 with
// lone surrogates kept as their three-byte forms (the host's
// "surrogatepass").  TypeError for a non-str.
std::string text_bytes(nb::handle s);
nb::str text_from(const std::string &bytes);
// A `str` naming a file as the operating system takes it (the host's
// os.fsencode: names decoded with "surrogateescape" give their original
// bytes back).  TypeError for a non-str.
std::string fs_bytes(nb::handle s);
// The other way (os.fsdecode): bytes the system gave (a device name, a
// description a USB device reports) as text, undecodable bytes kept as
// surrogates; never fails on their content.
nb::str fs_text(const std::string &bytes);

// The host name of a network address given as text, checked before anything
// is sent: TypeError for anything but a str ("address must be str, not int"),
// the host's encoding error for text no name can hold, ValueError for an
// embedded NUL.  `what` names the value in the message.
std::string host_text(nb::handle address, const char *what = "address");

// Text made from a peer's bytes "as characters": each byte one character
// (Latin-1), so any byte gives a character and none fails.
nb::str latin1(const uint8_t *data, size_t size);
inline nb::str latin1(const std::string &bytes) {
    return latin1(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Walks over caller data (nested dicts, lists) that may contain themselves:
// holds the host's recursion guard for one level, so a cycle ends in
// RecursionError as it would in Python.  The walk's own depth is bounded by
// the host's recursion limit (sys.getrecursionlimit()) as well: from 3.12 on
// the host's guard counts C levels against a fixed bound of its own, many
// times deeper than a thread's stack may hold.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) { enter_walk(where); }
    ~RecursionGuard() { leave_walk(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    static void enter_walk(const char *where);
    static void leave_walk() noexcept;
};

}  // namespace velkor::host
