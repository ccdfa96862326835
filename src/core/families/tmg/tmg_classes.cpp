// Class statements of the TMG family, in catalogue order: the protocol class
// with its port commands, the comm-driver marker, the TMG network comm and
// base drivers with the tables and statics every TMG master shares, and the
// TMG USB family.
#include "families/families.hpp"
#include "families/tmg/tmg_internal.hpp"
#include "families/tmg/tmg_ip_internal.hpp"
#include "host/ops.hpp"

namespace velkor::families {

using namespace velkor::host;
using velkor::framework::types;
using namespace velkor::families::tmg;

namespace {

// Builds the Python classes of the family and stores each one it creates in the shared TmgTypes
// record, where later class statements look up their bases. define_tmg_balluff_classes must run
// first, as it creates TmgMasterDriver, which define_tmg_ifm_usb_classes names as a base. Within
// each builder the order counts too: a base handle has to be filled before the class that lists
// it. The two mode maps become class attributes shared by the instances.
nb::object mode(const char *name) { return get_attr(types().Mode, nb::str(name)); }
nb::object dio(const char *name) { return get_attr(types().DioMode, nb::str(name)); }
nb::object raw(int mode, int detail) { return nb::make_tuple(mode, detail); }
// Mode byte 3 appears with details 0, 1 and 2; the extra "def" marks the detail 0 entry among
// them, and each map carries it once.
nb::object raw_default(int mode, int detail) { return nb::make_tuple(mode, detail, "def"); }

// The raw port modes (mode byte, detail) of pin 4 and pin 2.
nb::dict cq_map() {
    nb::dict m;
    // None is a key in its own right, so a lookup with no mode gives 15 instead of a missing key.
    m[nb::none()] = 15;
    m[mode("INACTIVE")] = 0;
    m[mode("PREOPERATE")] = 1;
    m[mode("SIO_INPUT")] = raw_default(3, 0);
    m[mode("SIO_DIAGNOSTIC_INPUT")] = raw(3, 1);
    m[mode("SIO_INVERTED_INPUT")] = raw(3, 2);
    m[mode("SIO_OUTPUT")] = 4;
    m[mode("PREOPERATE_FALLBACK")] = 10;
    m[mode("OPERATE_FALLBACK")] = 11;
    m[mode("OPERATE")] = 12;
    m[mode("FALLBACK")] = 13;
    return m;
}

nb::dict dio_map() {
    nb::dict m;
    m[nb::none()] = 15;
    m[dio("DISABLED")] = 0;
    m[dio("INPUT")] = raw_default(3, 0);
    m[dio("DIAGNOSTIC_INPUT")] = raw(3, 1);
    m[dio("INVERTED_INPUT")] = raw(3, 2);
    m[dio("OUTPUT")] = 4;
    return m;
}

}  // namespace

void define_tmg_balluff_classes(nb::module_ &m) {
    TmgTypes &t = tmg_types();
    t.module = m;

    ClassBuilder master(m, "TmgMasterDriver", {types().CommonMasterDriver}, "TMG master communication driver.");
    // release() gives up ownership without dropping the reference, so the plain handle in t keeps
    // a live class for the rest of the process.
    t.TmgMasterDriver = master.type().release();
    nb::object commands = make_enum(master, "PortCommand", host_class("enum", "IntEnum"),
                                    {{"INACTIVE", nb::int_(0)},
                                     {"IO_LINK", nb::int_(1)},
                                     {"SIO_INPUT", nb::int_(3)},
                                     {"SIO_OUTPUT", nb::int_(4)},
                                     {"FALLBACK", nb::int_(5)},
                                     {"PD_OUT_VALID", nb::int_(6)},
                                     {"PD_OUT_INVALID", nb::int_(7)},
                                     {"OPERATE", nb::int_(8)},
                                     {"RESTART", nb::int_(9)}});
    t.PortCommand = commands.release();
    fill_protocol(master);
    fill_modes(master);
    fill_process_data(master);
    fill_stream_events(master);
    fill_data_storage(master);

    ClassBuilder comm(m, "TmgCommDriver", {}, "TMG communication driver.");
    t.TmgCommDriver = comm.type().release();

    ClassBuilder ipComm(m, "TmgIpCommDriver", {t.TmgCommDriver, types().IpCommDriver}, "TMG IP comm driver.");
    t.TmgIpCommDriver = ipComm.type().release();

    // Python derives its method order from this list: HttpBaseDriver is searched before
    // UdpBaseDriver, and both before TmgIpCommDriver.
    ClassBuilder ipBase(m, "TmgIpBaseDriver", {types().HttpBaseDriver, types().UdpBaseDriver, t.TmgIpCommDriver},
                        "TMG IP base driver.");
    ipBase.attr("_modeCQmap", cq_map());
    ipBase.attr("_modeDIOmap", dio_map());
    fill_ip_base_statics(ipBase);
    t.TmgIpBaseDriver = ipBase.type().release();
    define_tmg_ip_family(m);  // the network masters, Balluff and TmgIp
}

void define_tmg_ifm_usb_classes(nb::module_ &m) {
    TmgTypes &t = tmg_types();
    // t.TmgUsbCommDriver is read as a base of the master class below, so the comm driver has to be
    // defined before it.
    define_usb_base_driver(m);
    define_usb_comm_driver(m);
    ClassBuilder master(m, "TmgUsbSerialMasterDriver",
                        {types().UsbSerialMasterDriver, t.TmgUsbCommDriver, t.TmgMasterDriver},
                        "TMG USB master driver.");
    t.TmgUsbSerialMasterDriver = master.type().release();
    define_usb_master_nested(master);
    fill_usb_master(master);
    define_usb_device(m);
}

}  // namespace velkor::families
