// Value rendering and type tests: hex texts, list-kind tests, dictionary
// depth, the text of the exception being handled, and a version check.
#include "toolkin/rendering.hpp"

#include <cstring>

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "proto/hex.hpp"
#include "toolkin/toolkin.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// --- hex rendering -------------------------------------------------------------

// A byte buffer whose iteration yields its bytes as integers 0 to 255:
// byte strings, byte arrays, and one-dimensional memory views and typed
// arrays of unsigned bytes.  Anything else goes element by element.
class ByteBuffer {
public:
    // Takes the buffer only from exact byte strings, byte arrays and typed arrays, and from memory
    // views; a subclass could define its own iteration, which a raw read of the memory would
    // bypass. When it returns early, ok() stays false and the caller goes through hex_pieces
    // instead.
    explicit ByteBuffer(nb::handle arr) {
        PyObject *o = arr.ptr();
        bool candidate = PyBytes_CheckExact(o) || PyByteArray_CheckExact(o) ||
                         PyMemoryView_Check(o) ||
                         Py_TYPE(o) == (PyTypeObject *) host_class("array", "array").ptr();
        if (!candidate) return;
        // The flags ask for shape, strides and format without demanding a writable buffer, so
        // read-only byte strings qualify and hex() can rely on shape[0] and strides[0].
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();  // a released view: iteration reports it
            return;
        }
        // Kept apart from ok_: a buffer that was obtained but has the wrong layout must still be
        // released by the destructor.
        held_ = true;
        // One-byte items are not enough: a typed array of signed bytes has format "b" and may
        // yield negative numbers, so it is left to the element path. A missing format means
        // unsigned bytes by the buffer protocol.
        ok_ = view_.ndim == 1 && !view_.suboffsets && view_.itemsize == 1 &&
              (!view_.format || std::strcmp(view_.format, "B") == 0);
    }
    ~ByteBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A copy would release the same view twice.
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    bool ok() const { return ok_; }
    // Call only when ok() is true; otherwise the view may never have been filled. The stride is
    // passed along because a sliced view such as memoryview(b)[::2] does not have its bytes side
    // by side.
    std::string hex(std::string_view delim, std::string_view prefix = {}) const {
        return proto::hex_upper(static_cast<const std::uint8_t *>(view_.buf),
                                (std::size_t) view_.shape[0], view_.strides[0], delim, prefix);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
};

// format(x, "02X") of every element, in order.
nb::object hex_pieces(nb::handle arr) {
    static PyObject *two_digits = PyUnicode_InternFromString("02X");
    // Texts of the 256 byte values, each made at its first use. The table keeps its own reference
    // for the life of the process, so callers are handed an additional one.
    static PyObject *bytes[256] = {};
    nb::object pieces = check(PyList_New(0));
    nb::object it = check(PyObject_GetIter(arr.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object piece;
        int overflow = 0;
        // Only exact integers take the table; -1 sends everything else to the host's formatting,
        // including booleans and integer subclasses, which may format themselves. So 10 gives "0A"
        // from the table, while 256 gives "100" and -1 gives "-1" from the host.
        long v = PyLong_CheckExact(raw) ? PyLong_AsLongAndOverflow(raw, &overflow) : -1;
        if (!overflow && v >= 0 && v <= 255) {
            PyObject *&text = bytes[v];
            if (!text) {
                std::uint8_t byte = (std::uint8_t) v;
                text = PyUnicode_InternFromString(proto::hex_upper(&byte, 1).c_str());
            }
            piece = nb::borrow(text);
        } else {
            piece = check(PyObject_Format(raw, two_digits));
        }
        if (PyList_Append(pieces.ptr(), piece.ptr()) != 0) throw nb::python_error();
    }
    // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
    if (PyErr_Occurred()) throw nb::python_error();
    return pieces;
}

bool ascii_text(nb::handle h) {
    return PyUnicode_CheckExact(h.ptr()) && PyUnicode_IS_ASCII(h.ptr());
}

// Requires ascii_text(h): only then is the storage one byte per character. The view borrows that
// storage and must not outlive h.
std::string_view ascii_view(nb::handle h) {
    return {(const char *) PyUnicode_DATA(h.ptr()), (size_t) PyUnicode_GET_LENGTH(h.ptr())};
}

nb::object ascii_result(const std::string &s) { return nb::str(s.c_str(), s.size()); }

// With an ASCII prefix and a plain byte buffer the whole text is built in one go. Otherwise the
// digits are made first and added to `pre` by the host's `+`, so an unsuitable prefix raises the
// host's own error.
nb::object to_hex(nb::handle arr, nb::handle pre) {
    if (ascii_text(pre)) {
        ByteBuffer buf(arr);
        if (buf.ok()) return ascii_result(buf.hex({}, ascii_view(pre)));
    }
    nb::object digits = to_hex_delim(arr, "");
    return check(PyNumber_Add(pre.ptr(), digits.ptr()));
}

// A single-signature name to bind, since to_hex_delim is overloaded.
nb::object to_hex_delim_fn(nb::handle arr, nb::handle delim) { return to_hex_delim(arr, delim); }

// --- values and their kinds ----------------------------------------------------------

nb::object check_module_version(nb::handle mod, nb::handle minVersion) {
    // Both versions are parsed before comparing, because as plain text "1.10" would sort below
    // "1.9". An equal or newer version returns None; an older one prints the message and raises it
    // as a RuntimeError.
    nb::object parse = nb::getattr(host_module("packaging.version"), "parse");
    nb::object found = parse(get_attr(mod, ID("__version__")));
    nb::object needed = parse(minVersion);
    if (!velkor::host::compare(found, needed, Py_LT)) return nb::none();
    nb::object msg = percent_format(
        nb::str("Minimum required %s version is %s. Found: %s"),
        nb::make_tuple(get_attr(mod, ID("__name__")), minVersion, get_attr(mod, ID("__version__"))));
    host_class("builtins", "print")(msg);
    raise(PyExc_RuntimeError, msg);
}

// Hands back whatever the objects' `==` returns, which need not be a boolean: numeric arrays give
// an array of element results.
nb::object equals(nb::handle obj1, nb::handle obj2) {
    return check(PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_EQ));
}

// Asks for `!=` itself instead of negating `==`, as a class may define the two independently.
nb::object notequals(nb::handle obj1, nb::handle obj2) {
    return check(PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_NE));
}

// Anything but a dictionary counts 0, an empty dictionary 1, and any other one more than its
// deepest value. For {"a": {"b": 1}, "c": 2} the inner dictionary gives 1 + 0 = 1, "c" gives 0,
// and the whole gives 1 + 1 = 2.
long depth_of(nb::handle d) {
    if (!is_instance(d, builtin(PyDict_Type))) return 0;
    if (!truthy(d)) return 1;
    // A dictionary nested very deeply, or containing itself, would otherwise exhaust the C stack.
    RecursionGuard guard(" in dict_depth");
    // For an exact dictionary this is a list copied up front, so the walk does not depend on the
    // dictionary staying unchanged. A subclass is asked through its own `values`.
    nb::object values = PyDict_CheckExact(d.ptr()) ? check(PyDict_Values(d.ptr()))
                                                    : nb::object(d.attr(ID("values"))());
    nb::object it = check(PyObject_GetIter(values.ptr()));
    long deepest = -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        long depth = depth_of(value);
        if (depth > deepest) deepest = depth;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Reached only by a dictionary subclass that is truthy yet yields no values, since every real
    // value has a depth of at least 0.
    if (deepest < 0) {
        PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
        throw nb::python_error();
    }
    return 1 + deepest;
}

nb::object dict_depth(nb::handle d) { return check(PyLong_FromLong(depth_of(d))); }

// `e` is not read: the text comes from the exception being handled on the calling thread.
nb::object format_exception_fn(nb::handle e) { return format_exception(1); }

nb::object is_list_fn(nb::handle obj) { return is_list_value(obj); }

// A list-like value whose every element is an instance of `kinds`.
nb::object all_items_are(nb::handle obj, nb::handle kinds) {
    // An unknown kind counts as False here, not None. An empty list-like value passes, as no
    // element contradicts.
    if (!is_list(obj)) return nb::borrow(Py_False);
    nb::object it = check(PyObject_GetIter(obj.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!is_instance(item, kinds)) return nb::borrow(Py_False);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(Py_True);
}

nb::object is_int_list(nb::handle obj) {
    // Booleans pass too, being integers by inheritance: [1, 2.5, True] is accepted.
    static PyObject *numbers =
        nb::make_tuple(builtin(PyLong_Type), builtin(PyFloat_Type)).release().ptr();
    return all_items_are(obj, numbers);
}

nb::object is_str_list(nb::handle obj) { return all_items_are(obj, builtin(PyUnicode_Type)); }

// Has three outcomes like is_list_value: a value other than None can still give None when the kind
// is unknown.
nb::object is_list_none(nb::handle obj) {
    if (obj.is_none()) return nb::borrow(Py_True);
    return is_list_value(obj);
}

}  // namespace

// Whether the numeric-array package is in the host's module table (an
// entry there, even a blocking None, decides its import).
bool numpy_imported() {
    return velkor::host::has_key(nb::getattr(host_module("sys"), "modules"), ID("numpy"));
}

// Whether the package can be found on the path (looked up once).
bool numpy_installed() {
    // -1 means not looked up yet. If find_spec raises, it stays -1 and the next call tries again;
    // once an answer is stored, a later install goes unnoticed.
    static int found = -1;
    if (found < 0) {
        nb::object spec = nb::getattr(host_module("importlib.util"), "find_spec")(ID("numpy"));
        found = spec.is_none() ? 0 : 1;
    }
    return found;
}

ListTest list_test(nb::handle obj) {
    // The fixed kinds, tested as the host's isinstance does.
    static PyObject *kinds =
        nb::make_tuple(builtin(PyList_Type), builtin(PyTuple_Type), builtin(PySet_Type),
                       builtin(PyRange_Type), host_class("array", "array"),
                       builtin(PyMemoryView_Type))
            .release()
            .ptr();
    // Subclasses of the fixed kinds match as well, and a match here never touches the
    // numeric-array package.
    if (is_instance(obj, kinds)) return ListTest::yes;
    // The module's `np` is read at call time, as the module global it is.
    // Until something has imported the package no array of it can exist, so
    // the package is not loaded for the answer: no list when it is installed.
    nb::object globals = nb::getattr(types().module, "__dict__");
    if (!velkor::host::has_key(globals, ID("np")) && !numpy_imported())
        return numpy_installed() ? ListTest::no : ListTest::unknown;
    nb::object np = get_attr(types().module, ID("np"));
    if (np.is_none()) return ListTest::unknown;
    return is_instance(obj, get_attr(np, ID("ndarray"))) ? ListTest::yes : ListTest::no;
}

nb::object is_list_value(nb::handle obj) {
    switch (list_test(obj)) {
        case ListTest::yes: return nb::borrow(Py_True);
        case ListTest::no: return nb::borrow(Py_False);
        default: return nb::none();
    }
}

nb::object to_hex_delim(nb::handle arr, nb::handle delim) {
    if (PyUnicode_CheckExact(delim.ptr())) {
        if (PyUnicode_IS_ASCII(delim.ptr())) {
            ByteBuffer buf(arr);
            // Both conditions are needed for the direct path: an ASCII delimiter and a plain byte
            // buffer. For the bytes 10 and 255 with "." it gives "0A.FF", the same as joining the
            // pieces.
            if (buf.ok()) return ascii_result(buf.hex(ascii_view(delim)));
        }
        return check(PyUnicode_Join(delim.ptr(), hex_pieces(arr).ptr()));
    }
    // Any other delimiter joins through its own `join`, looked up first.
    nb::object join = delim.attr(ID("join"));
    return join(hex_pieces(arr));
}

nb::object to_hex_delim(nb::handle arr, const char *delim) {
    return to_hex_delim(arr, nb::str(delim));
}

nb::object undef_if_none(nb::handle obj) {
    if (!obj.is_none()) return nb::borrow(obj);
    static PyObject *undefined = PyUnicode_InternFromString("undefined");
    return nb::borrow(undefined);
}

nb::object format_exception(int drop_frames) {
    nb::handle tb = host_module("traceback");
    nb::object stack = tb.attr(ID("format_stack"))();
    Py_ssize_t n = velkor::host::length(stack);
    // The innermost frame comes last in the stack, so cutting the end removes the nearest callers.
    // With 5 entries and drop_frames 1, 4 remain; a stack no longer than drop_frames becomes empty
    // instead of giving a negative index, which would count from the end.
    nb::object entries = check(PySequence_List(
        check(PySequence_GetSlice(stack.ptr(), 0, n > drop_frames ? n - drop_frames : 0)).ptr()));
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Reads the exception being handled, not one pending in the error indicator. The three
    // references are new and owned here; each may be null, as when nothing is being handled, and
    // then None stands in for it.
    PyErr_GetExcInfo(&type, &value, &trace);
    nb::object t = type ? nb::steal(type) : nb::none();
    nb::object v = value ? nb::steal(value) : nb::none();
    nb::object r = trace ? nb::steal(trace) : nb::none();
    entries.attr(ID("extend"))(tb.attr(ID("format_tb"))(r));
    entries.attr(ID("extend"))(tb.attr(ID("format_exception_only"))(t, v));
    nb::object body = check(PyUnicode_Join(nb::str("").ptr(), entries.ptr()));
    nb::object text = check(
        PyUnicode_Concat(nb::str("Traceback (most recent call last):\n").ptr(), body.ptr()));
    // Cuts the newline that ends the last entry. The header guarantees the text is not empty, so
    // the length never drops below zero.
    return check(PyUnicode_Substring(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - 1));
}

// Each argument is marked .none() so that None reaches the function, which gives it its own
// meaning or the host's error, instead of being rejected by the binding.
void define_rendering_functions_a(nb::module_ &m) {
    module_def(m, "checkModuleVersion", &check_module_version, nb::arg("mod").none(),
                 nb::arg("minVersion").none(), "Check module version");
    module_def(m, "equals", &equals, nb::arg("obj1").none(), nb::arg("obj2").none(), "Equals.");
    module_def(m, "notequals", &notequals, nb::arg("obj1").none(), nb::arg("obj2").none(), "Not equals.");
    module_def(m, "toHex", &to_hex, nb::arg("arr").none(), nb::arg("pre").none() = "0x",
                 "Convert byte array to hex string '0x...'");
    module_def(m, "toHexDelim", &to_hex_delim_fn, nb::arg("arr").none(), nb::arg("delim").none() = "",
                 "Format bytes into hex format AB.CD.EF");
    module_def(m, "undefIfNone", &undef_if_none, nb::arg("obj").none(),
                 "Returns x if not None, else 'undefined'");
    module_def(m, "dict_depth", &dict_depth, nb::arg("d").none(), "Get depth of dictionary");
}

void define_rendering_functions_b(nb::module_ &m) {
    module_def(m, "format_exception", &format_exception_fn, nb::arg("e").none(),
                 "Return formated traceback");
    module_def(m, "is_list", &is_list_fn, nb::arg("obj").none(), "Is list?");
    module_def(m, "is_int_list", &is_int_list, nb::arg("obj").none(), "Is list of integers or floats?");
    module_def(m, "is_str_list", &is_str_list, nb::arg("obj").none(), "Is list of str?");
    module_def(m, "is_list_none", &is_list_none, nb::arg("obj").none(), "Is list or None?");
}

}  // namespace velkor::toolkin
