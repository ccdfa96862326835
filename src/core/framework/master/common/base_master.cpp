// BaseMaster: the inert master handed out when no master is connected.  It
// has no base driver, address, ports or connection; it refuses connecting
// and every event operation with NotSupportedError (those refusals are made
// with the class, in classes.cpp).  Its other operations
// are those of PortmastDriver: the ones that need a base driver or a
// connection raise the host's errors, those over ports answer for none.
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

void base_master_init(nb::handle self) {
    nb::object none = nb::none();
    get_attr(types().PortmastDriver, ID("__init__"))(self, none, none, none, false);
    set_attr(self, ID("commands"), get_attr(types().PortmastDriver, ID("_emptyCommands")));
}

nb::object bridge(nb::handle) {
    nb::object none = nb::none();
    return types().PortmastBridge(none, none, none, none, none, none, none, none, none, none, none);
}

nb::str base_master_repr(nb::handle) {
    nb::dict d;
    d["BaseMasterDriver"] = "base master without function";
    return json_dumps(d);
}

}  // namespace

void fill_base_master(nb::module_ &) {
    ClassBuilder c(types().BaseMaster);
    nb::handle refusal = velkor::toolkin::types().NotSupportedError;
    c.def("__init__", &base_master_init);
    c.def_property(
        "eventCheckPeriod", [refusal](nb::handle) -> nb::object { raise(refusal); },
        [refusal](nb::handle, nb::handle) { raise(refusal); });
    c.def_static("multiDataCapabilities", []() { return nb::tuple(); });
    c.def_static("driverName", []() { return nb::str("Base"); });
    c.def("getPortmastBridge", &bridge);
    c.def("__repr__", &base_master_repr);
}

}  // namespace velkor::framework
