// Declared operations: host functions with the exact parameters of an
// operation, made from a table at load time.
#include "framework/driver/declarations.hpp"

#include <stdexcept>
#include <utility>

#include "host/errors.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework {

using namespace velkor::host;

// Turns tables of Op entries into host functions that do no work of their own: they raise, or hand
// out a coroutine that raises once it is stepped. An entry goes from declare, declare_refusing or
// declare_wait_event_operations through declare_sized, which finds the handler with the right
// number of parameters, to declare_one, which registers it by kind. The body passed along decides
// the outcome. Coroutine operations share one class, built on first use and kept in coroutine_cls.
void raise_abstract() { raise(velkor::toolkin::types().NotImplementedAbstract); }

namespace {

// The coroutine object of a declared coroutine operation.  It follows the
// host's coroutine protocol (__await__, send, throw, close), so it can be
// awaited, handed to an event loop or run with asyncio.run.  The class is
// made while the module loads, by the first declared coroutine operation (no
// function-local static: its guard would be waited for with the GIL held).
nb::handle coroutine_cls;

nb::handle coroutine_class() {
    if (!coroutine_cls) coroutine_cls = [] {
        ClassBuilder c(types().module, "_AbstractCoroutine", {},
                       "Coroutine of an operation that is not implemented.");
        // Shared by __next__ and send. _done is set before the raise, so the first step gives
        // NotImplementedAbstract and a second one RuntimeError.
        auto step = [](nb::handle self) {
            if (truthy(get_attr(self, ID("_done"))))
                raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            set_attr(self, ID("_done"), Py_True);
            raise_abstract();
        };
        c.def("__await__", [](nb::handle self) { return nb::borrow(self); });
        c.def("__next__", step);
        c.def("send", [step](nb::handle self, nb::handle) { step(self); }, nb::arg("value"));
        // Ends the coroutine with the caller's error in place of NotImplementedAbstract. The error
        // is built first, so a failure there leaves _done unchanged.
        c.def("throw", [](nb::handle self, nb::handle typ, nb::handle val, nb::handle tb) {
            nb::object err = thrown_error(typ, val, tb);
            set_attr(self, ID("_done"), Py_True);
            raise_object(err);
        }, nb::arg("typ"), nb::arg("val") = nb::none(), nb::arg("tb") = nb::none());
        c.def("close", [](nb::handle self) { set_attr(self, ID("_done"), Py_True); });
        // Reached through the operations only, not as a name of the module.
        if (PyObject_DelAttrString(types().module.ptr(), "_AbstractCoroutine") != 0)
            throw nb::python_error();
        return c.type().release();
    }();
    return coroutine_cls;
}

nb::object run(Kind kind) {
    if (kind == Kind::Coroutine || kind == Kind::StaticCoroutine) return abstract_coroutine();
    raise_abstract();
}

// An empty value is passed on empty, which marks the parameter as required; nb::none() is a real
// object and therefore a default.
nb::arg_v to_arg(const Param &p) { return nb::arg_v(nb::arg(p.name), nb::object(p.value)); }

template <size_t>
using Arg = nb::handle;

// `body` (Kind) -> nb::object gives the operation's work.
template <typename Body, size_t... I>
void declare_one(ClassBuilder &c, const Op &op, Body body, std::index_sequence<I...>) {
    // Copied out of op because the handlers keep it by value: they stay with the class, while the
    // table may be a temporary.
    Kind kind = op.kind;
    auto install = [&](const auto &...extra) {
        switch (kind) {
            case Kind::Method:
            case Kind::Coroutine:
                c.def(op.name, [kind, body](nb::handle, Arg<I>...) { return body(kind); }, extra...);
                break;
            case Kind::Static:
            case Kind::StaticCoroutine:
                c.def_static(op.name, [kind, body](Arg<I>...) { return body(kind); }, extra...);
                break;
            case Kind::Class:
                c.def_class(op.name, [kind, body](nb::handle, Arg<I>...) { return body(kind); }, extra...);
                break;
        }
    };
    if (op.doc)
        install(to_arg(op.params[I])..., op.doc);
    else
        install(to_arg(op.params[I])...);
}

// The longest parameter list of a declared operation.
constexpr size_t kMaxParams = 13;

// The length of the list is known only at run time, but a handler's signature is fixed at compile
// time, so N is tried from 0 upwards. An entry with five parameters passes N = 0 to 4 and is
// declared at N = 5; one with 14 reaches the throw.
template <size_t N = 0, typename Body>
void declare_sized(ClassBuilder &c, const Op &op, Body body) {
    // Must be constexpr: it also ends the template recursion, which would otherwise instantiate N
    // + 1 without limit.
    if constexpr (N > kMaxParams) {
        throw std::logic_error(std::string("too many parameters for ") + op.name);
    } else {
        if (op.params.size() == N)
            declare_one(c, op, body, std::make_index_sequence<N>());
        else
            declare_sized<N + 1>(c, op, body);
    }
}

std::vector<Op> wait_event_operations() {
    nb::object none = nb::none();
    const std::vector<Param> ports = {"ports"};
    return {
        {"registerWaitEvent",
         {"port", {"eventcode", none}, {"drvmode", none}, {"drvsource", none}, {"iodd", none},
          {"command", none}, {"args", none}, {"kwargs", none}}},
        {"getWaitEvent", ports},
        {"popWaitEvent", ports},
        {"getWaitEventRet", ports},
        {"execWaitEventCommand", ports},
    };
}

}  // namespace

// The literal's type picks the Param constructor: 0 matches int exactly, so the default is the
// number 0 and neither False nor a null string.
std::vector<Param> base_driver_init_params() {
    return {{"driverPaths", nb::none()}, {"options", nb::none()}, {"portNumbering", 0}};
}

std::vector<Param> master_connect_params() {
    return {{"options", nb::none()}, {"check", false}, {"activatePorts", true}};
}

std::vector<Param> master_disconnect_params() {
    return {{"options", nb::none()}, {"force", false}, {"removeDriverOrigin", false}, {"check", false}};
}

std::vector<Param> event_callback_params() {
    return {{"port", nb::none()}, {"callback", nb::none()}, {"iodd", nb::none()}};
}

void declare_wait_event_operations(ClassBuilder &c, nb::handle refusal) {
    if (refusal.is_valid())
        declare_refusing(c, wait_event_operations(), refusal);
    else
        for (const Op &op : wait_event_operations()) declare_sized(c, op, &run);
}

std::vector<Param> device_connect_params() { return {{"options", nb::none()}, {"iodd", nb::none()}}; }

std::vector<Param> device_read_params() {
    return {"index", {"subIdx", 0}, {"simAccessRightsCheck", true}, {"data", nb::none()}};
}

std::vector<Param> device_write_params() {
    return {"index", "subIdx", "data", {"simAccessRightsCheck", true}, {"simWriteValueCheck", true}};
}

nb::object ident_indexes() {
    PyObject *r = velkor::host::host_call([&] {
        return PyObject_CallFunction((PyObject *) &PyRange_Type, "ii", 16, 25);
    });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object abstract_coroutine() {
    nb::object coro = coroutine_class()();
    // Has to be set before the object is handed out, since the first step reads it.
    set_attr(coro, ID("_done"), Py_False);
    return coro;
}

void declare(ClassBuilder &c, std::initializer_list<Op> ops) {
    for (const Op &op : ops) {
        // Builds the class while declaring; otherwise the first call of the operation would do it
        // through run.
        if (op.kind == Kind::Coroutine || op.kind == Kind::StaticCoroutine) coroutine_class();
        declare_sized(c, op, &run);
    }
}

// The body ignores the kind, so a coroutine entry raises at the call and not when awaited. It
// holds error as a bare handle, so that class must stay alive as long as the operations.
void declare_refusing(ClassBuilder &c, const std::vector<Op> &ops, nb::handle error) {
    for (const Op &op : ops)
        declare_sized(c, op, [error](Kind) -> nb::object { raise(error); });
}

void declare_property(ClassBuilder &c, const char *name) {
    c.def_property(
        name, [](nb::handle) -> nb::object { raise_abstract(); },
        [](nb::handle, nb::handle) { raise_abstract(); });
}

void wrap_hybrid(ClassBuilder &c, const char *name) {
    nb::object hybrid = get_attr_opt(types().module, ID("hybrid_method"));
    if (!hybrid.is_valid()) return;
    // Read from the class's own __dict__, so the stored object is taken as it is, without binding.
    // An inherited operation is not found there and ends in the host's KeyError.
    nb::object func = nb::steal(PyObject_GetItem(get_attr(c.type(), ID("__dict__")).ptr(),
                                                 nb::str(name).ptr()));
    if (!func.is_valid()) throw nb::python_error();
    c.attr(name, hybrid(func));
}

}  // namespace velkor::framework
