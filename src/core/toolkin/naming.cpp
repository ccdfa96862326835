// Field-name conversion and key renaming: Matlab-style field names, the
// float-to-int conversion of Matlab call arguments, and the key renaming
// of master information dictionaries.
#include "toolkin/naming.hpp"

#include <string>
#include <vector>

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/toolkin.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// The buffer is always four bytes per character; the host picks the narrowest storage for the new
// string itself.
nb::object text_of(const std::vector<Py_UCS4> &chars) {
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                           (Py_ssize_t) chars.size()));
}

// The dict takes its own references. When two keys are converted to the same name, the later value
// replaces the earlier one without an error.
void store(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// --- transliteration -------------------------------------------------------

struct Translit {
    Py_UCS4 ch;
    const char *rep;
};

// German umlauts, the sharp s and four accented small letters, in the order
// they are replaced.
constexpr Translit kTranslit[] = {
    {0xE4, "ae"}, {0xF6, "oe"}, {0xFC, "ue"}, {0xC4, "Ae"}, {0xD6, "Oe"}, {0xDC, "Ue"},
    {0xDF, "ss"}, {0xE9, "e"},  {0xE8, "e"},  {0xE1, "a"},  {0xE0, "a"},
};
constexpr int kTranslitCount = sizeof(kTranslit) / sizeof(kTranslit[0]);

// Returns null for a character that is not in the table, which the caller then copies unchanged.
const char *translit_of(Py_UCS4 c) {
    for (const Translit &t : kTranslit)
        if (t.ch == c) return t.rep;
    return nullptr;
}

nb::object convert_to_ascii(nb::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        // One pass gives what the chain of replacements gives: no
        // replacement produces a character of the table.
        if (PyUnicode_IS_ASCII(name.ptr())) return nb::borrow(name);
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        int kind = PyUnicode_KIND(name.ptr());
        const void *data = PyUnicode_DATA(name.ptr());
        std::vector<Py_UCS4> out;
        // A replacement can be one character longer than its original; the spare room covers 8 of
        // those before the buffer grows.
        out.reserve(n + 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            // "Größe" becomes "Groesse". A character outside the table, such as ñ, stays and is
            // turned into "_" only by matlab_name_of.
            if (const char *rep = translit_of(c)) {
                for (const char *p = rep; *p; ++p) out.push_back((Py_UCS4) *p);
            } else {
                out.push_back(c);
            }
        }
        return text_of(out);
    }
    // Any other value goes through its own `replace`, row by row.
    static PyObject *pairs[kTranslitCount][2] = {};
    // The first cell tells whether the table is filled; the strings are made once and kept for the
    // process.
    if (!pairs[0][0]) {
        for (int i = 0; i < kTranslitCount; ++i) {
            pairs[i][0] = PyUnicode_FromOrdinal((int) kTranslit[i].ch);
            pairs[i][1] = PyUnicode_InternFromString(kTranslit[i].rep);
        }
    }
    nb::object text = nb::borrow(name);
    for (auto &p : pairs) text = text.attr(ID("replace"))(nb::handle(p[0]), nb::handle(p[1]));
    return text;
}

// Steps 3 to 6 of the field-name conversion on the transliterated text.
nb::object matlab_name_of(nb::handle text, bool index, bool dot) {
    // A value that is not an exact str went through its own `replace`, which may return something
    // else, and the character macros below need a str.
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%s'",
                     Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::string out;
    out.reserve(n);
    // The "_" is written only when another kept character follows, so a run at the end leaves no
    // trace. " a - b_" becomes "a_b".
    bool gap = false;  // a run of "_" waits between two kept characters
    bool digits = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (dot && c == '.');
        if (!kept) {
            // Every other character, "_" included, becomes one "_"; runs merge
            // and those at either end disappear.
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += '_';
            // The inserted "_" already makes the name more than digits: "1 2" becomes "1_2" and
            // gets no prefix.
            digits = false;
            gap = false;
        }
        out += (char) c;
        if (c < '0' || c > '9') digits = false;
    }
    // A Matlab field name cannot start with a digit, so "12" becomes "index_12" or "subIdx_12".
    // Only names made of digits alone are changed, and a text without a kept character stays
    // empty.
    if (!out.empty() && digits) out.insert(0, index ? "index_" : "subIdx_");
    return nb::str(out.c_str(), out.size());
}

nb::object convert_field_name(nb::handle name, bool index, bool dot) {
    nb::object text;
    nb::handle str_type = builtin(PyUnicode_Type);
    bool pair = false;
    if (is_instance(name, builtin(PyTuple_Type))) {
        // Only a tuple of two whose first element is not a string counts as a pair: (40, 1)
        // becomes "index_40_1". The tuple (1, 2, 3) goes through its text "(1, 2, 3)" and ends as
        // "1_2_3".
        pair = length(name) == 2 && !is_instance(name[0], str_type);
    }
    if (pair) {
        // An (index, subindex) pair.
        static PyObject *fmt = PyUnicode_InternFromString("index_%s_%s");
        text = percent_format(fmt, nb::make_tuple(name[0], name[1]));
    } else if (is_instance(name, str_type)) {
        text = nb::borrow(name);
    } else {
        text = to_str(name);
    }
    return matlab_name_of(convert_to_ascii(text), index, dot);
}

// Builds a new dict at each level and leaves the input unchanged.
nb::object dict_replace_matlab(nb::handle d, bool index, bool dot) {
    RecursionGuard guard(" while converting field names");
    nb::object result = check(PyDict_New());
    for_items(d, [&](nb::handle key, nb::handle value) {
        nb::object v = nb::borrow(value);
        // Only values that are dicts themselves are converted; dicts inside a list keep their
        // keys.
        if (is_instance(v, builtin(PyDict_Type))) v = dict_replace_matlab(v, index, dot);
        store(result, convert_field_name(key, index, dot), v);
    });
    return result;
}

// --- module functions --------------------------------------------------------

bool is_float(nb::handle v) { return is_instance(v, builtin(PyFloat_Type)); }

// Converts floats at the top level and one level down, in the lists among the arguments. The
// conversion cuts towards zero, 2.7 to 2 and -2.7 to -2, and raises for NaN and infinity.
nb::object matlab_convert(nb::handle args) {
    // Stays the caller's own object until something has to change, so arguments without floats
    // cost no copy.
    nb::object result = nb::borrow(args);
    bool copied = is_instance(args, builtin(PyList_Type));  // a list is changed in place
    auto writable = [&]() {
        if (!copied) {
            result = check(PySequence_List(args.ptr()));
            copied = true;
        }
    };
    auto set_item = [](nb::handle seq, Py_ssize_t i, nb::handle v) {
        nb::object pos = check(PyLong_FromSsize_t(i));
        if (PyObject_SetItem(seq.ptr(), pos.ptr(), v.ptr()) != 0) throw nb::python_error();
    };
    // Walks the original while `result` is written. When both are the same list this still works,
    // as items are replaced and the length does not change.
    nb::object it = check(PyObject_GetIter(args.ptr()));
    Py_ssize_t i = 0;
    for (PyObject *raw; (raw = PyIter_Next(it.ptr())); ++i) {
        nb::object arg = nb::steal(raw);
        if (is_float(arg)) {
            writable();
            set_item(result, i, check(PyNumber_Long(arg.ptr())));
            continue;
        }
        if (!is_list(arg)) continue;
        // The same object as in the arguments: the copy made by writable() is shallow, so floats
        // in an inner list are replaced in the caller's list.
        nb::object items = arg;
        // An array keeps its element type and would turn a stored int back into a float, so a list
        // takes its place in the result.
        if (is_instance(arg, host_class("array", "array"))) {
            writable();
            items = check(PySequence_List(arg.ptr()));
            set_item(result, i, items);
        }
        nb::object inner = check(PyObject_GetIter(items.ptr()));
        Py_ssize_t j = 0;
        for (PyObject *item; (item = PyIter_Next(inner.ptr())); ++j) {
            nb::object value = nb::steal(item);
            if (!is_float(value)) continue;
            // The inner list is already reachable from the result; the call marks a change, so
            // that a tuple is returned.
            writable();
            set_item(items, j, check(PyNumber_Long(value.ptr())));
        }
        // PyIter_Next returns null both at the end and on an error; only this test tells them
        // apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Arguments without a change are returned as the same object. A list counts as copied from the
    // start, so it comes back as a tuple even when it held no float.
    if (!copied) return result;
    return check(PySequence_Tuple(result.ptr()));
}

nb::object is_matlab_naming_fn(nb::handle recordFieldNaming) {
    return nb::bool_(is_matlab_naming(recordFieldNaming));
}

// The position of the key in `old` selects its new name: with old ("a", "b") and new ("x", "y")
// the key "b" is at 1 and becomes "y".
nb::object dict_rename(nb::handle adict, nb::handle old, nb::handle new_) {
    nb::object result = check(PyDict_New());
    for_items(adict, [&](nb::handle key, nb::handle value) {
        nb::object renamed;
        try {
            nb::object pos = old.attr(ID("index"))(key);
            renamed = check(PyObject_GetItem(new_.ptr(), pos.ptr()));
        } catch (nb::python_error &e) {
            // `index` reports a missing key by ValueError. Other errors go to the caller, such as
            // the IndexError when `new` is shorter than `old`.
            if (!e.matches(PyExc_ValueError)) throw;
            renamed = nb::borrow(key);  // not listed: kept
        }
        store(result, renamed, value);
    });
    return result;
}

// "vendorName" -> "Vendor Name": the first character upper-cased, then a
// blank before every capital A-Z that follows a character other than a line
// feed, the matches not overlapping (the pattern "(.)([A-Z])").
nb::object capitalised_key(nb::handle key) {
    if (!PyUnicode_CheckExact(key.ptr())) {
        // Objects that are not exact strings take the host's own operations; the pattern is
        // compiled once and kept. The loop further down gives the same result for plain strings.
        static nb::object *pattern =
            new nb::object(nb::getattr(host_module("re"), "compile")("(.)([A-Z])"));
        nb::object first = key[0].attr(ID("upper"))();
        nb::object rest = check(PySequence_GetSlice(key.ptr(), 1, PY_SSIZE_T_MAX));
        nb::object spaced = pattern->attr(ID("sub"))("\\1 \\2", rest);
        return check(PyNumber_Add(first.ptr(), spaced.ptr()));
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        throw nb::python_error();
    }
    int kind = PyUnicode_KIND(key.ptr());
    const void *data = PyUnicode_DATA(key.ptr());
    // Kept as a string, since upper-casing one character may give several: "ß" becomes "SS".
    nb::object first = check(PyUnicode_Substring(key.ptr(), 0, 1)).attr(ID("upper"))();
    std::vector<Py_UCS4> rest;
    rest.reserve(n + n / 2);
    // Matching starts at the second character, so a capital there gets no blank: "aBc" becomes
    // "ABc".
    for (Py_ssize_t i = 1; i < n;) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // The 0 after the last character lies outside A-Z, so that character is copied alone.
        Py_UCS4 next = i + 1 < n ? PyUnicode_READ(kind, data, i + 1) : 0;
        rest.push_back(c);
        if (c != '\n' && next >= 'A' && next <= 'Z') {
            rest.push_back(' ');
            rest.push_back(next);
            // The capital is used up by the match and cannot start the next one: "abCDe" becomes
            // "Ab CDe", without a blank before the D.
            i += 2;
        } else {
            i += 1;
        }
    }
    return check(PyUnicode_Concat(first.ptr(), text_of(rest).ptr()));
}

nb::object dict_rename_capitals(nb::handle adict) {
    nb::object result = check(PyDict_New());
    for_items(adict, [&](nb::handle key, nb::handle value) {
        store(result, capitalised_key(key), value);
    });
    return result;
}

nb::object dict_replace(nb::handle adict, nb::handle old, nb::handle new_, nb::handle strip) {
    nb::object result = check(PyDict_New());
    for_items(adict, [&](nb::handle key, nb::handle value) {
        nb::object k = nb::borrow(key);
        // Runs before the replacement, so `old` is searched in the stripped key. For a str key,
        // `strip` is a set of characters removed from both ends, not a prefix or suffix.
        if (truthy(strip)) k = k.attr(ID("strip"))(strip);
        k = k.attr(ID("replace"))(old, new_);
        store(result, k, value);
    });
    return result;
}

nb::object convert_field_name_fn(nb::handle aName, nb::handle subIdx, nb::handle index,
                                  nb::handle dot) {
    // `subIdx` is accepted for callers that pass it; the conversion never
    // loses a letter or digit, so it never needs the subindex fallback.
    return convert_field_name(aName, truthy(index), truthy(dot));
}

nb::object dict_matlab_replace_fn(nb::handle aDict, nb::handle index, nb::handle dot) {
    return dict_replace_matlab(aDict, truthy(index), truthy(dot));
}

}  // namespace

// Ignores case: "Matlab" gives true and "ORIGINAL" false. Another text raises, and a value without
// `lower`, such as None, fails on that lookup.
bool is_matlab_naming(nb::handle recordFieldNaming) {
    static PyObject *original = PyUnicode_InternFromString("original");
    static PyObject *matlab = PyUnicode_InternFromString("matlab");
    nb::object lowered = recordFieldNaming.attr(ID("lower"))();
    auto equals = [&](PyObject *text) { return equal(lowered, text); };
    if (!equals(original) && !equals(matlab)) {
        nb::object msg = check(PyUnicode_Concat(nb::str("Invalid record field naming: ").ptr(),
                                                to_str(recordFieldNaming).ptr()));
        raise(types().LinquoException, msg);
    }
    // Only the two accepted names get this far, so "not original" means "matlab".
    return !equals(original);
}

nb::object convert_matlab_field_name(nb::handle name, bool index, bool dot) {
    return convert_field_name(name, index, dot);
}

nb::object dict_matlab_replace(nb::handle d, bool index, bool dot) {
    return dict_replace_matlab(d, index, dot);
}

// The naming functions are bound in two parts because build_toolkin places the text and M-sequence
// functions between them.
void define_naming_functions_a(nb::module_ &m) {
    module_def(m, "matlabConvert", &matlab_convert, nb::arg("args").none(),
                 "Convert Float to Int arguments for Matlab");
    module_def(m, "isMatlabNaming", &is_matlab_naming_fn, nb::arg("recordFieldNaming").none(),
                 "Check record field naming setup and return if is Matlab naming");
}

void define_naming_functions_b(nb::module_ &m) {
    module_def(m, "dictRename", &dict_rename, nb::arg("adict").none(), nb::arg("old").none(),
                 nb::arg("new").none(), "Rename matching dict keys");
    module_def(m, "dictRenameCapitals", &dict_rename_capitals, nb::arg("adict").none(),
                 "Rename \"abcdEfgHij\" to \"Abcd Efg Hij\"");
    module_def(m, "dictReplace", &dict_replace, nb::arg("adict").none(), nb::arg("old").none(),
                 nb::arg("new").none(), nb::arg("strip").none() = nb::none(),
                 "Rename dict key sub strings");
    module_def(m, "_convertToAscii", &convert_to_ascii, nb::arg("aName").none(),
                 "Convert UTF8 to ASCII, i.e. replace \xc3\xb6 with oe ...");
    module_def(m, "_dictMatlabReplace", &dict_matlab_replace_fn, nb::arg("aDict").none(),
                 nb::arg("index").none() = false, nb::arg("dot").none() = false,
                 "Dict field Matlab style replacing");
    module_def(m, "_convertMatlabFieldName", &convert_field_name_fn, nb::arg("aName").none(),
                 nb::arg("subIdx").none() = nb::none(), nb::arg("index").none() = false,
                 nb::arg("dot").none() = false, "Convert field name to Matlab style");
}

}  // namespace velkor::toolkin
