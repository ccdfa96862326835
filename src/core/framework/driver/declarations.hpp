// Declared operations of the framework classes.
//
// The framework classes carry their whole interface from the moment the
// module loads: every operation exists with its parameter names, kinds and
// defaults.  Operations that a driver family must supply, and those whose
// work is done by a later part of the framework, are declared from tables of
// `Op` entries: their body raises NotImplementedAbstract (a coroutine
// operation returns a coroutine that raises it when it runs).
//
//     declare(c, {
//         {"readEvent", {{"port", nb::none()}, {"timeout", 0}}},
//         {"logEvent", {"port", "event", {"description", nb::none()}}},
//         {"driverName", {}, Kind::Static},
//     });
//
// A parameter without a value is required.  Defaults are made once, when the
// table is declared, as for any host function.
//
// Giving a declared operation its behaviour is defining it again on the same
// class: ClassBuilder(types().PortmastDriver).def("readEvent", &read_event, ...)
// replaces the attribute in place (it keeps its position in the class).
// Coroutine operations that are wrapped by hybrid_method are wrapped again
// with wrap_hybrid() after being redefined.
#pragma once

#include <initializer_list>
#include <vector>

#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

// One parameter: a name and, when it has one, its default.
struct Param {
    const char *name;
    nb::object value;  // empty: required

    Param(const char *n) : name(n) {}
    Param(const char *n, nb::object v) : name(n), value(std::move(v)) {}
    Param(const char *n, bool v) : name(n), value(nb::bool_(v)) {}
    Param(const char *n, int v) : name(n), value(nb::int_(v)) {}
    Param(const char *n, double v) : name(n), value(nb::float_(v)) {}
    Param(const char *n, const char *v) : name(n), value(nb::str(v)) {}
};

enum class Kind {
    Method,           // receives the object
    Static,           // no receiver
    Class,            // receives the class
    Coroutine,        // receives the object; the call makes a coroutine
    StaticCoroutine,  // no receiver; the call makes a coroutine
};

struct Op {
    const char *name;
    std::vector<Param> params;
    Kind kind = Kind::Method;
    const char *doc = nullptr;
};

// Declares the operations on the class, in the given order; each raises
// NotImplementedAbstract (coroutines: when they run).
void declare(velkor::host::ClassBuilder &c, std::initializer_list<Op> ops);

// Declares the operations with a body that raises `error`, made without
// arguments, whatever the arguments (operations a class refuses).
void declare_refusing(velkor::host::ClassBuilder &c, const std::vector<Op> &ops, nb::handle error);

// Declares a property whose getter and setter (taking `value`) raise
// NotImplementedAbstract.
void declare_property(velkor::host::ClassBuilder &c, const char *name);

// Parameter lists that several classes declare alike.
std::vector<Param> base_driver_init_params();  // driverPaths=None, options=None, portNumbering=0
std::vector<Param> master_connect_params();     // options=None, check=False, activatePorts=True
std::vector<Param> master_disconnect_params();  // options=None, force=False, removeDriverOrigin=False, check=False
std::vector<Param> event_callback_params();     // port=None, callback=None, iodd=None
std::vector<Param> device_connect_params();     // options=None, iodd=None
std::vector<Param> device_read_params();        // index, subIdx=0, simAccessRightsCheck=True, data=None
std::vector<Param> device_write_params();       // index, subIdx, data, simAccessRightsCheck=True, ...

// Declares registerWaitEvent, getWaitEvent, popWaitEvent, getWaitEventRet and
// execWaitEventCommand, which master drivers declare alike; with `refusal`
// each raises that error class (made without arguments) instead.
void declare_wait_event_operations(velkor::host::ClassBuilder &c, nb::handle refusal = nb::handle());

// A new range(16, 25): the identification indexes 16 to 24.
nb::object ident_indexes();

// Raises NotImplementedAbstract, made without arguments.
[[noreturn]] void raise_abstract();

// A coroutine object that raises NotImplementedAbstract when it is run (sent
// to, iterated or awaited); closing it before that raises nothing.
nb::object abstract_coroutine();

// Replaces the operation `name` of the class by hybrid_method(operation), so
// that plain threads may call the coroutine operation and wait for its result.
// Before hybrid_method exists in the module the operation stays as it is.
void wrap_hybrid(velkor::host::ClassBuilder &c, const char *name);

}  // namespace velkor::framework
