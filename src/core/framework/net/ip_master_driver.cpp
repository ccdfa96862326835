// IpMasterDriver: a network master reaches its event flags, stream queue and
// connection-error flag in its base driver under its own address, and uses
// the base driver's lock as its communication lock.
#include "framework/framework.hpp"
#include "framework/net/net_common.hpp"
#include "host/ops.hpp"

namespace velkor::framework::net {

using namespace velkor::host;

namespace {

nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

// A new empty stream queue: the module's StreamBuffer where it has one, else
// the host's unbounded thread-safe queue.
nb::object new_stream_buffer() {
    nb::object cls = get_attr_opt(types().module, ID("StreamBuffer"));
    if (!cls.is_valid()) cls = nb::borrow(host_class("queue", "Queue"));
    return cls();
}

// Empties a stream queue in place, under its own lock where it shows one.
void empty_stream_buffer(nb::handle q) {
    nb::object mutex = get_attr_opt(q, ID("mutex"));
    nb::object items = get_attr_opt(q, ID("queue"));
    if (mutex.is_valid() && items.is_valid()) {
        mutex.attr(ID("acquire"))();
        try {
            items.attr(ID("clear"))();
        } catch (...) {
            mutex.attr(ID("release"))();
            throw;
        }
        mutex.attr(ID("release"))();
        return;
    }
    nb::handle empty = host_class("queue", "Empty");
    for (;;) {
        try {
            q.attr(ID("get_nowait"))();
        } catch (nb::python_error &e) {
            if (e.matches(empty)) return;
            throw;
        }
    }
}

nb::object ip_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    set_attr(self, ID("_commThreadLock"), get_attr(baseDrv, ID("_threadLock")));
    return nb::none();
}

nb::object clear_stream_buffer(nb::handle self) {
    nb::object buffers = get_attr(base_of(self), ID("_pdStreamBuffer"));
    nb::object address = address_of(self);
    nb::object q = dict_get(buffers, address);
    if (q.is_none())
        buffers[address] = new_stream_buffer();
    else
        empty_stream_buffer(q);
    return nb::none();
}

nb::object get_stream_buffer(nb::handle self) {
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
