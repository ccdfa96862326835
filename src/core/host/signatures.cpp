#include "host/signatures.hpp"

#include "host/call_docs.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/return_types.hpp"
#include "host/thread_exit.hpp"
#include "proto/number_text.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::host {

using namespace nb::literals;

namespace {

enum class Ask { other, signature, doc };

Ask asked(PyObject *name) {
    if (!PyUnicode_Check(name)) return Ask::other;
    if (PyUnicode_CompareWithASCIIString(name, "__signature__") == 0) return Ask::signature;
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) return Ask::doc;
    return Ask::other;
}

// A function of this package: its module is velkor or inside it.
bool ours(nb::handle fn) {
    nb::object module = get_attr_opt(fn, ID("__module__"));
    if (!module.is_valid() || !PyUnicode_Check(module.ptr())) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(module.ptr(), &size);
    if (!text) throw nb::python_error();
    std::string_view name(text, static_cast<size_t>(size));
    return name == "velkor" || name.substr(0, 7) == "velkor.";
}

// The one overload of a function as nanobind records it: (text, doc,
// defaults); empty for overloaded functions, which the system does not make.
nb::tuple declaration(nb::handle fn) {
    nb::object overloads = get_attr(fn, ID("__nb_signature__"));
    if (PyTuple_GET_SIZE(overloads.ptr()) != 1) return nb::tuple();
    return nb::borrow<nb::tuple>(PyTuple_GET_ITEM(overloads.ptr(), 0));
}

// The parameter list of nanobind's text "def name(a: T, b: T = \0, *, c: T = \1, **kw) -> R",
// split at the commas outside brackets.
std::vector<std::string> parameter_texts(const std::string &text) {
    std::vector<std::string> parts;
    size_t open = text.find('(');
    if (open == std::string::npos) return parts;
    int depth = 0;
    std::string current;
    for (size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        if (!(current.empty() && c == ' ')) current += c;
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::string leading_name(const std::string &part, size_t from) {
    size_t end = from;
    auto word = [](char c) {  // ASCII only, whatever the locale's character classes
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    while (end < part.size() && word(part[end])) ++end;
    return part.substr(from, end - from);
}

// How a default shows in a signature's text: its repr when that is an
// expression; an enumeration member by class and name; any other object
// (whose repr is "<... object at ...>") by its class.
nb::object render_default(nb::handle value) {
    if (is_instance(value, host_class("enum", "Enum")))
        return nb::str("{}.{}").format(get_attr(value.type(), ID("__name__")), get_attr(value, ID("name")));
    nb::str text = nb::repr(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '<')
        return nb::str("{}(...)").format(get_attr(value.type(), ID("__name__")));
    return text;
}

// str() of a parameter: inspect.Parameter's form (these carry no
// annotations) with the default rendered as above.
nb::object parameter_str(nb::handle self) {
    nb::handle Parameter = host_class("inspect", "Parameter");
    nb::object text = get_attr(self, ID("name"));
    nb::object value = get_attr(self, ID("default"));
    if (!value.is(get_attr(Parameter, ID("empty")))) text = text + nb::str("=") + render_default(value);
    nb::object kind = get_attr(self, ID("kind"));
    if (kind.is(get_attr(Parameter, ID("VAR_POSITIONAL")))) return nb::str("*") + text;
    if (kind.is(get_attr(Parameter, ID("VAR_KEYWORD")))) return nb::str("**") + text;
    return text;
}

// inspect.Parameter with that rendering; made on first use.
nb::handle parameter_class() {
    static PyObject *cls = nullptr;
    if (!cls) {
        nb::object str = nb::cpp_function(&parameter_str, nb::name("__str__"), nb::is_method());
        nb::object body = nb::cpp_function([str](nb::handle ns) {
            ns[ID("__module__")] = nb::str("velkor.base");
            ns[ID("__slots__")] = nb::tuple();
            ns[ID("__str__")] = str;
        });
        cls = host_class("types", "new_class")("Parameter", nb::make_tuple(host_class("inspect", "Parameter")),
                                               nb::none(), body)
                  .release()
                  .ptr();
    }
    return cls;
}

// inspect.Signature of a declaration; `bound` leaves out the first parameter
// (self of a bound method).
nb::object signature_of(nb::handle fn, bool bound) {
    nb::tuple decl = declaration(fn);
    if (decl.size() == 0) return nb::object();
    std::string text = nb::cast<std::string>(decl[0]);
    nb::object defaults = decl[2];

    nb::handle inspect = host_module("inspect");
    nb::handle Parameter = parameter_class();
    nb::object positional = get_attr(Parameter, ID("POSITIONAL_OR_KEYWORD"));
    nb::object positional_only = get_attr(Parameter, ID("POSITIONAL_ONLY"));
    nb::object keyword_only = get_attr(Parameter, ID("KEYWORD_ONLY"));
    nb::object var_positional = get_attr(Parameter, ID("VAR_POSITIONAL"));
    nb::object var_keyword = get_attr(Parameter, ID("VAR_KEYWORD"));

    struct Entry {
        std::string name;
        nb::object kind, value;
    };
    std::vector<Entry> entries;
    bool keywords_only = false;
    for (const std::string &part : parameter_texts(text)) {
        if (part == "/") {
            for (Entry &e : entries) e.kind = positional_only;
            continue;
        }
        if (part == "*") {
            keywords_only = true;
            continue;
        }
        if (part.rfind("**", 0) == 0) {
            entries.push_back({leading_name(part, 2), var_keyword, nb::object()});
            continue;
        }
        if (part[0] == '*') {
            entries.push_back({leading_name(part, 1), var_positional, nb::object()});
            keywords_only = true;
            continue;
        }
        Entry e{leading_name(part, 0), keywords_only ? keyword_only : positional, nb::object()};
        size_t mark = part.find(" = \\");
        if (mark != std::string::npos) {
            size_t digits = mark + 4;
            if (digits < part.size() && part[digits] == '=') ++digits;  // given as text
            std::string_view index = std::string_view(part).substr(std::min(digits, part.size()));
            index = index.substr(0, index.find_first_not_of("0123456789"));
            if (auto i = velkor::proto::parse_decimal(index)) e.value = defaults[std::size_t(*i)];
        }
        entries.push_back(std::move(e));
    }

    nb::list params;
    for (size_t i = bound ? 1 : 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        nb::kwargs kw;
        if (e.value.is_valid()) kw["default"] = e.value;
        params.append(Parameter(e.name, e.kind, **kw));
    }
    nb::object returns = return_annotation(fn);
    if (returns.is_valid()) return get_attr(inspect, ID("Signature"))(params, "return_annotation"_a = returns);
    return get_attr(inspect, ID("Signature"))(params);
}

nb::object doc_of(nb::handle fn) {
    nb::tuple decl = declaration(fn);
    if (decl.size() == 0) return nb::object();
    return call_doc(fn, decl[1]);
}

// The answer for a function of this package, or nanobind's own (`next`) for
// any other function and for a declaration this cannot read.
// One of nanobind's function types, with what it answered before.
struct Kind {
    bool bound;                   // a bound method: the function is its __func__
    getattrofunc getattro;        // nanobind's attribute lookup
    PyObject *doc = nullptr;      // nanobind's __doc__ descriptor
};
Kind kinds[3] = {{false, nullptr}, {false, nullptr}, {true, nullptr}};

// The answer for a function of this package; empty for any other function
// and for a declaration this cannot read, which nanobind answers.
nb::object answer(const Kind &kind, PyObject *self, Ask what) {
    nb::object fn = kind.bound ? get_attr(self, ID("__func__")) : nb::borrow(self);
    if (!ours(fn)) return nb::object();
    return what == Ask::signature ? signature_of(fn, kind.bound) : doc_of(fn);
}

template <int K>
PyObject *getattro_hook(PyObject *self, PyObject *name) {
    const Kind &kind = kinds[K];
    Ask what = asked(name);
    if (what != Ask::other) {
        try {
            nb::object r = answer(kind, self, what);
            if (r.is_valid()) return r.release().ptr();
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
    return kind.getattro(self, name);
}

// __doc__ as the type's own descriptor: pydoc reads it past the attribute
// lookup (object.__getattribute__).
template <int K>
PyObject *doc_getter(PyObject *self, void *) {
    const Kind &kind = kinds[K];
    try {
        nb::object r = answer(kind, self, Ask::doc);
        if (r.is_valid()) return r.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    return host_call([&] {
        return PyObject_CallMethod(kind.doc, "__get__", "OO", self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
    });
}

template <int K>
void hook(PyTypeObject *type) {
    static PyGetSetDef doc_def[] = {{"__doc__", &doc_getter<K>, nullptr, nullptr, nullptr},
                                    {nullptr, nullptr, nullptr, nullptr, nullptr}};
    Kind &kind = kinds[K];
    PyObject *dict = type->tp_dict;
    kind.doc = PyDict_GetItemString(dict, "__doc__");
    if (!kind.doc) throw std::runtime_error("nanobind function type without __doc__");
    Py_INCREF(kind.doc);
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, doc_def));
    if (!descr.is_valid() || PyDict_SetItemString(dict, "__doc__", descr.ptr()) != 0) throw nb::python_error();
    kind.getattro = type->tp_getattro;
    type->tp_getattro = &getattro_hook<K>;
    PyType_Modified(type);
}

// A plain function (module function, static method) and a bound method do
// not bind again: their __get__ gives the object itself, as before.  Having one makes it a
// routine to inspect and pydoc, so help() documents it with its signature
// instead of as a data value.
PyObject *unbound_get(PyObject *self, PyObject *, PyObject *) {
    Py_INCREF(self);
    return self;
}

PyObject *unbound_get_method(PyObject *self, PyObject *args) {
    PyObject *instance = nullptr, *owner = nullptr;
    if (!PyArg_UnpackTuple(args, "__get__", 1, 2, &instance, &owner)) return nullptr;
    Py_INCREF(self);
    return self;
}

void make_routine(PyTypeObject *type) {
    static PyMethodDef get_def = {"__get__", &unbound_get_method, METH_VARARGS,
                                  "Return the function itself: it does not bind."};
    nb::object descr = nb::steal(PyDescr_NewMethod(type, &get_def));
    if (!descr.is_valid() || PyDict_SetItemString(type->tp_dict, "__get__", descr.ptr()) != 0)
        throw nb::python_error();
    type->tp_descr_get = &unbound_get;
    PyType_Modified(type);
}

}  // namespace

void install_signatures() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // nanobind's three function types, taken from functions of each kind.
    nb::object fn = nb::cpp_function([]() {}, nb::name("probe"));
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::name("probe"), nb::is_method());
    PyTypeObject *method_type = Py_TYPE(method.ptr());
    nb::object bound = nb::steal(method_type->tp_descr_get(method.ptr(), fn.ptr(), nullptr));
    if (!bound.is_valid()) throw nb::python_error();
    hook<0>(Py_TYPE(fn.ptr()));
    make_routine(Py_TYPE(fn.ptr()));
    make_routine(Py_TYPE(bound.ptr()));
    hook<1>(method_type);
    hook<2>(Py_TYPE(bound.ptr()));
}

}  // namespace velkor::host
