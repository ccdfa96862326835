// The records handed to the user, in the module's order of definition.
#include "toolkin/records.hpp"

#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace records {

nb::str render_record(nb::handle key, nb::handle value) {
    nb::dict wrapped;
    wrapped[key] = value;
    return json_dumps(wrapped);
}

bool agree(nb::handle a, nb::handle b, std::initializer_list<nb::handle> names) {
    for (nb::handle name : names) {
        // Not RichCompareBool: that takes identical objects as equal unasked.
        PyObject *r = PyObject_RichCompare(get_attr(a, name).ptr(), get_attr(b, name).ptr(), Py_NE);
        if (!r) throw nb::python_error();
        if (truthy(nb::steal(r))) return false;
    }
    return true;
}

}  // namespace records

void define_records(nb::module_ &m) {
    records::define_device_status(m);
    records::define_device_record(m);
    records::define_event_record(m);
    records::define_attribute_access(m);
    records::define_access_locks(m);
    records::define_device_content(m);
}

}  // namespace velkor::toolkin
