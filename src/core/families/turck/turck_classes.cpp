// The Turck family's classes in catalogue order: TurckIpBaseDriver,
// TurckIpMasterDriver with its nested TurckMasterCommands, TurckIp.
#include "families/families.hpp"
#include "families/turck/turck_internal.hpp"
#include "host/ops.hpp"

namespace velkor::families {

using namespace velkor::host;

// Each class is created, entered in turck_types() and then filled, so the fill functions and the
// methods they bind can find the class through that table.
void define_turck_classes(nb::module_ &m) {
    using namespace velkor::families::turck;
    auto &fw = velkor::framework::types();
    {
        // The order of the bases decides which one wins when a method exists in several:
        // HttpBaseDriver comes before UdpBaseDriver. Methods that need a particular base therefore
        // call it by name.
        ClassBuilder c(m, "TurckIpBaseDriver", {fw.HttpBaseDriver, fw.UdpBaseDriver, fw.IpCommDriver},
                       "Turck IP base driver.");
        // release() leaves the reference with the table, which holds it without an owner that
        // would drop it later.
        turck_types().TurckIpBaseDriver = c.type().release();
        fill_base_codec(c);
        fill_base_driver(c);
        fill_base_discovery(c);
    }
    {
        ClassBuilder c(m, "TurckIpMasterDriver", {fw.TcpMasterDriver, fw.CommonMasterDriver}, "Turck IP master.");
        turck_types().TurckIpMasterDriver = c.type().release();
        fill_master_events(c);  // the class table comes first
        define_master_commands(c);
        fill_master_access(c);
        fill_master_lifecycle(c);
        fill_master_isdu(c);
        fill_master_ports(c);
        fill_master_pd(c);
    }
    {
        ClassBuilder c(m, "TurckIp", {fw.CommonDrv}, "Turck IP driver.");
        turck_types().TurckIp = c.type().release();
        fill_device_driver(c);
    }
}

}  // namespace velkor::families
