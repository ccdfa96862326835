// IfmMasterDriver.IfmMasterCommands: the command set of an ifm master: values
// of its address tree by address, the access rights of its IoT setup, port
// status and power control, tree services, timer subscriptions and the
// description tags.
#include "families/ifm/ifm_internal.hpp"
#include "framework/framework.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
namespace fw = velkor::framework;

namespace {

// Read from the object at call time. The setup below stores just "_stat" itself and leaves the
// master to the base constructor, so the commands work only once that has run.
nb::object master(nb::handle self) { return get_attr(self, ID("_master")); }
nb::object stat(nb::handle self) { return get_attr(self, ID("_stat")); }
constexpr const char *kAccessRights = "/iotsetup/accessrights";

nb::object commands_init(nb::handle self, nb::handle m) {
    // Taken from the argument m, not through master(self), because the base constructor has not
    // run yet. The commands below then share this one object for their requests.
    set_attr(self, ID("_stat"), m.attr("_getStat")(-1));
    get_attr(velkor::toolkin::types().MasterCommands, ID("__init__"))(self, m);
    return nb::none();
}

// Reads the tags when called with nothing to write, otherwise sends one write request per tag. The
// two cases return different things: the tag information, or the last non-empty reply to a write.
nb::object config_names(nb::handle self, nb::handle names, nb::kwargs tags) {
    nb::object m = master(self);
    if (nb::len(tags) == 0 && (names.is_none() || !truthy(names))) {
        return get_attr(types().IfmCommDriver, ID("_getTagInfo"))(get_attr(m, ID("_commAddr")), m.attr("_getTree")(),
                                                                   get_attr(m, ID("_sendRcv")), stat(self));
    }
    nb::object merged;
    if (names.is_none()) {
        merged = tags;
    } else {
        merged = nb::borrow(names);
        if (truthy(merged)) merged.attr("update")(tags);
    }
    // Later non-empty replies replace earlier ones, and empty ones are skipped: replies None, A,
    // None give A. The result stays None when no write returns anything.
    nb::object result = nb::none();
    for (nb::handle kv : merged.attr("items")()) {
        nb::object adr = concat(nb::str("/devicetag/"), nb::borrow(kv)[0]);
        // Nothing catches an error here, so a failing write ends the loop with the earlier tags
        // already written and the later ones untouched.
        nb::object r = m.attr("_setTlgValue")(adr, stat(self), nb::borrow(kv)[1]);
        if (!r.is_none() && truthy(r)) result = r;
    }
    return result;
}

}  // namespace

void define_master_commands(nb::handle cls) {
    nb::object none = nb::none();
    ClassBuilder c(cls, "IfmMasterCommands", {fw::types().IpMasterCommands}, "ifm master commands.");
    // release() gives up the local reference without dropping it, so the class stays alive for the
    // types() table.
    types().IfmMasterCommands = c.type().release();
    c.def("__init__", &commands_init, nb::arg("master"));
    // The address is passed twice, first as the display name of the element and then as the
    // address to read.
    c.def("getTreeValue",
          [](nb::handle self, nb::handle adr) { return master(self).attr("_getTlgTreeValue")(adr, adr, stat(self)); },
          nb::arg("adr"), "Value of an element of the master's tree (enumerations as texts).");
    c.def("getTreeValueRaw",
          [](nb::handle self, nb::handle adr) {
              // raw skips the translation of enumerations, but the driver's check argument keeps
              // its default of true, so the address is still looked up in the tree before the
              // request.
              return master(self).attr("_getTlgTreeValue")(adr, adr, stat(self), nb::arg("raw") = true);
          },
          nb::arg("adr"), "Value of an element of the master's tree as the master sends it.");
    c.def("setTreeValue",
          [](nb::handle self, nb::handle adr, nb::handle value) {
              // With "?" the driver prints the permitted values, returns None and writes nothing.
              return master(self).attr("_setTlgTreeValue")(adr, adr, stat(self), value);
          },
          nb::arg("adr"), nb::arg("value") = "?", "Writes an element of the master's tree (\"?\" for help).");
    c.def("getAccessRights",
          [](nb::handle self) { return master(self).attr("_getTlgTreeValue")("Access rights", kAccessRights, stat(self)); },
          "Access rights of the master's interfaces.");
    c.def("setAccessRights",
          [](nb::handle self, nb::handle value) {
              return master(self).attr("_setTlgTreeValue")("Access rights", kAccessRights, stat(self), value);
          },
          nb::arg("value") = "?", "Sets the access rights (\"?\" for help).");
    c.def("getStatus",
          [](nb::handle self, nb::handle port) {
              // The device address already ends in a slash, so port 0 gives
              // "/iolinkmaster/port[1]/iolinkdevice/status". The driver appends "/getdata".
              nb::object adr = concat(get_attr(types().IfmMasterDriver, ID("_getDevAdr"))(port), nb::str("status"));
              return master(self).attr("_getTlgTreeValue")("Status", adr, stat(self));
          },
          nb::arg("port"), "IO-Link status of a port's device.");
    c.def("getPortPowerControl",
          [](nb::handle self, nb::handle port) {
              // Built from the port address, not the device address: port 0 gives
              // "/iolinkmaster/port[1]/portpowercontrol".
              nb::object adr =
                  concat(get_attr(types().IfmMasterDriver, ID("_getPortAdr"))(port), nb::str("portpowercontrol"));
              return master(self).attr("_getTlgTreeValue")("Port power control", adr, stat(self));
          },
          nb::arg("port"), "Power control of a port.");
    c.def("execTreeService",
          [](nb::handle self, nb::handle adr, nb::handle data) {
              nb::object tree = master(self).attr("_getTree")();
              // The result is dropped. The lookup matters only when it raises, and it stands first
              // so that this happens before the service is requested.
              get_attr(types().IfmCommDriver, ID("_getTreeSub"))(tree, adr, true, adr);
              // The address is sent as given, without a "/getdata" suffix, so it has to name the
              // service itself.
              return master(self).attr("_getTlg")(adr, stat(self), data);
          },
          nb::arg("adr"), nb::arg("data") = none, "Runs a service of the master's tree.");
    c.def("getTimerSubscriptionInfo",
          [](nb::handle self, nb::handle timer, nb::handle adr, nb::handle cid) {
              return master(self).attr("_getTimerSubscriptionInfo")(timer, adr, stat(self), nb::none(), cid);
          },
          nb::arg("timer"), nb::arg("adr") = "/", nb::arg("cid") = -1, "Subscriptions of a timer at a callback.");
    c.def("unsubscribeTimer",
          [](nb::handle self, nb::handle timer, nb::handle adr, nb::handle cid) {
              return master(self).attr("_unsubscribeTimer")(timer, adr, stat(self), nb::none(), cid);
          },
          nb::arg("timer"), nb::arg("adr") = "/", nb::arg("cid") = -1, "Removes a timer subscription.");
    // "tags" collects the free keyword arguments. A tag that is itself called "names" can
    // therefore be given through the dictionary only.
    c.def("configNames", &config_names, nb::arg("names") = none, nb::arg("tags"),
          "Reads the description tags, or writes the given ones.");
}

}  // namespace velkor::families::ifm
