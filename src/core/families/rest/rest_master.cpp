// RestMasterDriver: the transport-independent REST master.  This file holds
// the class with its tables, constructor, resource paths, request wrappers,
// port count, port status and the hooks of the common master logic, its
// rendering, and the port configuration.  Parameter, process-data,
// data-storage and event operations live in their own files.
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::equal;
using velkor::toolkin::LogOp;

namespace {

nb::object member_of(nb::handle enumType, const char *name) { return get_attr(enumType, nb::str(name)); }
nb::object mode(const char *name) { return member_of(fw().Mode, name); }

bool is_mode(nb::handle v) { return checked(PyObject_IsInstance(v.ptr(), fw().Mode.ptr())) != 0; }

// A mode without a table entry travels as the master's plain text. The type test keeps such a
// value from being asked for activated(), and it counts as not active.
bool activated(nb::handle m) { return is_mode(m) && truthy(m.attr(ID("activated"))()); }

// For keys the reply must have: a missing one raises. Optional members are read with dict_get
// instead, whose result is tested for None.
nb::object item_of(nb::handle d, const char *key) { return nb::borrow(d)[nb::str(key)]; }

nb::object none_list(Py_ssize_t n) {
    nb::list l;
    for (Py_ssize_t i = 0; i < n; ++i) l.append(nb::none());
    return std::move(l);
}

// Sets the REST fields before the common constructor runs, so methods called from there find them.
// The address, transport and command set are filled in by the subclass.
nb::object master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options,
                       nb::handle connect, nb::handle numPorts) {
    set_attr(self, ID("_commAddr"), Py_None);
    set_attr(self, ID("_auth"), Py_None);
    set_attr(self, ID("_tree"), Py_None);
    set_attr(self, ID("_pdOutValid"), Py_True);
    set_attr(self, ID("_cqIqInStates"), Py_None);
    set_attr(self, ID("_cqIqOutStates"), Py_None);
    get_attr(fw().CommonMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, numPorts);
    return nb::none();
}

// Reports a wrong device only if the inspection check says so and the device is not simply lost. A
// falsy check result is passed through unchanged.
nb::object is_wrong_device(nb::handle self, nb::handle iodd) {
    nb::object r = iodd.attr(ID("_checkInspectionLevelWrongDev"))();
    if (!truthy(r)) return r;
    return nb::bool_(!truthy(iodd.attr(ID("_checkLostDev"))()));
}

nb::object three_lists(Py_ssize_t n) {
    nb::list l;
    // none_list is called anew in every round, so the three lists are separate objects and writing
    // to one leaves the others alone.
    for (int i = 0; i < 3; ++i) l.append(none_list(n));
    return std::move(l);
}

// Asks master number 1 for its port count, sizes the per-port lists to it and reads the mode of
// every port. This costs at least one further request per port.
nb::object get_num_ports(nb::handle self, nb::handle options) {
    nb::object caps = master_tlg(self, join(master_adr(nb::int_(1), nb::none()), "capabilities"), stat_of(self, -1L));
    nb::object n = item_of(caps, "numberOfPorts");
    // A count of 0 or None is treated as a malfunction of the master, so the lists below are not
    // built for it.
    if (!truthy(n)) raise(tk().MasterMalfunctionException, self);
    velkor::toolkin::log(frontend_logger(), LogOp::debug, "%s: %s ports detected", get_attr(self, ID("address")), n);
    Py_ssize_t count = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    // -1 alone does not prove a failure, hence the second test. A count that is no integer or is
    // too large raises here.
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    // Status, inspection levels and DIO modes are reset only when the count differs from the known
    // one. Calling this again for an unchanged master keeps what was cached for its ports.
    if (!equal(n, get_attr(self, ID("numPorts")))) {
        set_attr(self, ID("numPorts"), n);
        nb::list zeros;
        for (Py_ssize_t i = 0; i < count; ++i) zeros.append(nb::int_(0));
        set_attr(self, ID("_status"), zeros);
        set_attr(self, ID("_inspLevels"), none_list(count));
        set_attr(self, ID("_dioModes"), none_list(count));
    }
    nb::list modes, active;
    // Comes after the lists are sized, because getPortMode goes through getPortConfig, which may
    // store an inspection level for the port.
    for (Py_ssize_t p = 0; p < count; ++p) modes.append(self.attr(ID("getPortMode"))(nb::int_(p)));
    set_attr(self, ID("_portModes"), modes);
    for (nb::handle m : modes) active.append(nb::bool_(activated(m)));
    set_attr(self, ID("_portsActivated"), active);
    // Unlike the lists above, these two are cleared on every call, even if the count is the same.
    set_attr(self, ID("_cqIqInStates"), three_lists(count));
    set_attr(self, ID("_cqIqOutStates"), three_lists(count));
    return nb::none();
}

nb::object get_port_status(nb::handle self, nb::handle port, nb::handle noLock) {
    return master_tlg(self, join(port_adr(port), "status"), stat_of(self, port), nb::none(), nb::none(), noLock);
}

// Online means exactly the text "DEVICE_ONLINE"; any other text, or a reply without statusInfo,
// gives false. The result is a tuple with that answer twice, followed by the raw text.
nb::object is_port_active(nb::handle self, nb::handle port, nb::handle noLock) {
    nb::object st = self.attr(ID("_getPortStatus"))(port, noLock);
    nb::object info = dict_get(st, nb::str("statusInfo"));
    bool online = equal(info, nb::str("DEVICE_ONLINE"));
    return nb::make_tuple(online, online, info);
}

// Renders the driver as JSON. An invalid driver yields {"PortmastDriver": "invalid"} and nothing
// else is read from it.
nb::object master_repr(nb::handle self) {
    nb::dict out;
    if (!truthy(self.attr(ID("isValid"))())) {
        out["PortmastDriver"] = "invalid";
        return json_dumps(out);
    }
    nb::object info = get_attr(self, ID("_masterInfo"));
    // Called for its side effect: the driver stores the result in _masterInfo, which is read again
    // below. Rendering a driver can thus send a request.
    if (info.is_none() || !truthy(info)) self.attr(ID("getMasterInfo"))();
    nb::object modes = get_attr(self, ID("_portModes"));
    // The modes are enum members, so they are turned into text before the JSON step. A None or
    // empty list is handed on as it is.
    nb::object portInfo = modes;
    if (!modes.is_none() && truthy(modes)) {
        nb::list texts;
        for (nb::handle m : modes) texts.append(to_str(m));
        portInfo = std::move(texts);
    }
    nb::handle undef = tk().module;
    nb::dict inner;
    inner["address"] = get_attr(self, ID("address"));
    inner["driverInfo"] = undef.attr("undefIfNone")(self.attr(ID("getDriverInfo"))());
    inner["masterInfo"] = undef.attr("undefIfNone")(get_attr(self, ID("_masterInfo")));
    inner["portInfo"] = undef.attr("undefIfNone")(portInfo);
    inner["connected"] = self.attr(ID("connected"))();
    out["PortmastDriver"] = inner;
    return json_dumps(out);
}

// -- port configuration

nb::object get_mode_vals(nb::handle self, nb::handle port, nb::handle noLock, nb::handle cqModeOnly) {
    // Reads the port's configuration and translates the master's texts back into framework values
    // by searching the class tables in reverse. A text the tables do not know is returned
    // unchanged instead of raising.
    nb::object stat = stat_of(self, port);
    nb::object cfg = master_tlg(self, join(port_adr(port), "configuration"), stat);
    nb::object modeText = item_of(cfg, "mode");
    nb::object modeCQ = modeText, dsCfg = nb::none(), iolVer = nb::none(), inspLevel = nb::none();
    for (const auto &[key, val] : items_of(get_attr(self, ID("_modeCQmap")))) {
        // One mode can stand for several texts. "IOLINK_MANUAL" and "IOLINK_AUTOSTART" both give
        // OPERATE, but the last one in the tuple also fixes the three settings: DISABLED, IOL_11
        // and NO_CHECK. For "IOLINK_MANUAL" they stay None and are worked out further down.
        if (PyTuple_Check(val.ptr())) {
            if (!contains(val, modeText)) continue;
            modeCQ = key;
            if (equal(modeText, item_at(val, -1))) {
                dsCfg = member_of(fw().DataStorageCfg, "DISABLED");
                iolVer = member_of(fw().IolVersion, "IOL_11");
                inspLevel = member_of(fw().InspectionLevel, "NO_CHECK");
            }
            break;
        }
        if (equal(val, modeText)) {
            modeCQ = key;
            break;
        }
    }
    nb::object status;
    // Only a port in OPERATE has a device state worth asking for; the other modes report "ok"
    // without a request. With cqModeOnly the request is saved as well and the status stays None.
    if (!equal(modeCQ, mode("OPERATE"))) {
        status = nb::str("ok");
    } else if (truthy(cqModeOnly)) {
        status = nb::none();
    } else {
        // Three known states are mapped to the framework's words, and any other text goes out as
        // the master sent it.
        nb::object info = item_of(self.attr(ID("_getPortStatus"))(port), "statusInfo");
        if (equal(info, nb::str("DEVICE_ONLINE")))
            status = nb::str("ok");
        else if (equal(info, nb::str("NOT_AVAILABLE")))
            status = nb::str("not connected");
        else if (equal(info, nb::str("COMMUNICATION_LOST")))
            status = nb::str("error");
        else
            status = info;
    }
    // These may be absent from the reply and then stay None, whereas mode and iqConfiguration must
    // be present.
    nb::object vid = dict_get(cfg, nb::str("vendorId"));
    nb::object did = dict_get(cfg, nb::str("deviceId"));
    nb::object iq = item_of(cfg, "iqConfiguration");
    nb::object modeDIO = iq;
    for (const auto &[key, val] : items_of(get_attr(self, ID("_modeDIOmap")))) {
        if (equal(val, iq)) {
            modeDIO = key;
            break;
        }
    }
    nb::object vab = dict_get(cfg, nb::str("validationAndBackup"));
    nb::object code = nb::none();
    // Turns the text back into its number: "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE" gives 4. A
    // missing or unknown text leaves code at None, and the step below is skipped.
    for (const auto &[key, val] : items_of(get_attr(self, ID("_dsmodeMap")))) {
        if (equal(val, vab)) {
            code = key;
            break;
        }
    }
    // Runs just when the autostart branch has not already fixed the three settings and a number
    // was found.
    if (inspLevel.is_none() && iolVer.is_none() && dsCfg.is_none() && !code.is_none()) {
        // With cqModeOnly the status is None, so statusOk is false even for a port whose device is
        // online.
        bool statusOk = equal(modeCQ, mode("OPERATE")) && equal(status, nb::str("ok"));
        nb::object r = self.attr(ID("_parseDsMode"))(code, port, statusOk, nb::none());
        // _parseDsMode returns inspection level, IO-Link version and data storage, in that order,
        // which differs from the order of the tuple returned below.
        inspLevel = (check(PySequence_GetItem(r.ptr(), 0)));
        iolVer = (check(PySequence_GetItem(r.ptr(), 1)));
        dsCfg = (check(PySequence_GetItem(r.ptr(), 2)));
    }
    // The first six positions match the array in set_port_config, which fills its gaps by index.
    // Changing the order here means changing it there and in get_port_config too.
    return nb::make_tuple(modeCQ, iolVer, dsCfg, inspLevel, vid, did, modeDIO, status);
}

// Wraps the tuple of _getModeVals in a dict. Reading has a side effect: the inspection level of an
// active port is cached, which getPortMode triggers too.
nb::object get_port_config(nb::handle self, nb::handle port, nb::handle noLock, nb::handle cqModeOnly) {
    nb::object v = self.attr(ID("_getModeVals"))(port, noLock, cqModeOnly);
    auto at = [&](Py_ssize_t i) { return (check(PySequence_GetItem(v.ptr(), i))); };
    nb::object modeCQ = at(0), iolVer = at(1), dsCfg = at(2), inspLevel = at(3), vid = at(4), did = at(5);
    // Any version but IOL_11 is shown as "1.0", also None, which is what a port without IO-Link
    // mode has.
    nb::object iolRev = nb::str(equal(iolVer, member_of(fw().IolVersion, "IOL_11")) ? "1.1" : "1.0");
    if (activated(modeCQ) && !inspLevel.is_none()) self.attr(ID("_setCachedInspLevel"))(port, inspLevel, vid, did);
    nb::dict cfg;
    cfg["modeCQ"] = modeCQ;
    cfg["modeDIO"] = at(6);
    cfg["iolRev"] = iolRev;
    cfg["DS"] = dsCfg;
    cfg["inspLevel"] = inspLevel;
    cfg["vid"] = vid;
    cfg["did"] = did;
    // The lengths are not determined here; the keys are present so that callers find the full set.
    cfg["inBytes"] = nb::none();
    cfg["outBytes"] = nb::none();
    cfg["status"] = at(7);
    return std::move(cfg);
}

nb::object set_port_config(nb::handle self, nb::handle port, nb::handle pinCQArg, nb::handle pinDIO,
                           nb::handle inBytes, nb::handle outBytes, nb::handle dsCfgArg, nb::handle iolVerArg,
                           nb::handle inspLevelArg, nb::handle vidArg, nb::handle didArg, nb::handle lastPort,
                           nb::handle noLock) {
    // Writes the configuration as a partial change: what the caller gives as None is either taken
    // from the port's present settings or left out of the request. The local state is updated only
    // after the master has accepted it.
    nb::object stat = stat_of(self, port);
    nb::object adr = join(port_adr(port), "configuration");
    nb::dict body;
    // The order must equal the first six values of _getModeVals, because the loop below copies by
    // index.
    nb::object s[6] = {nb::borrow(pinCQArg), nb::borrow(iolVerArg), nb::borrow(dsCfgArg),
                       nb::borrow(inspLevelArg), nb::borrow(vidArg), nb::borrow(didArg)};
    int nones = 0;
    for (auto &x : s) nones += x.is_none();
    // If all six are None, just the DIO side is to change and the body gets no mode. If some are
    // None, the present settings are read to fill them, since the mode and its checks are sent as
    // one set. With pinCQ left out and the other defaults in force, nones is 1 and one read takes
    // place.
    bool writeCQ = nones < 6;
    if (writeCQ && nones > 0) {
        nb::object vals = self.attr(ID("_getModeVals"))(port, noLock);
        for (Py_ssize_t i = 0; i < 6; ++i)
            if (s[i].is_none()) s[i] = (check(PySequence_GetItem(vals.ptr(), i)));
    }
    nb::object &pinCQ = s[0], &iolVer = s[1], &dsCfg = s[2], &inspLevel = s[3], &vid = s[4], &did = s[5];
    if (writeCQ) {
        nb::object map = get_attr(self, ID("_modeCQmap"));
        nb::object row = dict_get(map, pinCQ);
        // Also catches a present mode that has no table entry: it arrives here as plain text,
        // finds no row and raises.
        if (row.is_none()) raise(tk().NotSupportedError, nb::none(), join(nb::str("CQ mode "), to_str(pinCQ)));
        nb::object text = row;
        // The tuple marks the IO-Link mode, whose text depends on the other settings. Autostart
        // needs data storage, inspection level, vendor and device id all falsy, and a version that
        // is falsy or IOL_11. A vendor id of 888 is enough to make it "IOLINK_MANUAL".
        if (PyTuple_Check(row.ptr())) {
            bool autostart = !truthy(dsCfg) && !truthy(inspLevel) && !truthy(vid) && !truthy(did) &&
                             (!truthy(iolVer) || equal(iolVer, member_of(fw().IolVersion, "IOL_11")));
            text = nb::str(autostart ? "IOLINK_AUTOSTART" : "IOLINK_MANUAL");
        }
        body["mode"] = text;
        // Manual mode must also say how a device is checked. The settings are condensed into a
        // number, which _dsmodeMap turns into the master's text.
        if (equal(text, nb::str("IOLINK_MANUAL"))) {
            nb::object r = self.attr(ID("_cfgToBackupMode"))(inspLevel, dsCfg, iolVer);
            nb::object code = (check(PySequence_GetItem(r.ptr(), 0)));
            nb::object compatible = (check(PySequence_GetItem(r.ptr(), 1)));
            body["validationAndBackup"] = get_attr(self, ID("_dsmodeMap"))[code];
            // The ids are sent only when the chosen mode compares devices; otherwise the body has
            // neither.
            if (truthy(compatible)) {
                body["vendorId"] = vid;
                body["deviceId"] = did;
            }
        }
    }
    // None leaves iqConfiguration out of the body, so this request asks for no change of the DIO
    // side.
    if (!pinDIO.is_none()) {
        nb::object row = dict_get(get_attr(self, ID("_modeDIOmap")), pinDIO);
        if (row.is_none()) raise(tk().NotSupportedError, nb::none(), join(nb::str("DIO mode "), to_str(pinDIO)));
        body["iqConfiguration"] = row;
    }
    try {
        master_tlg(self, adr, stat, body);
    } catch (nb::python_error &e) {
        // The error code is looked at only for request errors. 702 is reported as
        // NotSupportedError, and anything else goes on unchanged.
        if (is_request_error(e) && equal(error_code(e), nb::int_(702)))
            raise(tk().NotSupportedError, "One or more settings are not appliccable");
        throw;
    }
    // Runs after the request, so a refused configuration does not reach the local copy. pinCQ is
    // passed as None when the CQ side was not written.
    self.attr(ID("_updatePortCfg"))(port, writeCQ ? pinCQ : nb::none(), pinDIO, lastPort, noLock);
    // Skipped when any of the three is None, as after a change of the DIO side alone or when the
    // present settings had no value to fill in.
    if (!inspLevel.is_none() && !vid.is_none() && !did.is_none())
        self.attr(ID("_setCachedInspLevel"))(port, inspLevel, vid, did);
    return nb::none();
}

// Tables between framework values and the master's texts. Writing looks up by key and reading
// searches by value, so the texts within one table must differ from each other.
void define_tables(ClassBuilder &c) {
    nb::dict cq;
    cq[mode("INACTIVE")] = "DEACTIVATED";
    cq[mode("SIO_INPUT")] = "DIGITAL_INPUT";
    cq[mode("SIO_OUTPUT")] = "DIGITAL_OUTPUT";
    // The order counts: get_mode_vals takes the last element as the autostart text.
    cq[mode("OPERATE")] = nb::make_tuple("IOLINK_MANUAL", "IOLINK_AUTOSTART");
    c.attr("_modeCQmap", cq);
    nb::dict dio;
    dio[member_of(fw().DioMode, "NOT_SUPPORTED")] = "NOT_SUPPORTED";
    dio[member_of(fw().DioMode, "INPUT")] = "DIGITAL_INPUT";
    dio[member_of(fw().DioMode, "OUTPUT")] = "DIGITAL_OUTPUT";
    c.attr("_modeDIOmap", dio);
    nb::dict ds;
    const char *texts[] = {"NO_DEVICE_CHECK", "TYPE_COMPATIBLE_DEVICE_V1.0", "TYPE_COMPATIBLE_DEVICE_V1.1",
                           "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE", "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"};
    // The position in the array is the number used by _cfgToBackupMode and _parseDsMode, so 0 is
    // "NO_DEVICE_CHECK" and 3 is the text with backup and restore. Reordering the texts would
    // change what is written to the master.
    for (int i = 0; i < 5; ++i) ds[nb::int_(i)] = texts[i];
    c.attr("_dsmodeMap", ds);
}

// Exposes the path builders as static methods, so a path can be formed without a driver instance.
void define_paths(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def_static("_getIolEventAdr", [](nb::handle port) { return iol_event_adr(port); }, nb::arg("port"));
    c.def_static("_getGatewayEventAdr", []() { return gateway_event_adr(); });
    c.def_static("_getDsAdr", [](nb::handle port) { return ds_adr(port); }, nb::arg("port"));
    c.def_static("_getBlockAdr", [](nb::handle port) { return block_adr(port); }, nb::arg("port"));
    c.def_static("_getParamAdr", [](nb::handle index, nb::handle subIdx) { return param_adr(index, subIdx); },
                 nb::arg("index"), nb::arg("subIdx") = 0);
    c.def_static("_getDevAdr", [](nb::handle alias, nb::handle base) { return dev_adr(alias, base); },
                 nb::arg("alias"), nb::arg("base") = none);
    c.def_static("_getDevsAdr", [](nb::handle base) { return devs_adr(base); }, nb::arg("base") = none);
    c.def_static("_getPortAdr",
                 [](nb::handle port, nb::handle masterNumber, nb::handle base) {
                     return port_adr(port, masterNumber, base);
                 },
                 nb::arg("port"), nb::arg("masterNumber") = 1, nb::arg("base") = none);
    c.def_static("_getMasterAdr", [](nb::handle n, nb::handle base) { return master_adr(n, base); },
                 nb::arg("masterNumber"), nb::arg("base") = none);
    c.def_static("_getMastersAdr", [](nb::handle base) { return masters_adr(base); }, nb::arg("base") = none);
    c.def_static("_getGatewayAdr", []() { return gateway_adr(); });
    c.def_static("_getBaseAdr", [](nb::handle base) { return base_adr(base); }, nb::arg("base") = none);
}

// Adds request methods that supply the master's own address, transport and authorisation. All
// three are read at each call, so a session stored by a login applies from the next request on.
void define_wrappers(ClassBuilder &c) {
    nb::object none = nb::none();
    auto rcd = [](const char *name) { return get_attr(rest_types().RestCommDriver, nb::str(name)); };
    (void) rcd;
    c.def("_setTlgValueStr",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle value, nb::handle iodd, nb::handle noLock) {
              // The function is looked up on the RestCommDriver class at call time, whereas
              // _setTlgValue and _getTlg call get_tlg directly.
              return get_attr(rest_types().RestCommDriver, ID("_setTlgValueStr"))(
                  get_attr(self, ID("_commAddr")), get_attr(self, ID("_sendRcv")), adr, stat, value,
                  get_attr(self, ID("_auth")), iodd, noLock);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("value"), nb::arg("iodd") = none, nb::arg("noLock") = false,
          "Set new value");
    c.def("_setTlgValue",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle value, nb::handle iodd, nb::handle noLock) {
              // Timeout 0 is passed here, the same value _getTlg uses by default; this method has
              // no parameter to change it.
              nb::object zero = nb::int_(0);
              return get_tlg(get_attr(self, ID("_commAddr")), get_attr(self, ID("_sendRcv")), adr, stat,
                             value_body(value), get_attr(self, ID("_auth")), iodd, noLock, zero, nb::none());
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("value"), nb::arg("iodd") = none, nb::arg("noLock") = false,
          "Set new value");
    c.def("_getTlg",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle data, nb::handle iodd, nb::handle noLock,
             nb::handle timeout, nb::handle req) {
              return get_tlg(get_attr(self, ID("_commAddr")), get_attr(self, ID("_sendRcv")), adr, stat, data,
                             get_attr(self, ID("_auth")), iodd, noLock, timeout, req);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("data") = none, nb::arg("iodd") = none,
          nb::arg("noLock") = false, nb::arg("timeout") = 0, nb::arg("req") = none,
          "Request data and return result");
    c.def("_getTlgWithNoneCode",
          [](nb::handle self, nb::handle adr, nb::handle stat, nb::handle noneCode, nb::handle data, nb::handle iodd,
             nb::handle noLock, nb::handle timeout) {
              return get_attr(rest_types().RestCommDriver, ID("_getTlgWithNoneCode"))(
                  get_attr(self, ID("_commAddr")), get_attr(self, ID("_sendRcv")), adr, stat, noneCode, data,
                  get_attr(self, ID("_auth")), iodd, noLock, timeout);
          },
          nb::arg("adr"), nb::arg("stat"), nb::arg("noneCode"), nb::arg("data") = none, nb::arg("iodd") = none,
          nb::arg("noLock") = false, nb::arg("timeout") = 0, "Return data or None if code is noneCode");
}

}  // namespace

void fill_rest_ports(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("getPortMode",
          [](nb::handle self, nb::handle port, nb::handle noLock) {
              // cqModeOnly spares the status request, so finding the mode of a port that works in
              // OPERATE takes one request less.
              return item_of(self.attr(ID("getPortConfig"))(port, noLock, nb::arg("cqModeOnly") = true), "modeCQ");
          },
          nb::arg("port"), nb::arg("noLock") = false);
    c.def("getPortConfig", &get_port_config, nb::arg("port"), nb::arg("noLock") = false,
          nb::arg("cqModeOnly") = false);
    // The enum members are fetched while the class is being built, so the framework's types must
    // already exist.
    nb::object ds = get_attr(fw().DataStorageCfg, ID("DISABLED"));
    nb::object iol = get_attr(fw().IolVersion, ID("IOL_11"));
    nb::object insp = get_attr(fw().InspectionLevel, ID("NO_CHECK"));
    // An omitted argument and None mean different things. Left out, dsCfg, iolVer and inspLevel
    // become DISABLED, IOL_11 and NO_CHECK and are written; None keeps the port's present setting.
    // A caller who wants to change the DIO side alone must pass None for all six CQ values.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32, nb::arg("dsCfg") = ds, nb::arg("iolVer") = iol,
          nb::arg("inspLevel") = insp, nb::arg("vid") = 0, nb::arg("did") = 0, nb::arg("lastPort") = true,
          nb::arg("noLock") = false);
}

void define_rest_master(nb::module_ &m) {
    nb::object none = nb::none();
    ClassBuilder c(m, "RestMasterDriver", {fw().CommonMasterDriver}, "REST API master communication driver.");
    // Stored before anything else is built, since RestIpMasterDriver later takes it as a base
    // class.
    rest_types().RestMasterDriver = c.type().release();
    // The three command classes are created inside this class, so they are reached as its
    // attributes.
    define_rest_commands(c.type());
    define_tables(c);
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options"), nb::arg("connect"),
          nb::arg("numPorts"));
    c.def("isWrongDevice", &is_wrong_device, nb::arg("iodd"));
    fill_rest_ports(c);
    fill_rest_params(c);
    fill_rest_events(c);
    fill_rest_pd(c);
    fill_rest_ds(c);
    c.def("_getModeVals", &get_mode_vals, nb::arg("port"), nb::arg("noLock") = false, nb::arg("cqModeOnly") = false);
    // Does nothing, because _getNumPorts already reads the mode of every port.
    c.def("_readPortModes", [](nb::handle self) { return nb::none(); });
    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    c.def("_isPortActive", &is_port_active, nb::arg("port"), nb::arg("noLock") = false);
    // The cycle time is not offered by this driver; a call raises NotImplementedError.
    c.def("_getMasterCycleTime", [](nb::handle self, nb::handle port, nb::handle noLock) -> nb::object {
        raise(PyExc_NotImplementedError);
    }, nb::arg("port"), nb::arg("noLock") = false);
    c.def("_getPortStatus", &get_port_status, nb::arg("port"), nb::arg("noLock") = false);
    // Accepts the common arguments but sends nothing and returns 0.
    c.def("_checkAndReactivateIolinkMode",
          [](nb::handle self, nb::handle port, nb::handle portMode, nb::handle dsCfg, nb::handle outBytes,
             nb::handle checkConn, nb::handle noLock) { return 0; },
          nb::arg("port"), nb::arg("portMode"), nb::arg("dsCfg") = get_attr(fw().DataStorageCfg, ID("DISABLED")),
          nb::arg("outBytes") = 32, nb::arg("checkConn") = false, nb::arg("noLock") = false);
    c.def("_activatePorts",
          [](nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
              // Passes the fixed choice "auto" to the common activation logic. Calling it through
              // self lets a subclass replace that step.
              return self.attr(ID("_activatePortsEx"))(ports, options, "auto", noLock);
          },
          nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = false);
    define_wrappers(c);
    c.def("__repr__", &master_repr, "Returns the object data in JSON format");
    // Declares that both reading and writing of several data items are supported, without asking
    // the master.
    c.def_static("multiDataCapabilities", []() {
        return nb::make_tuple(get_attr(fw().MultiDataCapabilities, ID("READ")),
                              get_attr(fw().MultiDataCapabilities, ID("WRITE")));
    });
    define_paths(c);
}

}  // namespace velkor::families::rest
