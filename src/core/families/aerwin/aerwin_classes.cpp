// The Aerwin family group of `_Portdev`, in catalogue order.
#include "families/aerwin/aerwin_internal.hpp"
#include "families/families.hpp"

namespace velkor::families {

void define_aerwin_classes(nb::module_ &m) {
    aerwin::define_ip_base(m);
    aerwin::define_master(m);
    aerwin::define_ip_master(m);
    aerwin::define_devices(m, false);
    aerwin::define_ble(m);
    aerwin::define_devices(m, true);
}

}  // namespace velkor::families
