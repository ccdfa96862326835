// velkor.base.Toolkin: utilities, errors, records, statistics and the driver registry.
#include <nanobind/nanobind.h>

#include "toolkin/toolkin.hpp"

NB_MODULE(Toolkin, m) {
    m.doc() = "Velkor utility module: errors, logging, timers, records, statistics, registry.";
    velkor::toolkin::build_toolkin(m.ptr());
}
