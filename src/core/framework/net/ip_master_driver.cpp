// IpMasterDriver: a network master reaches its event flags, stream queue and
// connection-error flag in its base driver under its own address, and uses
// the base driver's lock as its communication lock.
#include "framework/comm/internal.hpp"
#include "framework/framework.hpp"
#include "framework/net/common.hpp"
#include "host/ops.hpp"
#include "transport/event_queues.hpp"

namespace velkor::framework::net {

using namespace velkor::host;

namespace {

// Read from the object at each call. ip_init stores neither baseDrv nor address, so both must be
// in place before the methods below run.
nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

nb::object ip_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    // The same lock object, not a new one: communication under it excludes a running discover of
    // the base driver, and masters that share a base driver exclude each other.
    set_attr(self, ID("_commThreadLock"), get_attr(baseDrv, ID("_threadLock")));
    return nb::none();
}

nb::object clear_stream_buffer(nb::handle self) {
    nb::object buffers = get_attr(base_of(self), ID("_pdStreamBuffer"));
    nb::object address = address_of(self);
    // An existing queue is emptied in place, so code that already holds it goes on seeing the same
    // object. Only an address without a queue gets a new one.
    nb::object q = dict_get(buffers, address);
    if (q.is_none())
        buffers[address] = velkor::transport::new_stream_buffer();
    else
        velkor::framework::comm::clear_stream_queue(q);
    return nb::none();
}

nb::object get_stream_buffer(nb::handle self) {
    // Raises KeyError for an address without a queue; clearStreamBuffer is what creates a missing
    // one.
    return check(PyObject_GetItem(get_attr(base_of(self), ID("_pdStreamBuffer")).ptr(), address_of(self).ptr()));
}

}  // namespace

void fill_ip_master(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(types().IpMasterDriver);
    c.def("__init__", &ip_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = false);
    c.def("clearStreamBuffer", &clear_stream_buffer);
    c.def("getStreamBuffer", &get_stream_buffer);
    // The flags live in the base driver, keyed by address. This method and the three below put the
    // master's own address in front of their arguments and forward the call.
    c.def("hasConnectionError", [](nb::handle self) {
        return base_of(self).attr(ID("hasConnectionError"))(address_of(self));
    });
    c.def("getLostDeviceInfo", [](nb::handle self, nb::handle port) {
        return base_of(self).attr(ID("getLostDeviceInfo"))(address_of(self), port);
    }, nb::arg("port"));
    c.def("clearStatus", [](nb::handle self, nb::handle port) {
        base_of(self).attr(ID("clearStatus"))(address_of(self), port);
        return nb::none();
    }, nb::arg("port"));
    c.def("_getWrongDeviceInfo", [](nb::handle self, nb::handle port) {
        return base_of(self).attr(ID("_getWrongDeviceInfo"))(address_of(self), port);
    }, nb::arg("port"));
}

}  // namespace velkor::framework::net
