// IoddEvent: one device or master event, as handed to the user.
#include "host/classes.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

// Positions in the decoded event.
enum EventField : int { kName, kCode, kType, kMode, kSource, kCounter, kTime };

// Stores the values unchecked. The event must be indexable in the order of EventField; one that is
// too short fails only when a missing value is read.
void event_init(nb::handle self, nb::handle address, nb::handle port, nb::handle event,
                nb::handle description) {
    set_attr(self, ID("_address"), address);
    set_attr(self, ID("_port"), port);
    set_attr(self, ID("_event"), event);
    set_attr(self, ID("_description"), description);
}

nb::object address(nb::handle self) { return get_attr(self, ID("_address")); }
nb::object port(nb::handle self) { return get_attr(self, ID("_port")); }
nb::object description(nb::handle self) { return get_attr(self, ID("_description")); }

// One getter per position, fixed at compile time, so each can be registered as a property without
// carrying its index along. The code property, for instance, reads position 1.
template <EventField Field>
nb::object event_value(nb::handle self) {
    return get_attr(self, ID("_event"))[nb::int_((int) Field)];
}

// The loosest of three comparisons that build on each other: equalKind, then __eq__, then
// equalExact. The time takes part in none of them.
bool equal_kind(nb::handle self, nb::handle event) {
    return agree(self, event, {ID("code"), ID("source"), ID("type"), ID("mode")});
}

// The same occurrence: same kind, same port and the same counter.
bool event_eq(nb::handle self, nb::handle event) {
    // Called through the object, so a subclass that redefines equalKind changes equality as well.
    if (!truthy(self.attr(ID("equalKind"))(event))) return false;
    return agree(self, event, {ID("address"), ID("port"), ID("counter")});
}

// Adds the name and description to __eq__, which it also calls through the object.
bool equal_exact(nb::handle self, nb::handle event) {
    if (!truthy(self.attr(ID("__eq__"))(event))) return false;
    return agree(self, event, {ID("name"), ID("description")});
}

nb::object get_item(nb::handle self, nb::handle index) {
    // The highest position is 6, the time, so 7 is refused even if the stored event is longer. An
    // index that cannot be ordered against an int, such as a string or slice, fails in this
    // comparison.
    PyObject *beyond = PyObject_RichCompare(index.ptr(), nb::int_((int) kTime).ptr(), Py_GT);
    if (!beyond) throw nb::python_error();
    if (truthy(nb::steal(beyond))) {
        // IndexError is the type Python's sequence protocol expects for a position past the end.
        PyErr_SetString(PyExc_IndexError, "Index out of range, only 0..6 allowed");
        throw nb::python_error();
    }
    return get_attr(self, ID("_event"))[index];
}

// Iteration yields the first six values: the time is reached by index only.
nb::object event_iter(nb::handle self) {
    nb::object event = get_attr(self, ID("_event"));
    // The end of a slice is exclusive, so positions 0 to 5 are taken and an event unpacks into
    // name, code, type, mode, source and counter. Without this method Python would iterate through
    // __getitem__ and yield the time too.
    PyObject *head = PySequence_GetSlice(event.ptr(), 0, kTime);
    if (!head) throw nb::python_error();
    return nb::iter(nb::steal(head));
}

// Reads the type table at call time, as the entry is filled only at the end of
// define_event_record. Borrowing adds a reference, so the table keeps its own.
nb::object get_type() { return nb::borrow(types().IoddEvent); }

nb::str event_repr(nb::handle self) {
    // A dict keeps insertion order, so the fields are passed on in the order they are set here.
    nb::dict ev;
    ev["address"] = get_attr(self, ID("_address"));
    ev["port"] = get_attr(self, ID("_port"));
    ev["name"] = get_attr(self, ID("name"));
    ev["description"] = get_attr(self, ID("_description"));
    // These are read through the properties rather than by position, so the output follows a
    // subclass that overrides one.
    for (const char *field : {"code", "type", "mode", "source", "counter", "time"})
        ev[field] = get_attr(self, nb::str(field));
    return render_record(nb::str("Event"), ev);
}

}  // namespace

void define_event_record(nb::module_ &m) {
    ClassBuilder c(m, "IoddEvent", {}, "IO-Link event of a device or master.");
    c.def("__init__", &event_init, nb::arg("address"), nb::arg("port"), nb::arg("event"),
          nb::arg("description"));
    // The properties are given a getter and no setter; the values come from the constructor.
    c.def_property("address", &address, "Master address");
    c.def_property("port", &port, "Port of the event");
    c.def_property("name", &event_value<kName>, "Event name");
    c.def_property("description", &description, "Event description");
    c.def_property("code", &event_value<kCode>, "Event code");
    c.def_property("time", &event_value<kTime>, "Event time (hh:mm:ss.fff)");
    c.def_property("type", &event_value<kType>, "Event type (NOTIFICATION, WARNING, ERROR)");
    c.def_property("mode", &event_value<kMode>, "Event mode (SINGLE_SHOT, APPEARED, DISAPPEARED)");
    c.def_property("source", &event_value<kSource>, "Event source (GATEWAY, MASTER, PORT, DEVICE)");
    c.def_property("counter", &event_value<kCounter>, "Event counting number");
    c.def("equalKind", &equal_kind, nb::arg("event"), "Same kind of event: code, source, type and mode.");
    c.def("equalExact", &equal_exact, nb::arg("event"),
          "Same occurrence with the same name and description.");
    c.def("__eq__", &event_eq, nb::arg("event"),
          "Same occurrence: same kind, address, port and counter.");
    // Equal events are not interchangeable keys: no hash.
    c.attr("__hash__", nb::none());
    c.def("__getitem__", &get_item, nb::arg("index"),
          "Event value by index 0..6 (deprecated: use the properties).");
    c.def("__iter__", &event_iter);
    c.def_static("_getType", &get_type);
    c.def("__repr__", &event_repr);
    // The reference is handed to the type table, which keeps the class available to _getType.
    types().IoddEvent = c.type().release();
}

}  // namespace velkor::toolkin::records
