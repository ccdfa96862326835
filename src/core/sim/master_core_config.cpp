// SimMasterCore: port configuration with wrong-device detection, the
// data-storage images, the status queries and the event mode.
#include "host/checked.hpp"
#include "sim/master_internal.hpp"

namespace velkor::sim {

namespace {

// The same function is bound as hasConnectionError and registered with the framework in
// fill_core_config, so both give the negated _pluggedin flag as it stands at the call.
nb::object core_has_connection_error(nb::handle self) { return nb::bool_(!truthy(get_attr(self, ID("_pluggedin")))); }

void set_list_item(nb::handle list, nb::handle index, nb::handle value) {
    if (PyObject_SetItem(list.ptr(), index.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The state column is the source. Each query also writes the value back into _portModes, so the
// list on the Python side catches up with the column.
nb::object get_port_mode(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object p = to_int(port);
    HostMaster &h = host_master(self);
    nb::object mode = column_value(Column::cfgPortMode, h.state.get(Column::cfgPortMode, port_index(h, p)));
    set_list_item(get_attr(self, ID("_portModes")), p, mode);
    return mode;
}

bool use_tmg_events(nb::handle self) { return equal(get_attr(self, ID("_masterEventMode")), nb::str("TMG")); }

// The value to store, or none when the argument is None.
std::optional<std::int64_t> stored(nb::handle v) {
    // An empty result makes set_port_config leave the column alone, while 0 is a real value and is
    // stored.
    if (v.is_none()) return std::nullopt;
    return int_of(v);
}

// Works in three stages: resolve and validate the arguments, store them, then compare the
// simulated device with the configured ids. The steps depend on this order, since the device
// comparison needs the mode both before and after the store.
nb::object set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO,
                           nb::handle inBytes, nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer,
                           nb::handle inspLevel, nb::handle vid, nb::handle did, nb::handle lastPort,
                           nb::handle noLock) {
    self.attr(ID("checkValid"))();
    nb::object p = to_int(port);
    HostMaster &h = host_master(self);
    std::size_t i = port_index(h, p);
    MasterState &s = h.state;

    // None for the level, vendor id or device id falls back to the stored value, so the validation
    // sees the combination that will be in force. With vid 5 stored and only did passed, the new
    // did is checked together with 5.
    nb::object level = inspLevel.is_none() ? column_value(Column::cfgInspLevel, s.get(Column::cfgInspLevel, i))
                                           : nb::borrow(inspLevel);
    nb::object v = vid.is_none() ? nb::int_(s.get(Column::cfgVid, i)) : nb::borrow(vid);
    nb::object d = did.is_none() ? nb::int_(s.get(Column::cfgDid, i)) : nb::borrow(did);
    nb::handle(fw().PortmastDriver).attr(ID("checkValidationCfg"))(level, v, d);
    // Has to be read before the mode column changes; it is the "before" half of the comparison
    // that detects a port entering IO-Link.
    bool wasIol = velkor::host::as_int(self.attr(ID("hasIolink"))(p)) > 0;

    // Everything that can fail comes first, so that a value the port cannot
    // hold, or a pin mode that is no mode, changes nothing.
    auto ds = stored(dsCfg), rev = stored(iolVer), lvl = stored(level), vv = stored(v), dd = stored(d),
         dio = stored(pinDIO), cq = stored(pinCQ), in = stored(inBytes), out = stored(outBytes);
    // Asks the driver class about the new mode before any column is written, because this call
    // into Python may raise.
    int iolMode = cq ? velkor::host::as_int(nb::handle(fw().PortmastDriver).attr(ID("_hasIolink"))(pinCQ)) : 0;
    // The truth test comes first so that activated() is not looked up on None.
    bool activates = truthy(pinCQ) && truthy(pinCQ.attr(ID("activated"))());
    if (ds) s.set(Column::cfgDsMode, i, *ds);
    if (rev) s.set(Column::cfgIolRev, i, *rev);
    if (lvl) {
        set_list_item(get_attr(self, ID("_inspLevels")), p, level);
        s.set(Column::cfgInspLevel, i, *lvl);
    }
    // When vid was None, v already holds the stored id, so this writes the same number back; the
    // same goes for did.
    if (vv) s.set(Column::cfgVid, i, *vv);
    if (dd) s.set(Column::cfgDid, i, *dd);
    if (dio) {
        set_list_item(get_attr(self, ID("_dioModes")), p, pinDIO);
        s.set(Column::cfgDioMode, i, *dio);
    }
    if (cq) {
        set_list_item(get_attr(self, ID("_portModes")), p, pinCQ);
        s.set(Column::cfgPortMode, i, *cq);
        // Kept in step with cfgPortMode: both columns change only when a pin mode was passed.
        s.set(Column::iolMode, i, iolMode);
    }
    if (in) s.set(Column::cfgPdInBytes, i, *in);
    if (out) s.set(Column::cfgPdOutBytes, i, *out);

    nb::object code = nb::none(), sim = nb::none();
    bool simTaken = false;
    // With a falsy level no ids are compared and the returned code stays None.
    if (truthy(level)) {
        bool nowIol = velkor::host::as_int(self.attr(ID("hasIolink"))(p)) > 0;
        // Only the step from a mode without IO-Link to one with it is checked. Configuring a port
        // again that was already in IO-Link yields no code.
        if (!wasIol && nowIol) {
            sim = self.attr(ID("_getSimDrv"))(p);
            // simTaken records that the lookup was made, so the activation branch below reuses its
            // result instead of repeating it.
            simTaken = true;
            nb::object simCore = get_attr(sim, ID("core"));
            bool tmg = use_tmg_events(self);
            // The vendor is compared first and hides a device mismatch. Configured 10/20 against a
            // device 11/21 gives 67 in TMG mode, else 0x1802; against 10/21 it gives 68 or 0x1803.
            if (!equal(v, get_attr(simCore, ID("vendorId"))))
                code = nb::int_(tmg ? 67 : 0x1802);
            else if (!equal(d, get_attr(simCore, ID("deviceId"))))
                code = nb::int_(tmg ? 68 : 0x1803);
        }
    }
    // Must follow the writes of inBytes and outBytes, because the device's own lengths replace
    // them. A call with 32/32 for a device with 2 bytes in and 1 out leaves 2 and 1.
    if (activates) {
        if (!simTaken) sim = self.attr(ID("_getSimDrv"))(p);
        if (!sim.is_none()) {
            nb::object simCore = get_attr(sim, ID("core"));
            s.set(Column::cfgPdInBytes, i, int_of(get_attr(simCore, ID("pdInByteLength"))));
            s.set(Column::cfgPdOutBytes, i, int_of(get_attr(simCore, ID("pdOutByteLength"))));
        }
    }
    // Returns the resolved level and ids rather than the arguments, so a caller that passed None
    // learns what was checked.
    return nb::make_tuple(code, p, level, v, d);
}

// 17 -> "1.1": the hexadecimal digits (at least two), dot-separated.
nb::object iol_rev_text(std::int64_t rev) {
    nb::object hex = fmt("%02X", nb::int_(rev));
    std::string digits = nb::cast<std::string>(hex), out;
    // The dot goes before each digit but the first: 16 gives "10" and then "1.0", while 1 is
    // padded to "01" and gives "0.1".
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k) out += '.';
        out += digits[k];
    }
    return nb::str(out.c_str());
}

nb::object get_port_config(nb::handle self, nb::handle port) {
    nb::object p = to_int(port);
    HostMaster &h = host_master(self);
    nb::dict cfg;
    // A port number at or above numPorts gives an empty dict instead of an error, so this test
    // must come before port_index.
    if (!velkor::framework::master_core::less(p, get_attr(self, ID("numPorts")))) return std::move(cfg);
    std::size_t i = port_index(h, p);
    MasterState &s = h.state;
    nb::object dio = column_value(Column::cfgDioMode, s.get(Column::cfgDioMode, i));
    nb::object level = column_value(Column::cfgInspLevel, s.get(Column::cfgInspLevel, i));
    // Refreshes the cached lists from the columns; the getPortMode call below does the same for
    // _portModes.
    set_list_item(get_attr(self, ID("_dioModes")), p, dio);
    set_list_item(get_attr(self, ID("_inspLevels")), p, level);
    cfg["modeCQ"] = self.attr(ID("getPortMode"))(p);
    cfg["modeDIO"] = dio;
    cfg["iolRev"] = iol_rev_text(s.get(Column::cfgIolRev, i));
    cfg["DS"] = column_value(Column::cfgDsMode, s.get(Column::cfgDsMode, i));
    cfg["inspLevel"] = level;
    cfg["vid"] = nb::int_(s.get(Column::cfgVid, i));
    cfg["did"] = nb::int_(s.get(Column::cfgDid, i));
    cfg["inBytes"] = nb::int_(s.get(Column::cfgPdInBytes, i));
    cfg["outBytes"] = nb::int_(s.get(Column::cfgPdOutBytes, i));
    // Present only for an existing port, which sets the result apart from the empty dict above.
    cfg["status"] = nb::str("ok");
    return std::move(cfg);
}

nb::object get_ds_config(nb::handle self, nb::handle port) {
    HostMaster &h = host_master(self);
    return column_value(Column::cfgDsMode, h.state.get(Column::cfgDsMode, port_index(h, to_int(port))));
}

// Has the same six fields as the tuple built in set_data_storage. The list and dict are new on
// each call, so a caller that fills them does not alter a later empty image.
nb::object empty_image() { return nb::make_tuple(0, 0, 0, nb::list(), nb::dict(), 0); }

// Returns the stored tuple itself, not a copy, so its index list and data are shared with the
// master.
nb::object get_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    self.attr(ID("checkValid"))();
    HostMaster &h = host_master(self);
    nb::object image = h.dataStorage.at(port_index(h, port));
    if (!truthy(image)) return empty_image();
    return image;
}

void set_data_storage(nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                      nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
    self.attr(ID("checkValid"))();
    HostMaster &h = host_master(self);
    h.dataStorage.at(port_index(h, port)) = nb::make_tuple(vid, did, chksum, indexList, dsdata, ds0);
}

// A configuration without up- or download is not invalid, and its falsy answer is passed on as it
// is. Otherwise only a missing image counts: one stored with all zeros is still a tuple and
// therefore valid.
nb::object is_ds_invalid(nb::handle self, nb::handle dsCfg, nb::handle port) {
    nb::object up = dsCfg.attr(ID("hasUpOrDownload"))();
    if (!truthy(up)) return up;
    HostMaster &h = host_master(self);
    return nb::bool_(h.dataStorage.at(port_index(h, port)).is_none());
}

nb::object get_status_event_available(nb::handle self, nb::handle port) {
    HostMaster &h = host_master(self);
    if (!port.is_none()) return nb::bool_(h.state.get(Column::eventAvailable, port_index(h, port)) != 0);
    nb::list flags;
    Py_ssize_t n = velkor::host::as_int64(get_attr(self, ID("numPorts")));
    // Goes through the Python attribute for each port, so an override of the method also shapes
    // the list.
    for (Py_ssize_t p = 0; p < n; ++p) flags.append(self.attr(ID("getStatusEventAvailable"))(p));
    return std::move(flags);
}

nb::object get_status_pd_invalid(nb::handle self, nb::handle port) {
    // A port without a simulated device reports its process data as invalid, and the device lookup
    // below is not reached.
    if (!contains(self.attr(ID("getSimDevicePorts"))(), port)) return nb::bool_(true);
    return self.attr(ID("_getSimDev"))(port).attr(ID("getStatusPdInvalid"))();
}

}  // namespace

void fill_core_config(ClassBuilderRef c) {
    nb::object none = nb::none();
    nb::object dsDisabled = member(fw().DataStorageCfg, "DISABLED");
    nb::object iol11 = member(fw().IolVersion, "IOL_11");
    nb::object noCheck = member(fw().InspectionLevel, "NO_CHECK");
    c.def("getPortMode", &get_port_mode, nb::arg("port"), nb::arg("noLock") = false);
    c.def("getPortConfig", &get_port_config, nb::arg("port"));
    // Leaving out arguments is not the same as passing None: setPortConfig(port) keeps both pin
    // modes but resets the lengths to 32, the ids to 0, and the data storage, revision and level
    // to these defaults.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32, nb::arg("dsCfg") = dsDisabled,
          nb::arg("iolVer") = iol11, nb::arg("inspLevel") = noCheck, nb::arg("vid") = 0, nb::arg("did") = 0,
          nb::arg("lastPort") = true, nb::arg("noLock") = false);
    c.def("_useTmgEvents", [](nb::handle self) { return use_tmg_events(self); });
    c.def("_getDsConfig", &get_ds_config, nb::arg("port"));
    // Asks _getDsConfig through the attribute, so an override there decides here too; a mode of 0
    // means not enabled.
    c.def("_isDsEnabled", [](nb::handle self, nb::handle port) {
        return int_of(self.attr(ID("_getDsConfig"))(port)) > 0;
    }, nb::arg("port"));
    c.def("_isDsInvalid", &is_ds_invalid, nb::arg("dsCfg"), nb::arg("port"));
    c.def("getDataStorage", &get_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("setDataStorage", &set_data_storage, nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
          nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("iodd") = none);
    c.def("getStatusEventAvailable", &get_status_event_available, nb::arg("port") = none);
    c.def("getStatusPdInvalid", &get_status_pd_invalid, nb::arg("port"));
    c.def("hasConnectionError", &core_has_connection_error);
    velkor::framework::master_core::register_connection_error_check(c.type(), &core_has_connection_error);
    c.def("readEvent", [](nb::handle, nb::handle, nb::handle) { raise(tk().NotSupportedBySimDeviceException); },
          nb::arg("port") = none, nb::arg("timeout") = 0);
}

}  // namespace velkor::sim
