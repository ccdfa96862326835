// PortmastDriver events: wait events.  A caller registers per port the event
// it waits for (code, mode, source; None matches anything), optionally with a
// command that provokes it, runs the command, asks until the wait is no
// longer pending and reads the event that matched.  `_waitEvents` holds the
// pending (criteria, command part, iodd) patterns by port, `_waitEventRets`
// the (named event, description) pair that ended each port's last wait; both
// are read and changed only under the master's `_threadLock`.
#include "framework/master/events/internal.hpp"
#include "host/checked.hpp"
#include "host/thread_exit.hpp"

namespace velkor::framework::events {

using namespace velkor::host;

namespace {

nb::object waits_of(nb::handle self) { return get_attr(self, ID("_waitEvents")); }
nb::object rets_of(nb::handle self) { return get_attr(self, ID("_waitEventRets")); }

// `f(port)` for each port of a list (a list of answers), or for the one port.
template <typename F>
nb::object per_port(nb::handle ports, F &&f) {
    if (!PyList_Check(ports.ptr())) return f(ports);
    nb::list out;
    for (nb::handle port : nb::list(nb::borrow(ports))) out.append(f(port));
    return out;
}

void register_wait_event(nb::handle self, nb::handle port, nb::handle eventcode, nb::handle drvmode,
                         nb::handle drvsource, nb::handle iodd, nb::handle command, nb::handle args,
                         nb::handle kwargs) {
    HeldLock held(self);
    dict_pop(rets_of(self), port);
    nb::object commandPart = truthy(command) ? nb::object(nb::make_tuple(command, args, kwargs)) : nb::none();
    nb::object pattern = nb::make_tuple(nb::make_tuple(eventcode, drvmode, drvsource), commandPart, iodd);
    set_item(waits_of(self), port, pattern);
}

// command(*args, **kwargs), leaving out what is None or empty.
nb::object run_command(nb::handle command, nb::handle args, nb::handle kwargs) {
    nb::object positional = truthy(args) ? check(PySequence_Tuple(args.ptr())) : nb::tuple();
    nb::object keywords;
    if (truthy(kwargs)) {
        if (PyDict_Check(kwargs.ptr())) {
            keywords = nb::borrow(kwargs);
        } else {
            keywords = nb::dict();
            // As the host's f(**kwargs): an object without keys() is no
            // mapping; an error of the mapping's own code goes on unchanged.
            bool merged = PyMapping_Check(kwargs.ptr()) && PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1) == 0;
            if (!merged) {
                if (PyErr_Occurred()) clear_expected({PyExc_AttributeError});
                PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %s",
                             Py_TYPE(kwargs.ptr())->tp_name);
                throw nb::python_error();
            }
        }
    }
    return check(velkor::host::host_call([&] {
        return PyObject_Call(command.ptr(), positional.ptr(), keywords.is_valid() ? keywords.ptr() : nullptr);
    }));
}

nb::object exec_wait_event_command(nb::handle self, nb::handle ports) {
    bool executed = false;
    nb::list results;
    nb::object it = check(PyObject_GetIter(ports.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object port = nb::steal(raw);
        nb::object pattern;
        {
            HeldLock held(self);
            pattern = dict_get(waits_of(self), port);
        }
        nb::object commandPart = pattern.is_none() ? nb::none() : item(pattern, 1);
        if (!truthy(commandPart)) {
            results.append(nb::none());
            continue;
        }
        nb::object part = unpack(commandPart, 3);
        nb::object r = run_command(at(part, 0), at(part, 1),
                                   at(part, 2));
        executed = true;
        results.append(r);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::make_tuple(nb::bool_(executed), results);
}

// Without an event timer: one event read for each waiting port, matched and
// logged.  Nothing else happens to the events read here.
void poll_waiting_ports(nb::handle self, nb::handle ports) {
    nb::object list = PyList_Check(ports.ptr()) ? nb::list(nb::borrow(ports)) : nb::list();
    if (!PyList_Check(ports.ptr())) list.attr(ID("append"))(ports);
    for (nb::handle port : list) {
        bool waiting;
        {
            HeldLock held(self);
            waiting = !dict_get(waits_of(self), port).is_none();
        }
        if (!waiting) continue;
        nb::object read = unpack(self.attr(ID("readEvent"))(port), 3);
        nb::handle reported = at(read, 0), event = at(read, 1),
                   dioEvent = at(read, 2);
        if (!truthy(event)) continue;
        nb::object result;
        {
            HeldLock held(self);
            result = unpack(self.attr(ID("_processWaitEvent"))(reported, event, dioEvent), 2);
        }
        self.attr(ID("logEvent"))(reported, at(result, 0), at(result, 1));
    }
}

nb::object get_wait_event(nb::handle self, nb::handle ports) {
    if (get_attr(self, ID("_eventTimer")).is_none()) poll_waiting_ports(self, ports);
    HeldLock held(self);
    nb::object getter = get_attr(self, ID("_getWaitEvent"));
    return per_port(ports, [&](nb::handle port) { return getter(port); });
}

nb::object pop_wait_event(nb::handle self, nb::handle ports) {
    HeldLock held(self);
    nb::object popper = get_attr(self, ID("_popWaitEvent"));
    return per_port(ports, [&](nb::handle port) { return popper(port); });
}

nb::object get_wait_event_ret(nb::handle self, nb::handle ports) {
    HeldLock held(self);
    nb::object rets = rets_of(self);
    return per_port(ports, [&](nb::handle port) { return dict_get(rets, port); });
}

nb::object criteria_of(nb::handle pattern) { return pattern.is_none() ? nb::none() : item(pattern, 0); }

}  // namespace

void fill_wait_events(ClassBuilderRef c) {
    nb::object none = nb::none();
    c.def("registerWaitEvent", &register_wait_event, nb::arg("port"), nb::arg("eventcode") = none,
          nb::arg("drvmode") = none, nb::arg("drvsource") = none, nb::arg("iodd") = none,
          nb::arg("command") = none, nb::arg("args") = none, nb::arg("kwargs") = none);
    c.def("execWaitEventCommand", &exec_wait_event_command, nb::arg("ports"));
    c.def("getWaitEvent", &get_wait_event, nb::arg("ports"));
    c.def("popWaitEvent", &pop_wait_event, nb::arg("ports"));
    c.def("getWaitEventRet", &get_wait_event_ret, nb::arg("ports"));
    c.def("_getWaitEvent", [](nb::handle self, nb::handle port) {
        return criteria_of(dict_get(waits_of(self), port));
    }, nb::arg("port"));
    c.def("_popWaitEvent", [](nb::handle self, nb::handle port) {
        return criteria_of(dict_pop(waits_of(self), port));
    }, nb::arg("port"));
}

}  // namespace velkor::framework::events
