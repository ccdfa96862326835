// MasterCommands: the base of every master's command set.  The commands are
// the set's public attributes, listed once when it is constructed.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// Public attribute names of `self` in character-code order, without the two
// operations that query the set itself.
nb::object command_names(nb::handle self) {
    // Covers the attributes of the object, its class and the bases, so commands defined as methods
    // of a subclass are found. The list is a new reference.
    PyObject *listing = PyObject_Dir(self.ptr());  // sorted
    if (!listing) throw nb::python_error();
    nb::list names = nb::steal<nb::list>(listing);
    nb::list commands;
    for (nb::handle name : names) {
        // A custom `__dir__` may list other objects, and the character macros below work on
        // strings only.
        if (!PyUnicode_Check(name.ptr())) continue;
        // The length test must come first, as an empty name has no character to read.
        if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "has") == 0 ||
            PyUnicode_CompareWithASCIIString(name.ptr(), "getNames") == 0)
            continue;
        commands.append(name);
    }
    return nb::tuple(commands);
}

// The listing is a snapshot: a public attribute added to the object later is not a command, so a
// subclass has to set its own before calling this.
void commands_init(nb::handle self, nb::handle master) {
    set_attr(self, ID("_master"), master);
    set_attr(self, ID("_commands"), command_names(self));
}

// Asks the stored tuple, not the object, so private names and the two query operations are
// reported as missing.
bool commands_has(nb::handle self, nb::handle cmd) {
    return contains(get_attr(self, ID("_commands")), cmd);
}

// Hands out the stored object itself; being a tuple, it cannot be changed by the caller.
nb::object commands_names(nb::handle self) { return get_attr(self, ID("_commands")); }

nb::object commands_repr(nb::handle self) {
    nb::object master = get_attr(self, ID("_master"));
    if (master.is_none()) return nb::str("<master commands>");
    // Asks the master at each call, so an error raised by `driverName` comes out of repr().
    nb::object name = master.attr(ID("driverName"))();
    return percent_format(nb::str("<%s master commands>"), nb::make_tuple(name));
}

}  // namespace

void define_master_commands(nb::module_ &m) {
    ClassBuilder c(m, "MasterCommands", {},
                   "Base master commands.\n\n"
                   "Call getNames() for all available command names and has() to check whether "
                   "a command is available.");
    c.def("__init__", &commands_init, nb::arg("master") = nb::none());
    c.def("has", &commands_has, nb::arg("cmd").none(), "Returns true iff command cmd available.");
    c.def("getNames", &commands_names, "Returns tuple of command names.");
    c.def("__repr__", &commands_repr);
    types().MasterCommands = c.type().release();
}

}  // namespace velkor::toolkin
