// The build order of the framework module.
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

Types &types() {
    // Allocated on first use and never deleted, so no destructor runs over the host objects it
    // holds at process exit.
    static Types *t = new Types();
    return *t;
}

void build_portdevbase(PyObject *module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    velkor::host::attach_nanobind(m);
    types().module = m;
    // The define steps come before the fill steps, because a fill step reopens classes it finds in
    // types(). Among the define steps, IoddBaseDriver must be in the table before
    // define_net_base_drivers takes it as a base.
    define_startup(m);
    define_hybrid_method(m);
    define_fork_child();
    define_module_enums(m);
    define_dbg_lock(m);
    define_iodd_base_driver(m);
    define_portmast_bridge(m);
    define_portmast_driver(m);
    define_portdev(m);
    define_common_classes(m);
    define_net_base_drivers(m);
    define_ble_comm_classes(m);
    define_ip_serial_classes(m);
    finish_module_body(m);
    fill_device_driver(m);
    fill_data_storage(m);
    fill_master_core(m);
    fill_master_events(m);
    fill_master_streaming(m);
    fill_common_master(m);
    fill_base_master(m);
    fill_serial_transport(m);
    fill_ble_transport(m);
    fill_net_transports(m);
    fill_comm_drivers(m);
}

}  // namespace velkor::framework
