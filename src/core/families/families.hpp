// The vendor driver module `_Portdev`: its load sequence and the builders of
// the master families' classes.
#pragma once

#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace velkor::families {

namespace nb = nanobind;

// Builds the whole module in its documented order (the module's entry
// point).  Errors leave the module half built; the importer drops it.
VELKOR_API void build_portdev(PyObject *module);

// One builder per family group of the class catalogue, called in this order
// by build_portdev.  Each builds its classes in catalogue order and binds
// each in the module right after it is built, so later classes name it as a
// base.
void define_tmg_balluff_classes(nb::module_ &m);  // TMG and Balluff: TmgMasterDriver .. TmgIp
void define_rest_classes(nb::module_ &m);         // REST: RestCommDriver .. RestIp
void define_ifm_classes(nb::module_ &m);          // ifm: IfmCommDriver .. IfmIp
void define_tmg_ifm_usb_classes(nb::module_ &m);  // TMG and ifm USB: TmgUsbSerialBaseDriver .. IfmUsbSerial
void define_ifm_usb_classes(nb::module_ &m);      // the ifm part of that group: IfmUsbSerialBaseDriver .. IfmUsbSerial
void define_turck_classes(nb::module_ &m);        // Turck: TurckIpBaseDriver .. TurckIp
void define_iq2_classes(nb::module_ &m);          // IQ2: Iq2CommDriver .. Iq2UsbSerial
void define_aerwin_classes(nb::module_ &m);       // Aerwin: AerwinBaseDriver .. AerwinBle

}  // namespace velkor::families
