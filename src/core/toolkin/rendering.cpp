// Value rendering and type tests: hex texts, list-kind tests, dictionary
// depth, the text of the exception being handled.
#include "toolkin/rendering.hpp"

#include "host/classes.hpp"
#include "host/errors.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

ListTest list_test(nb::handle obj) {
    // The fixed kinds, tested as the host's isinstance does.
    static PyObject *kinds = [] {
        nb::object t = nb::make_tuple(nb::handle((PyObject *) &PyList_Type),
                                      nb::handle((PyObject *) &PyTuple_Type),
                                      nb::handle((PyObject *) &PySet_Type),
                                      nb::handle((PyObject *) &PyRange_Type),
                                      host_class("array", "array"),
                                      nb::handle((PyObject *) &PyMemoryView_Type));
        return t.release().ptr();
    }();
    if (is_instance(obj, kinds)) return ListTest::yes;
    // The module's `np` is read at call time, as the module global it is.
    nb::object np = get_attr(types().module, ID("np"));
    if (np.is_none()) return ListTest::unknown;
    return is_instance(obj, get_attr(np, ID("ndarray"))) ? ListTest::yes : ListTest::no;
}

nb::object is_list_value(nb::handle obj) {
    switch (list_test(obj)) {
        case ListTest::yes: return nb::borrow(Py_True);
        case ListTest::no: return nb::borrow(Py_False);
        default: return nb::none();
    }
}

void define_rendering_functions_a(nb::module_ &) {}
void define_rendering_functions_b(nb::module_ &) {}

}  // namespace velkor::toolkin
