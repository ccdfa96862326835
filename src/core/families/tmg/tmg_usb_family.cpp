// The TMG USB family: the master driver's own operations (construction,
// firmware-dependent port configuration, master information, activation
// entry, rendering, data-storage transfers), its command set and status
// enumeration; the base driver, comm driver and device driver.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "families/tmg/tmg_internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/number_text.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::equal;
using velkor::framework::master_core::HeldLock;
using velkor::framework::master_core::registry;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

// base_discover passes this as a one-element tuple to limit the serial search.
constexpr long kUsbVendorId = 0x2843;

nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

// ---- master driver

void master_init(nb::handle self, nb::handle baseDrv, nb::handle address, nb::handle options, nb::handle connect) {
    // Present before the first base constructor runs, so code called from there finds an empty
    // buffer instead of a missing attribute.
    set_attr(self, ID("nextdata"), nb::bytes("", 0));
    // The base constructors are called by name in a fixed order: comm driver, TMG master, USB
    // serial master. What a later one sets replaces what an earlier one set. The port count starts
    // at 0 here.
    get_attr(types().UsbCommDriver, ID("__init__"))(self);
    get_attr(tmg_types().TmgMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect, 0);
    get_attr(types().UsbSerialMasterDriver, ID("__init__"))(self, baseDrv, address, options, connect);
    // The command set is given the master itself, so it is created after the base constructors
    // have run.
    set_attr(self, ID("commands"), tmg_types().TmgUsbMasterCommands(self));
    // Connecting comes last, because from then on the other methods may run and need the
    // attributes set above.
    connect_on_construction(self, options, connect);
}

// A firmware version is 3.2.0 or later: dot-separated hexadecimal
// components compared numerically, missing trailing ones counting as 0.
bool firmware_3_2_or_later(nb::handle info) {
    // Without master information the firmware counts as older, so usb_set_port_config falls back
    // to the rule for old versions.
    if (info.is_none() || !truthy(info)) return false;
    nb::object fw = info.attr("get")("Firmware Version");
    if (!PyUnicode_Check(fw.ptr()) || nb::len(fw) == 0) return false;
    std::string text = velkor::host::text_bytes(fw);
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    // Each pass cuts one component at the next dot. "3.A.1" gives 3, 10 and 1.
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part(text);
        part = part.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // An empty component, as in "3..1" or "3.2.", makes the whole version unreadable. The
        // limit of 8 characters keeps the value within 32 bits, which is the size of unsigned long
        // on some platforms.
        if (part.empty() || part.size() > 8) return false;
        // Hexadecimal digits, after white space other than a blank.
        part.remove_prefix(std::min(part.find_first_not_of("\t\n\v\f\r"), part.size()));
        std::optional<std::uint64_t> v = velkor::proto::parse_hex(part);
        if (!v) return false;
        parts.push_back((unsigned long) *v);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const unsigned long ref[3] = {3, 2, 0};
    for (std::size_t i = 0; i < std::max<std::size_t>(parts.size(), 3); ++i) {
        unsigned long a = i < parts.size() ? parts[i] : 0, b = i < 3 ? ref[i] : 0;
        // The first difference decides. "3.10" is later than 3.2 because hexadecimal 10 is 16, and
        // "3.1.FF" is earlier whatever its last part.
        if (a != b) return a > b;
    }
    return true;
}

// Raises NotSupportedError with a text such as: Setting mode "FALLBACK" not supported by this
// master, followed by the address.
[[noreturn]] void not_supported(const char *what, nb::handle name, nb::handle address) {
    nb::object text = percent_format(nb::str("%s \"%s\" not supported by this master: %s"),
                                     nb::make_tuple(nb::str(what), name, address));
    raise(tk().NotSupportedError, text);
}

// Accepts a member or its raw value. The raw value is first turned into a member by calling the
// enum, so the message can show a name instead of a number.
nb::object member_name(nb::handle value, nb::handle enumType) {
    nb::object member = is_instance(value, enumType) ? nb::borrow(value) : enumType(value);
    return get_attr(member, ID("name"));
}

// Refuses what this master cannot do, lets TmgMasterDriver configure the port and then reads the
// mode back to confirm it. The refusals come before the configuration call, so a refused call
// leaves the port as it was.
void usb_set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                         nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel,
                         nb::handle vid, nb::handle did, nb::handle lastPort, nb::handle noLock, nb::handle checkArg) {
    nb::handle Mode = types().Mode;
    if (!pinCQ.is_none())
        for (const char *fallback : {"OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"})
            if (equal(pinCQ, get_attr(Mode, nb::str(fallback))))
                not_supported("Setting mode", nb::str(fallback), address_of(self));
    if (!dsCfg.is_none()) {
        nb::handle Ds = types().DataStorageCfg;
        auto is = [&](const char *name) { return equal(dsCfg, get_attr(Ds, nb::str(name))); };
        // From firmware 3.2.0 on, ENABLED and UPLOAD are refused and other settings pass. Before
        // that, or with unknown firmware, DISABLED and ENABLED pass and the rest is refused. The
        // version comes from the stored _masterInfo, without a new request.
        bool refused = firmware_3_2_or_later(get_attr(self, ID("_masterInfo"))) ? (is("ENABLED") || is("UPLOAD"))
                                                                                : !(is("DISABLED") || is("ENABLED"));
        if (refused) not_supported("Setting data storage config", member_name(dsCfg, Ds), address_of(self));
    }
    // Called on the base class, since a call through self would come straight back to this
    // override.
    get_attr(tmg_types().TmgMasterDriver, ID("setPortConfig"))(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg,
                                                                iolVer, inspLevel, vid, did, lastPort, noLock, checkArg);
    // Leaves the port a quarter of a second to take up the new mode before it is read back. The
    // wait also applies when no mode was requested.
    velkor::framework::master_core::sleep_seconds(0.25);
    // Without a requested mode there is nothing to compare.
    if (pinCQ.is_none()) return;
    nb::object mode = self.attr(ID("getPortMode"))(port, noLock);
    // By now the configuration has been sent, and nothing here takes it back. The exception tells
    // the caller that the port reports another mode than the one requested.
    if (!equal(mode, pinCQ))
        raise_driver(percent_format(nb::str("Could not set mode %s to %s"), nb::make_tuple(to_str(mode), to_str(pinCQ))));
}

// Asks the master with frame 0x67 and has TmgIpBaseDriver's parser turn the payload into the
// information, so USB and network masters share one format. None stands for a master without an
// open handle; image_is_v3 and usb_repr both allow for it.
nb::object usb_master_info(nb::handle self, nb::handle noLock) {
    if (get_attr(self, ID("handle")).is_none()) return nb::none();
    Exchange e = process(self, telegram(0x67, 0), stat_of(self, -1), {.retPort = Py_True, .noLock = noLock});
    return get_attr(tmg_types().TmgIpBaseDriver, ID("_getMasterInfo"))(e.payload, address_of(self));
}

// Renders the driver as JSON. The query for master information is skipped while the thread lock is
// held, so printing the object during a transfer does not have to wait for the line.
nb::str usb_repr(nb::handle self) {
    bool locked = truthy(get_attr(self, ID("_threadLock")).attr("locked")());
    nb::dict outer;
    // An invalid driver is reported by a single word, before calls that would need a working
    // connection.
    if (!truthy(self.attr(ID("isValid"))())) {
        outer["PortmastDriver"] = "invalid";
        return json_dumps(outer);
    }
    nb::object info = nb::none();
    if (!locked) {
        try {
            info = self.attr(ID("getMasterInfo"))();
        } catch (nb::python_error &e) {
            // An ordinary error becomes the text shown as masterInfo, so a failed request does not
            // make the rendering fail. An interrupt is still raised.
            if (!e.matches(PyExc_Exception)) throw;
            info = to_str(e.value());
        }
    }
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::object ports = modes;
    // Port modes are turned into strings for the JSON output. None or an empty value is passed on
    // as it is.
    if (!modes.is_none() && truthy(modes)) {
        nb::list l;
        for (nb::handle m : modes) l.append(to_str(m));
        ports = l;
    }
    // Applied to the address, driver information, master information and port list, since any of
    // these may be None here, for example masterInfo while the lock is held.
    nb::object undefIfNone = get_attr(tk().module, ID("undefIfNone"));
    nb::dict d;
    d["address"] = undefIfNone(address_of(self));
    d["driverInfo"] = undefIfNone(self.attr(ID("getDriverInfo"))());
    d["masterInfo"] = undefIfNone(info);
    d["portInfo"] = undefIfNone(ports);
    d["connected"] = self.attr(ID("connected"))();
    outer["PortmastDriver"] = d;
    return json_dumps(outer);
}

// The V3 image layout for firmware 3.x; no master information: no transfer.
bool image_is_v3(nb::handle self) {
    // Asks the master instead of using the stored _masterInfo, so the layout follows the firmware
    // that is connected now.
    nb::object info = self.attr(ID("getMasterInfo"))();
    nb::object fw = (info.is_none() || !truthy(info)) ? nb::object(nb::none()) : info.attr("get")("Firmware Version");
    // None and other non-string versions stop here, before a transfer starts with a guessed
    // layout.
    if (!PyUnicode_Check(fw.ptr()))
        raise_driver(percent_format(nb::str("No master information for data storage: %s"),
                                    nb::make_tuple(address_of(self))));
    // A plain prefix test including the dot: "3.1" matches, "30.1" does not. Unlike the check for
    // port configuration, it makes no difference between 3.1 and 3.2.
    return truthy(fw.attr("startswith")("3."));
}

// Reads the raw image within the transfer scope and decodes it after the scope has closed, so the
// line is not kept busy while the data is unpacked.
nb::object usb_get_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    // Asked before the scope is entered, because getMasterInfo runs its own exchange with noLock
    // left at False and the scope works on that same thread lock.
    bool isV3 = image_is_v3(self);
    nb::object raw;
    {
        TransferScope scope(self, get_attr(self, ID("_threadLock")));
        // One request, answered chunk by chunk: one exchange.
        raw = line_exchange(self, [&] { return self.attr(ID("_readDataStorage"))(port, iodd); });
    }
    return self.attr(ID("_processDataStorageData"))(item_of(raw, 0), item_of(raw, 1), isV3);
}

// Writes a data-storage image built from the given IDs, checksum and index data.
void usb_set_data_storage(nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                          nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
    bool isV3 = image_is_v3(self);
    // The image is complete before the scope begins, so an error in the arguments is raised before
    // the transfer has started.
    nb::object image = self.attr(ID("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0, isV3);
    // Lives until the function returns and therefore covers the whole write, also when it ends
    // with an exception.
    TransferScope scope(self, get_attr(self, ID("_threadLock")));
    self.attr(ID("_writeDataStorage"))(port, image, iodd);
}

// Sends one chunk of a data-storage image and returns the answer's first item, or None for a chunk
// that gets no answer.
nb::object usb_set_chunk(nb::handle self, nb::handle port, nb::handle cnt, nb::handle data, nb::handle stat,
                         nb::handle iodd) {
    nb::object t = self.attr(ID("_genDataStorageChunk"))(port, cnt, data);
    // Bit 0x80 of the counter marks a chunk whose answer is awaited: 0x03 is just sent, 0x83 is
    // sent and answered. The exchange passes noLock, so locking is left to the caller, as
    // usb_set_data_storage does with its scope.
    if (as_long(cnt) & 0x80) {
        nb::object r = self.attr(ID("_processTMG"))(t, stat, nb::arg("iodd") = iodd, nb::arg("retPort") = true,
                                                   nb::arg("noLock") = true);
        return item_of(r, 0);
    }
    // Nothing is received here, so the caller must not expect a status for this chunk.
    self.attr(ID("_sendTMGdata"))(t);
    return nb::none();
}

// ---- base driver

void base_init(nb::handle self, nb::handle driverPaths, nb::handle options, nb::handle portNumbering) {
    get_attr(types().SerialBaseDriver, ID("__init__"))(self, driverPaths, options, portNumbering);
    set_attr(self, ID("_version"), nb::str("1.6.13"));
    set_attr(self, ID("_build"), nb::str("0005"));
    set_attr(self, ID("_datum"), nb::str("2024/11/21"));
    set_attr(self, ID("_active"), Py_True);
    // Registration comes last, so the registry gets a driver whose version and active fields are
    // already set.
    registry().attr(ID("addBaseDriver"))(self);
}

nb::object base_discover(nb::handle self, nb::handle address, nb::handle options, nb::handle match, nb::handle info,
                         nb::handle noLock) {
    // The search itself is done by _getSerialMasters; this override contributes the vendor ID and
    // passes the caller's filters on.
    return self.attr(ID("_getSerialMasters"))(nb::make_tuple(kUsbVendorId), 0, address, options, match, info, noLock);
}

}  // namespace

void fill_usb_master(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false), t = nb::bool_(true);
    c.def("__init__", &master_init, nb::arg("baseDrv"), nb::arg("address"), nb::arg("options") = none,
          nb::arg("connect") = f);
    // The enum defaults are resolved at registration, so these types must exist before this
    // function is called.
    nb::handle ds = types().DataStorageCfg, iol = types().IolVersion, insp = types().InspectionLevel;
    // The default DISABLED passes both firmware rules in usb_set_port_config, so a call that
    // leaves dsCfg out is not refused on that account. Process data defaults to 32 bytes in each
    // direction.
    c.def("setPortConfig", &usb_set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32, nb::arg("dsCfg") = get_attr(ds, ID("DISABLED")),
          nb::arg("iolVer") = get_attr(iol, ID("IOL_11")), nb::arg("inspLevel") = get_attr(insp, ID("NO_CHECK")),
          nb::arg("vid") = 0, nb::arg("did") = 0, nb::arg("lastPort") = t, nb::arg("noLock") = f,
          nb::arg("check") = t);
    c.def("getMasterInfo", &usb_master_info, nb::arg("noLock") = f);
    c.def("getDataStorage", &usb_get_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("setDataStorage", &usb_set_data_storage, nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
          nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("iodd") = none);
    // Activation goes to _activatePortsEx with the fixed argument "auto".
    c.def("_activatePorts", [](nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
        return self.attr(ID("_activatePortsEx"))(ports, options, "auto", noLock);
    }, nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = f);
    c.def("_setDataStorageChunk", &usb_set_chunk, nb::arg("port"), nb::arg("cnt"), nb::arg("data"), nb::arg("stat"),
          nb::arg("iodd") = none);
    fill_usb_transport(c);
    c.def("__repr__", &usb_repr);
    // These four static methods look their types up when called, not when registered. The base and
    // device driver classes may therefore be defined after the master.
    c.def_static("driverName", []() { return get_attr(tmg_types().TmgUsbSerialBaseDriver, ID("driverName"))(); });
    c.def_static("getBaseDriverType", []() { return nb::borrow(tmg_types().TmgUsbSerialBaseDriver); });
    c.def_static("getDriverType", []() { return nb::borrow(tmg_types().TmgUsbSerial); });
}

// Creates the command set and the status enum inside the master class and stores both in
// tmg_types. This has to happen before the first master is constructed, as master_init calls
// TmgUsbMasterCommands.
void define_usb_master_nested(nb::handle master) {
    ClassBuilder cmds(master, "TmgUsbMasterCommands", {tk().MasterCommands}, "TMG-USB master commands.");
    cmds.def("__init__", [](nb::handle self, nb::handle m) { get_attr(tk().MasterCommands, ID("__init__"))(self, m); },
             nb::arg("master"));
    nb::object none = nb::none();
    // Takes the full parameter list with defaults, so a call with these names binds normally and
    // then gets the driver error instead of a TypeError.
    cmds.def("setTransparentMode",
             [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                nb::handle, nb::handle, nb::handle, nb::handle) {
                 raise_driver(nb::str("Transparent-Mode yet not supported"));
             },
             nb::arg("tPowerDown1") = 0, nb::arg("tRecover1") = 0, nb::arg("initiateWakeup") = false,
             nb::arg("tWakeup") = 0, nb::arg("transmissionFlags") = 1, nb::arg("baudrate") = 38400,
             nb::arg("tMinWait") = 1000, nb::arg("tWaitReturn") = 0, nb::arg("tPowerDown2") = 0,
             nb::arg("startPattern") = "", nb::arg("returnPattern") = "");
    // release gives up ownership, so the stored handle keeps the type alive without a destructor
    // that would later drop it.
    tmg_types().TmgUsbMasterCommands = cmds.type().release();

    // SS_MASK is 16 + 2 + 1 and picks out the connection state; the flags 4 and 8 lie outside it.
    // A status of 13 (8 + 4 + 1) masked with 19 gives 1, connected. Combined values such as 13 are
    // not members, so mask before converting to the enum.
    nb::object status = make_enum(master, "SensorStatus", host_class("enum", "IntEnum"),
                                  {{"SS_LOST", nb::int_(0)},
                                   {"SS_CONNECTED", nb::int_(1)},
                                   {"SS_PREOPERATE", nb::int_(2)},
                                   {"SS_WRONGSENSOR", nb::int_(16)},
                                   {"SS_MASK", nb::int_(19)},
                                   {"SS_EVENTAVAILABLE", nb::int_(4)},
                                   {"SS_PDVALID", nb::int_(8)}},
                                  "Sensor Status");
    // Names the four connection states. The mask and the two flag members fall under "unknown".
    ClassBuilder(status).def("__repr__", [](nb::handle self) {
        switch (as_long(self)) {
        case 0: return nb::str("connection lost");
        case 1: return nb::str("connected");
        case 2: return nb::str("preoperate");
        case 16: return nb::str("wrong sensor");
        default: return nb::str("unknown");
        }
    }, "returns the sensor status as string");
    tmg_types().SensorStatus = status.release();
}

void define_usb_base_driver(nb::module_ &m) {
    // Derives from the general serial base driver, which must already be present in types(). The
    // finished class is stored in tmg_types at the end, where the master and device classes find
    // it.
    ClassBuilder c(m, "TmgUsbSerialBaseDriver", {types().SerialBaseDriver}, "TMG USB base driver.");
    nb::object none = nb::none();
    c.def("__init__", &base_init, nb::arg("driverPaths") = none, nb::arg("options") = none,
          nb::arg("portNumbering") = 0);
    c.def("discover", &base_discover, nb::arg("address") = none, nb::arg("options") = none, nb::arg("match") = none,
          nb::arg("info") = none, nb::arg("noLock") = false);
    // Raises for whatever target is given, as this driver has no blink operation.
    c.def("discoveryBlink", [](nb::handle, nb::handle) { raise(tk().NotSupportedError); }, nb::arg("target"));
    c.def_static("driverName", []() { return nb::str("TMG-USB"); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(tmg_types().TmgUsbSerialMasterDriver); });
    tmg_types().TmgUsbSerialBaseDriver = c.type().release();
}

void define_usb_comm_driver(nb::module_ &m) {
    // Needs TmgCommDriver to be defined first, since it is one of the two bases.
    ClassBuilder c(m, "TmgUsbCommDriver", {types().UsbCommDriver, tmg_types().TmgCommDriver}, "TMG USB comm driver.");
    // Both base constructors are called by name, so neither has to pass the call on to the other.
    // The USB part is set up before the TMG part.
    c.def("__init__", [](nb::handle self) {
        get_attr(types().UsbCommDriver, ID("__init__"))(self);
        get_attr(tmg_types().TmgCommDriver, ID("__init__"))(self);
    });
    tmg_types().TmgUsbCommDriver = c.type().release();
}

void define_usb_device(nb::module_ &m) {
    ClassBuilder c(m, "TmgUsbSerial", {types().UsbSerial}, "TMG USB IO-Link driver.");
    // The device holds no valid flag of its own: it forwards the call to its master together with
    // its port and returns the master's result.
    c.def("setWriteProcessDataValid", [](nb::handle self, nb::handle pdValid) {
        return get_attr(self, ID("master")).attr(ID("setWriteProcessDataValid"))(get_attr(self, ID("port")), pdValid);
    }, nb::arg("pdValid"));
    // Both types are fetched at call time, so the order in which the driver classes are defined
    // does not matter to them.
    c.def_static("getBaseDriverType", []() { return nb::borrow(tmg_types().TmgUsbSerialBaseDriver); });
    c.def_static("getMasterDriverType", []() { return nb::borrow(tmg_types().TmgUsbSerialMasterDriver); });
    tmg_types().TmgUsbSerial = c.type().release();
}

}  // namespace velkor::families::tmg
