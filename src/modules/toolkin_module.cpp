// velkor.base.Toolkin: utilities, errors, records, statistics and the driver registry.
#include <nanobind/nanobind.h>

#include "single_load.hpp"

#include "toolkin/toolkin.hpp"

// The binding library's entry point, reached through the one below.
#define PyInit_Toolkin velkor_binding_init_Toolkin
NB_MODULE(Toolkin, m) {
    CollectorPaused paused;
    m.doc() = "Velkor utility module: errors, logging, timers, records, statistics, registry.";
    velkor::toolkin::build_toolkin(m.ptr());
}
#undef PyInit_Toolkin

VELKOR_SINGLE_LOAD_ENTRY(Toolkin, "velkor.base.Toolkin")
