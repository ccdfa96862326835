#include "host/classes.hpp"
#include "host/errors.hpp"

#include "host/signatures.hpp"

#include <exception>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

namespace velkor::host {

namespace {

// A value the binding layer could not convert (nb::cast of a text with lone
// surrogates to std::string, of an int beyond the C type): the host's
// TypeError, as its own conversions give, instead of a RuntimeError
// naming std::bad_cast.  Sites that know better (OverflowError for a
// number out of range) convert through host/checked.hpp; this is the
// fallback for the rest.
void translate_cast_error(const std::exception_ptr &p, void *) {
    try {
        rethrow_caught(p);
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "a value of unsuitable type or range could not be converted");
    }
}

}  // namespace

void attach_nanobind(nb::handle module) {
    if (!nb::detail::internals && !nb::register_module(module)) throw nb::python_error();
    static std::once_flag translator;
    std::call_once(translator, [] { nb::register_exception_translator(&translate_cast_error); });
    install_signatures();
    install_interrupt_check();
    install_foreign_translator();
}

nb::handle host_module(const char *module) {
    // Modules stay in sys.modules for the life of the process; cache them.
    static std::unordered_map<std::string, nb::object> *cache =
        new std::unordered_map<std::string, nb::object>();
    auto it = cache->find(module);
    if (it != cache->end()) return it->second;
    nb::object mod = nb::module_::import_(module);
    nb::handle h = mod;
    cache->emplace(module, std::move(mod));
    return h;
}

nb::handle host_class(const char *module, const char *name) {
    static std::unordered_map<std::string, nb::object> *cache =
        new std::unordered_map<std::string, nb::object>();
    std::string key = std::string(module) + ":" + name;
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    nb::object obj = nb::getattr(host_module(module), name);
    nb::handle h = obj;
    cache->emplace(std::move(key), std::move(obj));
    return h;
}

nb::object get_attr_opt(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(r);
}

namespace {

nb::object scope_module_name(nb::handle scope) {
    if (PyModule_Check(scope.ptr())) return nb::getattr(scope, "__name__");
    return nb::getattr(scope, "__module__");
}

nb::object scope_qualname(nb::handle scope, const char *name) {
    if (PyModule_Check(scope.ptr())) return nb::str(name);
    return nb::str("{}.{}").format(nb::getattr(scope, "__qualname__"), name);
}

// nanobind keeps a borrowed pointer to a function's scope, so the stand-ins
// live as long as the process, like the classes they describe.
nb::object make_proxy(nb::handle cls) {
    static std::vector<nb::object> *keep = new std::vector<nb::object>();
    nb::object ns = host_class("types", "SimpleNamespace")();
    set_attr(ns, ID("__module__"), nb::getattr(cls, "__module__"));
    set_attr(ns, ID("__qualname__"), nb::getattr(cls, "__qualname__"));
    keep->push_back(ns);
    return ns;
}

}  // namespace

ClassBuilder::ClassBuilder(nb::handle scope, const char *name,
                           std::initializer_list<nb::handle> bases, const char *doc,
                           std::vector<std::pair<std::string, nb::object>> members) {
    nb::list base_list;
    for (nb::handle b : bases) base_list.append(b);
    nb::tuple base_tuple = nb::tuple(base_list);

    nb::object module_name = scope_module_name(scope);
    nb::object qualname = scope_qualname(scope, name);
    nb::object doc_obj = doc ? nb::object(nb::str(doc)) : nb::none();

    // types.new_class runs the metaclass's __prepare__ and __init_subclass__
    // exactly as a class statement would.
    nb::object body = nb::cpp_function([module_name, qualname, doc_obj, members](nb::handle ns) {
        ns[ID("__module__")] = module_name;
        ns[ID("__qualname__")] = qualname;
        ns[ID("__doc__")] = doc_obj;
        for (const auto &kv : members) ns[nb::str(kv.first.c_str())] = kv.second;
    });
    cls_ = host_class("types", "new_class")(name, base_tuple, nb::none(), body);
    set_attr(scope, nb::str(name), cls_);
    proxy_ = make_proxy(cls_);
}

ClassBuilder::ClassBuilder(nb::handle cls) : cls_(nb::borrow(cls)), proxy_(make_proxy(cls)) {}

void ClassBuilder::forget(const char *name) {
    if (PyObject_DelAttrString(proxy_.ptr(), name) != 0) PyErr_Clear();
}

void ClassBuilder::install(const char *name, nb::handle value) {
    forget(name);
    set_attr(cls_, nb::str(name), value);
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    set_attr(cls_, nb::str(name), value);
    return *this;
}

nb::object ClassBuilder::wrap(const char *builtin, nb::handle fn) {
    return host_class("builtins", builtin)(fn);
}

nb::object ClassBuilder::make_property(nb::handle g, nb::handle s, const char *doc) {
    return host_class("builtins", "property")(g, s, nb::none(),
                                              doc ? nb::object(nb::str(doc)) : nb::none());
}

nb::object make_enum(nb::handle scope, const char *name, nb::handle base,
                     const std::vector<std::pair<std::string, nb::object>> &members,
                     const char *doc) {
    ClassBuilder b(scope, name, {base}, doc, members);
    return b.type();
}

}  // namespace velkor::host
