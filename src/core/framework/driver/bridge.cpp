// PortmastBridge: the identity of one master as discovery found it.  A plain
// value holder with read-only accessors and a JSON text form.
#include <utility>

#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/format.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// Field, accessor and accessor documentation, in the order of the text form.
struct Field {
    // `field` is the instance attribute that holds the value, `accessor` the Python property that
    // reads it and `key` its label in the text form; the three may differ, as in `_serialNumber`,
    // `serial` and "serial number".
    const char *field, *accessor, *key, *doc;
};
constexpr Field kFields[] = {
    {"_address", "address", "address", "Master address."},
    {"_mac", "mac", "MAC address", "Master MAC address."},
    {"_vendorId", "vendorId", "vendor ID", "Master vendor ID."},
    {"_deviceId", "deviceId", "device ID", "Master device ID."},
    {"_name", "name", "name", "Master station name."},
    {"_vendor", "vendor", "vendor", "Master vendor name."},
    {"_productName", "productName", "product name", "Master product name."},
    {"_productCode", "productCode", "product code", "Master product code."},
    {"_fwVersion", "fwVersion", "firmware version", "Master firmware version."},
    {"_serialNumber", "serial", "serial number", "Master serial number."},
    {"_special", "special", "special", "Master special informations."},
};
// Counted from the table, so the name cache, the loops and the accessors follow when a row is
// added; the `values` array in bridge_init has to be extended by hand.
constexpr size_t kNumFields = sizeof kFields / sizeof kFields[0];

// Returns a borrowed handle to the interned attribute name of row `i`. Each string is made on
// first use and its reference is kept in the static array, so callers must hold the GIL but
// release nothing.
nb::handle field_name(size_t i) {
    static PyObject *names[kNumFields] = {};
    if (!names[i]) names[i] = PyUnicode_InternFromString(kFields[i].field);
    return names[i];
}

// The row is a template argument because a property getter receives only `self`; each row thus
// gets a function of its own.
template <size_t I>
nb::object accessor(nb::handle self) {
    return get_attr(self, field_name(I));
}

void bridge_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle mac,
                 nb::handle vendorId, nb::handle deviceId, nb::handle name, nb::handle vendor,
                 nb::handle productName, nb::handle productCode, nb::handle fwVersion,
                 nb::handle serialNumber, nb::handle special, nb::handle masterDrv) {
    set_attr(self, ID("_base"), baseDrv);
    // Must stay in the order of kFields, since the loop pairs them by index: `values[3]` is
    // deviceId and goes to `_deviceId`.
    nb::handle values[] = {address, mac, vendorId, deviceId, name, vendor,
                           productName, productCode, fwVersion, serialNumber, special};
    for (size_t i = 0; i < kNumFields; ++i) set_attr(self, field_name(i), values[i]);
    // Like `_base`, stored outside the table, so it gets no accessor from there and does not
    // appear in the repr.
    set_attr(self, ID("_master"), masterDrv);
}

nb::str bridge_repr(nb::handle self) {
    nb::dict fields;
    // Reads the attributes at call time; the dict keeps insertion order, so the text follows the
    // table.
    for (size_t i = 0; i < kNumFields; ++i) fields[kFields[i].key] = get_attr(self, field_name(i));
    nb::dict outer;
    outer["PortmastBridge"] = fields;
    return json_dumps(outer);
}

// The fold over `I...` defines one property per table row, from index 0 to kNumFields - 1.
template <size_t... I>
void def_accessors(ClassBuilder &c, std::index_sequence<I...>) {
    (c.def_property(kFields[I].accessor, &accessor<I>, kFields[I].doc), ...);
}

}  // namespace

void define_portmast_bridge(nb::module_ &m) {
    ClassBuilder c(m, "PortmastBridge", {}, "Master identity as found by discovery.");
    c.def("__init__", &bridge_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("mac"),
          nb::arg("vendorId"), nb::arg("deviceId"), nb::arg("name"), nb::arg("vendor"),
          nb::arg("productName"), nb::arg("productCode"), nb::arg("fwVersion"),
          nb::arg("serialNumber"), nb::arg("special") = nb::none(), nb::arg("masterDrv") = nb::none());
    def_accessors(c, std::make_index_sequence<kNumFields>());
    c.def("__repr__", &bridge_repr, "Returns the object data in JSON format");
    // release() hands the reference over without dropping it, so the class stays alive for code
    // that reaches it through types().
    types().PortmastBridge = c.type().release();
}

}  // namespace velkor::framework
