// The IQ2 group of the vendor module, in catalogue order: Iq2CommDriver ..
// Iq2UsbSerial.
#include "families/families.hpp"
#include "families/iq2/iq2_internal.hpp"

namespace velkor::families {

namespace iq2 {
Types &types() {
    static Types t;
    return t;
}
}  // namespace iq2

void define_iq2_classes(nb::module_ &m) {
    iq2::types().module = m;
    iq2::define_comm_classes(m);
    iq2::define_ip_base_driver(m);
    iq2::define_master_driver(m);
    iq2::define_ip_master_and_device(m);
    iq2::define_usb_classes(m);
}

}  // namespace velkor::families
