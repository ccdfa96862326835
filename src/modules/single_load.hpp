// The one load of an extension module of this package.
//
// Every module binds process-wide state as it loads: the class handles the
// library reaches its types through, the binding library's type table, the
// fork handlers.  A second interpreter of the process, or a second load of a
// module after its entry left sys.modules, would rebind that state to new
// objects under the sessions already open.  So a module loads once per
// process, in the main interpreter; any other load is refused with an
// ImportError before anything of the module or of the binding library runs
// (in a subinterpreter an error of the binding library could not even be
// dropped safely: its release takes the main interpreter's thread state).
// A load that failed leaves no module and may be tried again.
//
// Both checks run first in the module's execution, which runs in the
// importing interpreter.  The interpreter is also checked in the entry
// point: there, up to 3.12, nothing of the binding library has run yet (from
// 3.13 on the host runs every entry point in the main interpreter, and
// only the execution tells).
//
// Each module includes this once: the state below is that module's own.
#pragma once

#include <Python.h>

#include <cstddef>

namespace {

// The module's name, as its errors give it.
const char *single_load_name = nullptr;
// Set once the module's load has run to its end in this process.
bool single_load_done = false;

// Whether the module may run here: in the main interpreter; otherwise the
// ImportError is set.
bool single_load_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be loaded in a subinterpreter: it keeps process-wide state, so it "
                 "loads in the main interpreter of a process only",
                 single_load_name);
    return false;
}

// Whether the module may load now: in the main interpreter, and not loaded
// yet in this process; otherwise the ImportError is set.
bool single_load_allowed() {
    if (!single_load_interpreter()) return false;
    if (!single_load_done) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s is already loaded in this process and cannot be loaded again: its "
                 "process-wide state belongs to the first load (keep using that module object)",
                 single_load_name);
    return false;
}

// The collector paused for the length of a module's load: a load makes
// thousands of objects (the classes, their methods, the modules it
// imports), none of them garbage, so the collections they would set off are
// work for nothing (about a tenth of the load's time).  Loads nest (a module
// loads the ones it needs first): the one that found the collector on turns
// it on again, however its load ends.
struct CollectorPaused {
    int was = PyGC_Disable();
    CollectorPaused() = default;
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;
    ~CollectorPaused() {
        if (was == 1) PyGC_Enable();
    }
};

[[maybe_unused]] int single_load_check(PyObject *) { return single_load_allowed() ? 0 : -1; }

[[maybe_unused]] int single_load_mark(PyObject *) {
    single_load_done = true;
    return 0;
}

// The definition the host loads: the binding library's own, with the checks
// before its execution and the mark of a complete load after it (the host
// runs execution slots in their order, and stops at the first failing one).
// The binding library knows its modules by their release function, which
// the copy keeps.
[[maybe_unused]] PyObject *single_load_definition(PyObject *binding) {
    static PyModuleDef def;
    static PyModuleDef_Slot slots[8];
    if (!binding) return nullptr;
    const PyModuleDef *inner = (const PyModuleDef *) binding;
    if (!def.m_name) {
        std::size_t n = 0;
        slots[n++] = {Py_mod_exec, (void *) single_load_check};
        for (const PyModuleDef_Slot *s = inner->m_slots; s && s->slot; ++s) {
            if (n + 3 > sizeof slots / sizeof slots[0]) {
                PyErr_Format(PyExc_ImportError, "%s: unexpected module definition", single_load_name);
                return nullptr;
            }
            slots[n++] = *s;
        }
        slots[n++] = {Py_mod_exec, (void *) single_load_mark};
        slots[n] = {0, nullptr};
        def = PyModuleDef{PyModuleDef_HEAD_INIT, inner->m_name, inner->m_doc, inner->m_size, inner->m_methods,
                          slots, inner->m_traverse, inner->m_clear, inner->m_free};
    }
    return PyModuleDef_Init(&def);
}

}  // namespace

// A binding-library module loaded through single_load_definition: the
// binding library's entry point is renamed (define PyInit_<name> as
// velkor_binding_init_<name> around its module macro), and this one wraps it.
#define VELKOR_SINGLE_LOAD_ENTRY(name, qualified)                                         \
    extern "C" PyObject *velkor_binding_init_##name(void);                                \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name(void) {     \
        single_load_name = qualified;                                                     \
        if (!single_load_interpreter()) return nullptr;                                   \
        return single_load_definition(velkor_binding_init_##name());                      \
    }
