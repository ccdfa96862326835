/*
 * Wraps calls of the Python C API so that a failure leaves as nb::python_error with the Python
 * error set, and results come back as owned objects or C++ values. The container helpers take a
 * direct path for exact dicts, lists and tuples and go through the object's own methods for
 * anything else, subclasses included, so that overrides are respected. The number and text helpers
 * check type and range before a value reaches C++ code. All need the GIL; the only state kept is a
 * per-thread depth count for the recursion guard.
 */
#include "host/checked.hpp"

#include <climits>
#include <string>

#include "host/classes.hpp"
#include "host/thread_exit.hpp"
#include "proto/seconds.hpp"

namespace velkor::host {

// An empty object means the key is absent; a stored None comes back as None, so callers must test
// for the empty object.
nb::object find_item(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (r) return nb::borrow(r);
        // A null result stands for an absent key and for a failed hash or comparison alike; only
        // the error indicator tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // Asking first keeps a dict subclass's `__missing__` from running, so looking into a
    // defaultdict does not add the key.
    if (!contains(mapping, key)) return nb::object();
    return get_item(mapping, key);
}

// Gives the first match, or -1 when there is none: 5 in [3, 5, 5] is at 1.
Py_ssize_t find_index(nb::handle seq, nb::handle item) {
    Py_ssize_t at = PySequence_Index(seq.ptr(), item.ptr());
    if (at >= 0) return at;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return -1;
}

// Must be called with a Python error set. An error of one of the kinds, or of a subclass, is
// dropped; any other is thrown on.
void clear_expected(std::initializer_list<PyObject *> expected) {
    for (PyObject *kind : expected)
        if (PyErr_ExceptionMatches(kind)) {
            PyErr_Clear();
            return;
        }
    throw nb::python_error();
}

// Really asks for an iterator, so the object's `__iter__` runs. Only a TypeError counts as "no";
// other errors reach the caller.
bool is_iterable(nb::handle obj) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        clear_expected({PyExc_TypeError});
        return false;
    }
    Py_DECREF(it);
    return true;
}

// True when the key was there and is now removed. Testing first avoids the KeyError that deleting
// an absent key raises.
bool discard_item(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        int r = checked(PyDict_Contains(mapping.ptr(), key.ptr()));
        if (!r) return false;
        checked(PyDict_DelItem(mapping.ptr(), key.ptr()));
        return true;
    }
    if (!contains(mapping, key)) return false;
    checked(PyObject_DelItem(mapping.ptr(), key.ptr()));
    return true;
}

// A snapshot that owns its keys and values, so the caller may change the mapping while going
// through the result.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    if (PyDict_CheckExact(mapping.ptr())) {
        out.reserve(size_t(PyDict_GET_SIZE(mapping.ptr())));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
        return out;
    }
    PyObject *items = host_call([&] { return PyObject_CallMethodNoArgs(mapping.ptr(), ID("items").ptr()); });
    if (!items) throw nb::python_error();
    nb::object held = nb::steal(items);
    PyObject *it = PyObject_GetIter(items);
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    while (PyObject *pair = PyIter_Next(it)) {
        nb::object p = nb::steal(pair);
        PyObject *seq = PySequence_Fast(pair, "items() must give (key, value) pairs");
        if (!seq) throw nb::python_error();
        nb::object fast = nb::steal(seq);
        // PySequence_Fast accepts any iterable, so the length must be checked before elements 0
        // and 1 are read unchecked.
        if (PySequence_Fast_GET_SIZE(seq) != 2) {
            PyErr_SetString(PyExc_ValueError, "items() must give (key, value) pairs");
            throw nb::python_error();
        }
        out.emplace_back(nb::borrow(PySequence_Fast_GET_ITEM(seq, 0)),
                         nb::borrow(PySequence_Fast_GET_ITEM(seq, 1)));
    }
    // PyIter_Next returns null at the end and on an error too; without this test a failed
    // iteration would pass for a shorter mapping.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::list values_of(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *r = PyDict_Values(mapping.ptr());
        if (!r) throw nb::python_error();
        return nb::steal<nb::list>(r);
    }
    PyObject *values = host_call([&] { return PyObject_CallMethodNoArgs(mapping.ptr(), ID("values").ptr()); });
    if (!values) throw nb::python_error();
    nb::object held = nb::steal(values);
    PyObject *r = PySequence_List(values);
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}

void append(nb::handle seq, nb::handle item) {
    if (PyList_CheckExact(seq.ptr())) {
        checked(PyList_Append(seq.ptr(), item.ptr()));
        return;
    }
    PyObject *r = host_call([&] { return PyObject_CallMethodOneArg(seq.ptr(), ID("append").ptr(), item.ptr()); });
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// For lists and tuples a negative index counts from the end: with three items -1 becomes 2, while
// -4 becomes -1 and raises IndexError. Other sequences get the index as given.
nb::object item_at(nb::handle seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        Py_ssize_t n = PyList_CheckExact(seq.ptr()) ? PyList_GET_SIZE(seq.ptr()) : PyTuple_GET_SIZE(seq.ptr());
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "index out of range");
            throw nb::python_error();
        }
        return nb::borrow(PyList_CheckExact(seq.ptr()) ? PyList_GET_ITEM(seq.ptr(), i)
                                                         : PyTuple_GET_ITEM(seq.ptr(), i));
    }
    PyObject *key = PyLong_FromSsize_t(i);
    if (!key) throw nb::python_error();
    nb::object k = nb::steal(key);
    return get_item(seq, k);
}

namespace {

// Takes ints and objects with `__index__`; a float raises TypeError instead of being cut.
nb::object index_of(nb::handle obj) {
    PyObject *r = PyNumber_Index(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

int64_t as_int64(nb::handle obj) {
    nb::object i = index_of(obj);
    long long v = PyLong_AsLongLong(i.ptr());
    // -1 is both a valid value and the error mark, so the error indicator decides.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return int64_t(v);
}

uint64_t as_uint64(nb::handle obj) {
    nb::object i = index_of(obj);
    unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    if (v == (unsigned long long) -1 && PyErr_Occurred()) {
        // A negative number gives OverflowError too ("can't convert negative int to unsigned").
        throw nb::python_error();
    }
    return uint64_t(v);
}

// Both bounds are inclusive. A value beyond 64 bits sets `overflow` without a Python error, so it
// gets the same message as one just outside the bounds.
int64_t as_int_in(nb::handle obj, int64_t lo, int64_t hi, const char *what) {
    nb::object i = index_of(obj);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "%s out of range: %S (%lld to %lld)", what, i.ptr(), (long long) lo,
                     (long long) hi);
        throw nb::python_error();
    }
    return int64_t(v);
}

// Raises nothing: a non-int or an int beyond 64 bits gives nullopt. A bool is an int, so True
// gives 1.
std::optional<int64_t> int64_if_fits(nb::handle obj) {
    if (!PyLong_Check(obj.ptr())) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return int64_t(v);
}
int as_int(nb::handle obj) { return int(as_int_in(obj, INT_MIN, INT_MAX, "value")); }

unsigned as_uint(nb::handle obj) { return unsigned(as_int_in(obj, 0, UINT_MAX, "value")); }

double as_double(nb::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// `negative` is the message for a negative span; null lets negative values through.
double checked_seconds(double seconds, const char *negative) {
    switch (velkor::proto::span_fault(seconds)) {
    case velkor::proto::NumberFault::nan:
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        throw nb::python_error();
    case velkor::proto::NumberFault::out_of_range:
        PyErr_Format(PyExc_OverflowError, "%R seconds is out of range for a time span", nb::float_(seconds).ptr());
        throw nb::python_error();
    case velkor::proto::NumberFault::none: break;
    }
    if (negative && seconds < 0) {
        PyErr_SetString(PyExc_ValueError, negative);
        throw nb::python_error();
    }
    return seconds;
}

// PyNumber_Float converts as float() does, so a text such as "1.5" is accepted too.
double as_seconds(nb::handle obj, const char *negative) {
    PyObject *f = PyNumber_Float(obj.ptr());
    if (!f) throw nb::python_error();
    double seconds = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return checked_seconds(seconds, negative);
}

// None becomes nullopt; 0 is kept as a value, and a negative number raises ValueError.
std::optional<double> as_timeout(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return as_seconds(obj, "Timeout value out of range");
}

// Cuts toward zero, -2.7 giving -2; NaN and infinities raise.
nb::object int_from_double(double value) {
    PyObject *r = PyLong_FromDouble(value);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::string text_bytes(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (utf8) return std::string(utf8, size_t(n));
    // Strict UTF-8 refuses lone surrogates. Only that error leads to the second encoding, which
    // writes them as three bytes each; text_from reads them back.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::object held = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
}

std::string host_text(nb::handle address, const char *what) {
    if (!PyUnicode_Check(address.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(address.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(address.ptr(), &n);
    if (!utf8) throw nb::python_error();
    std::string text(utf8, size_t(n));
    // A C string would end at the null, so a different, shorter name would be used.
    if (text.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "embedded null character in %s", what);
        throw nb::python_error();
    }
    return text;
}

nb::str text_from(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Uses the file system's encoding and error handler, as fs_bytes does, so names survive the way
// there and back.
nb::str fs_text(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), Py_ssize_t(bytes.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string fs_bytes(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject *b = PyUnicode_EncodeFSDefault(s.ptr());
    if (!b) throw nb::python_error();
    nb::object held = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
}

// Each byte becomes the code point of the same number (0xE9 gives U+00E9), so no byte value can
// fail to decode.
nb::str latin1(const uint8_t *data, size_t size) {
    PyObject *s = PyUnicode_DecodeLatin1(reinterpret_cast<const char *>(data), Py_ssize_t(size), nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

namespace {
// The levels of walks over caller data the thread is inside.
thread_local int walk_depth = 0;
}  // namespace

// Each successful call needs one leave_walk on the same thread. With a limit of 1000, the 1001st
// nested level raises RecursionError.
void RecursionGuard::enter_walk(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    if (walk_depth >= Py_GetRecursionLimit()) {
        // Undoes the entry above, since a failed enter_walk must not be paired with leave_walk.
        Py_LeaveRecursiveCall();
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw nb::python_error();
    }
    ++walk_depth;
}

void RecursionGuard::leave_walk() noexcept {
    --walk_depth;
    Py_LeaveRecursiveCall();
}

}  // namespace velkor::host
