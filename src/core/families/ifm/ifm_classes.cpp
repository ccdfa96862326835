// The ifm classes in catalogue order.
#include "families/families.hpp"
#include "families/ifm/ifm_internal.hpp"

namespace velkor::families {

void define_ifm_classes(nb::module_ &m) {
    ifm::define_comm_driver(m);
    ifm::define_base_driver(m);
    ifm::define_ip_base_driver(m);
    ifm::define_master_driver(m);
    ifm::define_ip_master(m);
}

void define_ifm_usb_classes(nb::module_ &m) { ifm::define_usb(m); }

}  // namespace velkor::families
