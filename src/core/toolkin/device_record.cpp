// IoddDev: one device found at a master port, as handed to the user.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "toolkin/records.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::toolkin::records {

using namespace velkor::host;

namespace {

// Describes one device by the fields handed over, and works out the user's view of it on access.
// dev_init stores the fields, converting the page keys once if matlab naming is on. Vendor ID,
// device ID, revision and ISDU support go through _getPage, which tries both key forms, while port
// builds on portId, which asks the master's base driver about numbering. Equality and repr use
// these properties rather than the stored fields, so they follow the same rules. The two
// deprecated names log first and then forward to their successors.
void dev_init(nb::handle self, nb::handle master, nb::handle address, nb::handle port,
              nb::handle masterName, nb::handle masterProdCode, nb::handle devIdent,
              nb::handle page1, nb::handle recordFieldNaming) {
    bool matlab = is_matlab_naming(recordFieldNaming);  // before any field is stored
    set_attr(self, ID("_recordFieldNaming"), nb::bool_(matlab));
    nb::object page = nb::borrow(page1);
    // An empty or missing page is stored as given; the later truth tests take it as no page at
    // all.
    if (truthy(page) && matlab) page = dict_matlab_replace(page);
    set_attr(self, ID("_master"), master);
    set_attr(self, ID("_address"), address);
    set_attr(self, ID("_port"), port);
    set_attr(self, ID("_masterName"), masterName);
    set_attr(self, ID("_masterProdCode"), masterProdCode);
    set_attr(self, ID("_devIdent"), devIdent);
    set_attr(self, ID("_page1"), page);
}

nb::object address(nb::handle self) { return get_attr(self, ID("_address")); }

// The port as the user counts it: from 1 when the master's base driver says so.
nb::object port_id(nb::handle self) {
    nb::object port = get_attr(self, ID("_port"));
    nb::object master = get_attr(self, ID("_master"));
    // A record without a master has no base driver to ask about numbering, so the stored port
    // stands.
    if (master.is_none()) return port;
    nb::object numbering = get_attr(get_attr(master, ID("baseDrv")), ID("portNumbering"));
    if (!truthy(numbering)) return port;
    // With numbering set, stored port 0 is given out as 1; the stored value itself does not
    // change.
    PyObject *r = PyNumber_Add(port.ptr(), nb::int_(1).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object port(nb::handle self) {
    // Uses portId, not the stored _port: address A with stored port 0 gives (A, 1) when the
    // master's ports count from 1.
    return nb::make_tuple(get_attr(self, ID("_address")), get_attr(self, ID("portId")));
}

nb::object driver(nb::handle self) {
    nb::object master = get_attr(self, ID("_master"));
    // A text rather than an error, so that repr, which reads this property, also works without a
    // master.
    if (master.is_none()) return nb::str("undefined");
    return master.attr(ID("driverName"))();
}

nb::object master_name(nb::handle self) { return undef_if_none(get_attr(self, ID("_masterName"))); }

nb::object master_product_code(nb::handle self) {
    return undef_if_none(get_attr(self, ID("_masterProdCode")));
}

// Deprecated accessors log through the front-end's logger at every read.
void log_deprecated(const char *text) {
    nb::object frontend = get_attr(types().CommonDriverManager, ID("iodd"));
    nb::object logger = get_attr(frontend, ID("_logger"));
    logger.attr(ID("deprecated"))(nb::str(text));
}

nb::object name(nb::handle self) {
    log_deprecated("name: use \"masterName\" instead.");
    return get_attr(self, ID("masterName"));
}

nb::object product_code(nb::handle self) {
    log_deprecated("productCode: use \"masterProductCode\" instead.");
    return get_attr(self, ID("masterProductCode"));
}

nb::object get_page(nb::handle self, nb::handle fld) {
    nb::object page = get_attr(self, ID("_page1"));
    // Without a page the answer is None, so vendorId and its siblings give None instead of
    // raising; a page that lacks the key raises at the lookup below.
    if (!truthy(page)) return nb::none();
    nb::object key = nb::borrow(fld);
    // The name as given first: a page stored through _setPage1 keeps its
    // original keys also under "matlab" naming.
    if (!contains(page, key) && truthy(get_attr(self, ID("_recordFieldNaming")))) key = convert_matlab_field_name(key);
    return page[key];
}

template <const char *Field>
nb::object page_field(nb::handle self) {
    // Called as an attribute of the object, so a subclass that overrides _getPage changes these
    // properties too.
    return self.attr(ID("_getPage"))(nb::str(Field));
}

constexpr char kVendorId[] = "Vendor ID";
constexpr char kDeviceId[] = "Device ID";
constexpr char kRevision[] = "IO-Link Version ID";
constexpr char kFrameCapability[] = "Frame Capability";

nb::object isdu_supported(nb::handle self) {
    nb::object capability = page_field<kFrameCapability>(self);
    // None means that the page gives no frame capability, which differs from an IsduSupport entry
    // that is false.
    if (!truthy(capability)) return nb::none();
    return capability[nb::str("IsduSupport")];
}

nb::object page1(nb::handle self) { return get_attr(self, ID("_page1")); }

nb::object device_identifier(nb::handle self) {
    nb::object ident = get_attr(self, ID("_devIdent"));
    // An empty identification reads as None too, so callers have one absent value to test for.
    if (!truthy(ident)) return nb::none();
    return ident;
}

// The new page shows at the next read of the properties built on it, since none of them keeps a
// value.
void set_page1(nb::handle self, nb::handle page) { set_attr(self, ID("_page1"), page); }

nb::object get_type() { return nb::borrow(types().IoddDev); }

// Same device type at the same master address and user port.
bool dev_eq(nb::handle self, nb::handle obj) {
    // port is the pair of address and portId, so equal devices at the same port number of two
    // master addresses still differ.
    return agree(self, obj, {ID("vendorId"), ID("deviceId"), ID("port")});
}

nb::str dev_repr(nb::handle self) {
    nb::dict master;
    // Reads masterName and masterProductCode, not name and productCode, which would log a
    // deprecation at each repr.
    master["name"] = get_attr(self, ID("masterName"));
    master["productCode"] = get_attr(self, ID("masterProductCode"));
    nb::dict dev;
    dev["vendorId"] = get_attr(self, ID("vendorId"));
    dev["deviceId"] = get_attr(self, ID("deviceId"));
    dev["driver"] = get_attr(self, ID("driver"));
    dev["master"] = master;
    dev["port"] = get_attr(self, ID("port"));
    dev["deviceIdentifier"] = get_attr(self, ID("deviceIdentifier"));
    return render_record(nb::str("IoddDevice"), dev);
}

}  // namespace

void define_device_record(nb::module_ &m) {
    ClassBuilder c(m, "IoddDev", {}, "IO-Link device found at a master port.");
    c.def("__init__", &dev_init, nb::arg("master"), nb::arg("address"), nb::arg("port"),
          nb::arg("masterName"), nb::arg("masterProdCode"), nb::arg("devIdent") = nb::none(),
          nb::arg("page1") = nb::none(), nb::arg("recordFieldNaming") = "original");
    c.def_property("address", &address, "Master address");
    c.def_property("portId", &port_id, "Port number as the user counts it");
    c.def_property("port", &port, "Port: (master address, port number)");
    c.def_property("driver", &driver, "Driver name of the master");
    c.def_property("masterName", &master_name, "Master product name");
    c.def_property("masterProductCode", &master_product_code, "Master product code");
    c.def_property("name", &name, "Master product name (deprecated: use masterName)");
    c.def_property("productCode", &product_code,
                   "Master product code (deprecated: use masterProductCode)");
    c.def_property("vendorId", &page_field<kVendorId>, "Vendor ID");
    c.def_property("deviceId", &page_field<kDeviceId>, "Device ID");
    c.def_property("ioLinkRevision", &page_field<kRevision>, "IO-Link revision");
    c.def_property("isduSupported", &isdu_supported, "ISDU supported");
    c.def_property("page1", &page1, "Direct parameter page 1");
    c.def_property("deviceIdentifier", &device_identifier, "Device identification");
    c.def("_getPage", &get_page, nb::arg("fld"));
    c.def("_setPage1", &set_page1, nb::arg("page1"));
    c.def_static("_getType", &get_type);
    c.def("__eq__", &dev_eq, nb::arg("obj"));
    // Equal records are not interchangeable keys: no hash.
    c.attr("__hash__", nb::none());
    c.def("__repr__", &dev_repr);
    // _getType reads this slot when called, so it must be filled before then; release() keeps the
    // class referenced from here.
    types().IoddDev = c.type().release();
}

}  // namespace velkor::toolkin::records
