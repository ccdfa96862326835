// AccessLocks: the Device Access Locks parameter of one device (index 12),
// read and written through its front-end handle at every access.
#include "host/classes.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

// Exposes two lock flags of a device as properties that keep no value of their own. The
// constructor stores the device handle, each getter and setter passes index 12 and its subindex to
// that handle's read or write, and repr reads the parameter without a subindex. Nothing is cached
// here, so a property access can raise whatever the handle's call raises.
constexpr int kAccessLocksIndex = 12;
constexpr int kParameterizationLock = 3;
constexpr int kUserInterfaceLock = 4;

void locks_init(nb::handle self, nb::handle iodd) { set_attr(self, ID("_iodd"), iodd); }

// The subindex is a template argument so that each property gets a plain function of its own to
// register.
template <int Subindex>
nb::object read_lock(nb::handle self) {
    return get_attr(self, ID("_iodd")).attr(ID("read"))(kAccessLocksIndex, Subindex);
}

template <int Subindex>
void write_lock(nb::handle self, nb::handle value) {
    get_attr(self, ID("_iodd")).attr(ID("write"))(kAccessLocksIndex, Subindex, value);
}

nb::str locks_repr(nb::handle self) {
    // A device that refuses the read shows the reason as the record.
    nb::object record = value_or_error_text(types().LinquoException, [&] {
        // One call without a subindex fetches the record, where going through the two properties
        // would take two reads.
        return get_attr(self, ID("_iodd")).attr(ID("read"))(kAccessLocksIndex);
    });
    return render_record(nb::str("AccessLocks"), record);
}

}  // namespace

void define_access_locks(nb::module_ &m) {
    ClassBuilder c(m, "AccessLocks", {},
                   "Device Access Locks (index 12) of a device.\n\n"
                   "True (Locked) disables the device's local control elements or its local user "
                   "interface, False means Unlocked.");
    c.def("__init__", &locks_init, nb::arg("iodd"));
    c.def_property("localParameterizationLock", &read_lock<kParameterizationLock>,
                   &write_lock<kParameterizationLock>,
                   "Local parameterization lock (subindex 3).\n\n"
                   "True: Locked, the control elements on the device are disabled (write "
                   "protection); False: Unlocked.");
    c.def_property("localUserInterfaceLock", &read_lock<kUserInterfaceLock>,
                   &write_lock<kUserInterfaceLock>,
                   "Local user interface lock (subindex 4).\n\n"
                   "True: Locked, the controls and displays on the device are disabled; False: "
                   "Unlocked.");
    c.def("__repr__", &locks_repr);
    // release() gives up ownership without dropping the reference, so the handle in the shared
    // type record stays valid.
    types().AccessLocks = c.type().release();
}

}  // namespace velkor::toolkin::records
