// The REST family's classes, in catalogue order.
#include "families/families.hpp"
#include "families/rest/rest_internal.hpp"

namespace velkor::families {

void define_rest_classes(nb::module_ &m) {
    rest::define_rest_comm(m);
    rest::define_rest_base(m);
    rest::define_rest_master(m);
    rest::define_rest_ip_master(m);
    rest::define_rest_device(m);
}

}  // namespace velkor::families
