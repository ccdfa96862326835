// The records handed to the user: shared helpers of their definitions.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "host/classes.hpp"
#include "host/format.hpp"
#include "toolkin/naming.hpp"
#include "toolkin/rendering.hpp"

namespace velkor::toolkin::records {

namespace nb = nanobind;

// One class or class group each, called by define_records in the module's
// order.
void define_device_status(nb::module_ &m);  // DeviceStatus
void define_device_record(nb::module_ &m);  // IoddDev
void define_event_record(nb::module_ &m);   // IoddEvent
void define_attribute_access(nb::module_ &m);  // _IoddVarAccess, _IoddSysAccess
void define_access_locks(nb::module_ &m);   // AccessLocks
void define_device_content(nb::module_ &m); // DeviceContent

// The record text: {key: value} as JSON, indented by 4, non-ASCII kept.
nb::str render_record(nb::handle key, nb::handle value);

// True when `a` and `b` agree in every named attribute, compared with the
// host's `!=` in the given order up to the first difference.
bool agree(nb::handle a, nb::handle b, std::initializer_list<nb::handle> names);

// The result of `read()`; when it raises an error of class `cls`, that
// error's text instead.  Other errors pass on.
template <typename Read>
nb::object value_or_error_text(nb::handle cls, Read &&read) {
    try {
        return read();
    } catch (nb::python_error &e) {
        if (!e.matches(cls)) throw;
        return velkor::host::to_str(e.value());
    }
}

}  // namespace velkor::toolkin::records
