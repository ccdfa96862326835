// velkor.base._Portdev: the drivers of the master families.
//
// The module's load runs the documented sequence of families/module.cpp.  Its
// errors reach the importer as they are (a missing package as the host's
// ImportError naming it), so the module is made here with the host's own
// multi-phase initialisation rather than a binding macro that would wrap them.
#include <Python.h>

#include <exception>

#include "families/families.hpp"
#include "single_load.hpp"

namespace {

// The module the load made (compared only; the families keep it for the
// life of the process).
PyObject *loaded_module = nullptr;

int exec_portdev(PyObject *module) {
    // A reload of this very module runs its body again: nothing to do, as
    // for the binding library's modules, whose state the host keeps.
    if (module == loaded_module) return 0;
    if (!single_load_allowed()) return -1;
    CollectorPaused paused;
    // The framework module first: it brings the binding library's state.
    PyObject *base = PyImport_ImportModule("velkor.base._PortdevBase");
    if (!base) return -1;
    Py_DECREF(base);
    try {
        velkor::families::build_portdev(module);
        single_load_done = true;
        loaded_module = module;
        return 0;
    } catch (nanobind::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void *) exec_portdev},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_Portdev",
    "Velkor vendor drivers: the master families and the driver list.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__Portdev(void) {
    single_load_name = "velkor.base._Portdev";
    if (!single_load_interpreter()) return nullptr;
    return PyModuleDef_Init(&definition);
}
