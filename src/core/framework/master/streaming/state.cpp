// PortmastDriver streaming: the state shared by start, reader, stop and the
// plots beyond the master's attributes: the class-wide stream counters, the
// table's row count, the callback's form, and the hidden helper classes'
// scope.
#include "framework/master/streaming/internal.hpp"
#include "host/checked.hpp"

namespace velkor::framework::streaming {

using namespace velkor::host;

nb::handle hidden_scope() {
    static PyObject *scope = [] {
        nb::object ns = host_class("types", "SimpleNamespace")();
        set_attr(ns, ID("__module__"), get_attr(types().module, ID("__name__")));
        set_attr(ns, ID("__qualname__"), nb::str("PortmastDriver"));
        return ns.release().ptr();
    }();
    return scope;
}

Py_ssize_t table_rows(nb::handle table) { return length(table); }

void bump_counter(nb::handle name, long delta) {
    // No Python code runs between the read and the write: the GIL is held
    // throughout, so two masters never lose one another's change.
    nb::handle base = types().IoddBaseDriver;
    nb::object value = add(get(base, name), nb::int_(delta));
    put(base, name, value);
}

Py_ssize_t callback_params(nb::handle self, nb::handle callback) {
    nb::object known = get_attr_opt(self, ID("_pdCallbackParams"));
    if (known.is_valid() && PyTuple_Check(known.ptr()) && PyTuple_GET_SIZE(known.ptr()) == 2 &&
        PyTuple_GET_ITEM(known.ptr(), 0) == callback.ptr())
        return Py_ssize_t(velkor::host::as_int64(PyTuple_GET_ITEM(known.ptr(), 1)));
    Py_ssize_t n = -1;  // no signature to read: the one-argument form
    try {
        nb::object signature = host_class("inspect", "signature")(callback);
        n = length(get(signature, ID("parameters")));
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
    }
    put(self, ID("_pdCallbackParams"), nb::make_tuple(callback, nb::int_(n)));
    return n;
}

void clear_plot_queues(nb::handle self) {
    master_core::HeldLock held(get(self, ID("_plotMutex")));
    get(self, ID("_plotQueues")).attr(ID("clear"))();
}

}  // namespace velkor::framework::streaming
