// The build order of the simulator module.
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/ops.hpp"
#include "sim/sim.hpp"

namespace velkor::sim {

// Loads the module through build_mimicor, which fills the one shared Types record in steps: the
// module itself, then the imported names, then the base driver, master and device classes, whose
// builders can use what came before.
Types &types() {
    static Types *t = new Types();
    return *t;
}

void define_imports(nb::module_ &m) {
    Types &t = types();
    const char *base = "velkor.base._PortdevBase";
    nb::handle *slots[] = {&t.Toolkin, &t.MultiDataFunc, &t.SubAccMode, &t.IoddBaseDriver,
                           &t.CommonMasterDriver, &t.PortmastDriver, &t.Portdev};
    const char *names[] = {"Toolkin", "MultiDataFunc", "SubAccMode", "IoddBaseDriver",
                           "CommonMasterDriver", "PortmastDriver", "Portdev"};
    for (int i = 0; i < 7; ++i) {
        // The module attribute and the slot both refer to the object; release() leaves the slot's
        // reference undropped, so its bare handle stays valid.
        nb::object v = velkor::host::import_from(base, names[i]);
        m.attr(names[i]) = v;
        *slots[i] = v.release();
    }
}

void build_mimicor(PyObject *module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    velkor::host::attach_nanobind(m);
    types().module = m;
    define_imports(m);
    define_sim_base_driver(m);
    define_sim_master_classes(m);
    define_sim_device_classes(m);
}

}  // namespace velkor::sim
