// CommonMasterDriver, the logic that the vendor masters share, split by
// topic over the files of this folder: construction, naming and device listing; the port
// configuration steps; the port activation sequence; the validation and
// backup codes.  Everything here works through operations of the master
// itself (attribute calls on `self`), so families and test doubles override
// them; per-port state stays in the master's attributes.
#pragma once

#include <nanobind/nanobind.h>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"

namespace velkor::framework::common_master {

namespace nb = nanobind;

void fill_construction(velkor::host::ClassBuilder &c);  // constructor, naming, devices, bridge
void fill_port_steps(velkor::host::ClassBuilder &c);    // the three configuration steps, _updatePortCfg
void fill_activation(velkor::host::ClassBuilder &c);    // _activatePortsEx
void fill_backup_codes(velkor::host::ClassBuilder &c);  // _cfgToBackupMode, _parseDsMode

// Fixed pauses of the port configuration, in seconds.
constexpr double kGroupPause = 0.7;     // after a group of ports was set or switched off
constexpr double kCheckPause = 0.333;   // between port and device checks
constexpr double kPage1Pause = 0.25;    // between page-1 read attempts

// Mode.activated of a recorded port mode: OPERATE or PREOPERATE, by value.
// A missing mode (None) is not activated; an object that is no integer
// answers through its own `activated`.
bool mode_activated(nb::handle mode);

// `seq[i] = value` with the host's IndexError past the end.
void set_index(nb::handle seq, Py_ssize_t i, nb::handle value);
void set_index(nb::handle seq, nb::handle i, nb::handle value);

// `value in seq`.
using velkor::host::contains;

// A tuple of interned keyword names for host::call_method, made once.
nb::object kwnames(std::initializer_list<const char *> names);

}  // namespace velkor::framework::common_master
