// The records handed to the user, in the module's order of definition.
#include "toolkin/records.hpp"

#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace records {

namespace {

// The field-name functions are module functions: callers that replace them
// on the module are followed.
nb::object module_function(nb::handle name) { return get_attr(types().module, name); }

}  // namespace

bool is_matlab_naming(nb::handle naming) {
    return truthy(module_function(ID("isMatlabNaming"))(naming));
}

nb::object matlab_keys(nb::handle dict) { return module_function(ID("_dictMatlabReplace"))(dict); }

nb::object matlab_field_name(nb::handle name) {
    return module_function(ID("_convertMatlabFieldName"))(name);
}

nb::object undef_if_none(nb::handle value) {
    if (value.is_none()) return nb::str("undefined");
    return nb::borrow(value);
}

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
