// Steps shared by the TMG master drivers: the connection of a constructor
// (a full connect, or a check connect undone again) and the scope of a
// data-storage transfer.
#include "families/tmg/tmg_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/ops.hpp"
#include "host/thread_exit.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;

void connect_on_construction(nb::handle self, nb::handle options, nb::handle connect) {
    bool full = truthy(connect);
    try {
        self.attr(ID("connect"))(options, nb::arg("check") = !full);
    } catch (nb::python_error &) {
        if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, nb::arg("check") = true);
        throw;
    }
    if (!full && truthy(get_attr(self, ID("_connected")))) self.attr(ID("disconnect"))(options, nb::arg("check") = true);
    velkor::framework::master_core::registry().attr(ID("addMasterDriver"))(get_attr(self, ID("address")), self);
}

TransferScope::TransferScope(nb::handle self, nb::handle lock) : self_(self), held_(lock) {
    self_.attr(ID("disableEventChecking"))();
}

TransferScope::~TransferScope() noexcept(false) {
    if (std::uncaught_exceptions() == 0) {
        self_.attr(ID("enableEventChecking"))();
        return;
    }
    // the error that leaves the scope stays the one the caller sees
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *r = velkor::host::host_call([&] {
        return PyObject_CallMethodNoArgs(self_.ptr(), ID("enableEventChecking").ptr());
    });
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace velkor::families::tmg
