// The master classes of the simulator, in build order: SimMasterCommon,
// SimMasterCore and SimMasterDriver.
#include "sim/master_internal.hpp"

namespace velkor::sim {

namespace {

void define_common(nb::module_ &m) {
    ClassBuilder c(m, "SimMasterCommon", {types().PortmastDriver}, "Simulation master common");
    nb::object errors = get_attr(types().CommonMasterDriver, ID("_isduErrors"));
    c.attr("isduErrorsDef", errors[nb::str("STD")]);
    // The lambdas look up SimBaseDriver and Sim in the module when they are called, so both names
    // may be defined after this class.
    c.def_static("getBaseDriverType", []() { return get_attr(types().module, ID("SimBaseDriver")); });
    c.def_static("getDriverType", []() { return get_attr(types().module, ID("Sim")); });
    c.def_static("driverName", []() {
        return get_attr(types().module, ID("SimBaseDriver")).attr(ID("driverName"))();
    });
    c.def_static("multiDataCapabilities", []() {
        nb::handle caps = fw().MultiDataCapabilities;
        return nb::make_tuple(member(caps, "READ"), member(caps, "READ_PROCESSDATA"),
                              member(caps, "READ_DIGITAL_INPUT"), member(caps, "WRITE"),
                              member(caps, "WRITE_PROCESSDATA"), member(caps, "WRITE_DIGITAL_OUTPUT"),
                              member(caps, "MULTI_PORT"));
    });
    // release gives up the reference without lowering its count, so the class object stays alive
    // after the builder is gone.
    types().SimMasterCommon = c.type().release();
}

}  // namespace

void define_sim_master_classes(nb::module_ &m) {
    define_views(m);
    // Has to run before the two builders below: both read types().SimMasterCommon as their base
    // class, and it is set at the end of define_common.
    define_common(m);

    ClassBuilder core(m, "SimMasterCore", {types().SimMasterCommon}, "IODD simulation master core.");
    fill_core_identity(core);
    fill_core_info(core);
    fill_core_config(core);
    fill_core_data(core);
    fill_core_stream(core);
    // Stored only after the fill functions have added their members, so code that reads
    // types().SimMasterCore during the filling does not find this class there yet.
    types().SimMasterCore = core.type().release();

    ClassBuilder drv(m, "SimMasterDriver", {types().SimMasterCommon}, "IODD simulation master.");
    fill_driver(drv);
    fill_driver_events(drv);
    fill_driver_multidata(drv);
    types().SimMasterDriver = drv.type().release();
}

}  // namespace velkor::sim
