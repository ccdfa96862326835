// BaseMaster (the inert master), CommonMasterDriver (the logic that vendor
// masters share, with the master event text tables) and CommonDrv (the
// common device driver).  Operations are declared as in master/core/driver.cpp.
#include <utility>

#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

using TextTable = std::initializer_list<std::pair<long, const char *>>;

// Each call returns a new dictionary that the caller may extend. Assignment by key means that a
// code listed twice would keep its last text, and iteration follows the order of the entries.
nb::dict text_table(TextTable entries) {
    nb::dict table;
    for (auto &[code, text] : entries) table[nb::int_(code)] = nb::str(text);
    return table;
}

// The TMG master protocol's own event codes.
nb::dict tmg_events() {
    // The table is put together in three steps because code 16 carries a tuple while every other
    // code carries a plain string, and TextTable can hold only strings. The insertion order stays
    // 2, 16, 26 and upwards.
    nb::dict t = text_table({{2, "a frame with a CRC error has been received"}});
    // The value is a lead-in followed by two alternative endings, so code that looks up a TMG text
    // has to accept a tuple here as well as a string.
    t[nb::int_(16)] = nb::make_tuple("Device has been disconnected: ", "line break", "device is in operate");
    nb::dict rest = text_table({
        {26, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
        {27, "Retries have been detected"},
        {30, "a short circuit has been detected on the C/Q line"},
        {31, "there is an error in the Sensor supply"},
        {32, "there is an error in the Actor supply"},
        {33, "there is an error in the Power Supply of the IO-Link master"},
        {34, "an event is send if a port has been resetted"},
        {35, "fallback has been done successful, device is back in SIO state"},
        {36, "device has reached the preoperate state"},
        {40, "data storage come to the end, but there is no action, because the CRC was correct"},
        {41, "the sensor doesnt match the content in the data storage"},
        {42, "the sensor parameters doesnt fit in the memory of the data storage"},
        {43, "error in uploading the data storage"},
        {44, "error in downloading the data storage"},
        {47, "error in data storage function because the device is locked"},
        {50, "the parameter download has come to the end"},
        {51, "the parameter upload has come to the end"},
        {64, "process data input length dont match"},
        {65, "process data output length dont match"},
        {66, "device revision doesnt match"},
        {67, "vendor id is wrong V1.1 sensor"},
        {68, "device id is wrong V1.1 sensor"},
        {69, "vendor id is wrong V1.0 sensor"},
        {70, "device id is wrong V1.0 sensor"},
        {71, "serial number is wrong"},
        {72, "cycle time not matching"},
    });
    // The merge overwrites nothing, since 2 and 16 do not occur in the second part. A code added
    // to both parts would end with the text from the second one.
    t.attr(ID("update"))(rest);
    return t;
}

// ifm events: (short name, explanation).
nb::dict ifm_events() {
    // TextTable pairs a code with one text only, so the two texts of an ifm event need a row type
    // of their own.
    struct Entry {
        long code;
        const char *name, *explanation;
    };
    // The rows only point at string literals, so the array can stay static; the Python objects are
    // made from it on each call. Codes must stay unique, as a repeated one would silently replace
    // the earlier row in the dictionary.
    static const Entry entries[] = {
        {0x1600, "Overvoltage US", "US error message"},
        {0x1601, "Overvoltage UA", "UA error message"},
        {0x1800, "No Device",
         "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
        {0x1801, "Wrong sensor",
         "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value "
         "- unspecific - IO-Link device not recognised"},
        {0x1802, "Incorrect VendorID",
         "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID "
         "(VID)"},
        {0x1803, "Incorrect DeviceID",
         "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID "
         "(DID)"},
        {0x1804, "Short circuit at C/Q - check wire connection",
         "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
        {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
        {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
        {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
        {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
         "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
        {0x1811, "Short circuit at C/Q - check load",
         "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
        {0x6000, "Invalid cycle time",
         "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle "
         "time"},
        {0x6001, "Revision fault",
         "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
    };
    nb::dict t;
    // Each value is a (name, explanation) tuple under the integer code: 0x6001 is stored as key
    // 24577 with "Revision fault" first and the longer sentence second. A lookup therefore needs
    // the number, not its hexadecimal spelling.
    for (const Entry &e : entries) t[nb::int_(e.code)] = nb::make_tuple(e.name, e.explanation);
    return t;
}

// Port and master event codes of the IO-Link standard that the system names.
nb::dict std_events() {
    return text_table({
        {0x1800, "No Device communication (COMLOST)"},
        {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
        {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
        {0x180A, "Backup inconsistency \u2013 identity fault"},
        {0x180C, "Backup inconsistency \u2013 upload fault"},
        {0x180D, "Parameter inconsistency \u2013 download fault"},
        {0x6001, "Revision fault \u2013 incompatible protocol version"},
        {0xFF22, "No Device communication (COMLOST)"},
        {0xFF27, "Data Storage upload completed and new data object available"},
    });
}

nb::dict aerwin_events() {
    // Line break and "in operate" have separate codes here, 5 and 154, whereas the TMG table
    // covers both with the single code 16. Each value is thus a complete string.
    return text_table({
        {5, "Device has been disconnected: line break"},
        {154, "Device has been disconnected: device is in operate"},
        {153, "Device ready"},
    });
}

// Creates the type and declares its operations; fill_base_master later puts the working bodies on
// it under the same names. PortmastDriver must already be in types(), because it is the base
// class.
void define_base_master(nb::module_ &m) {
    ClassBuilder c(m, "BaseMaster", {types().PortmastDriver}, "Base master driver.");
    // The reference is released into the shared type table, which keeps the class reachable for
    // fill_base_master. That function opens the class through this slot, so the slot has to be set
    // first.
    types().BaseMaster = c.type().release();

    nb::object none = nb::none();
    // The inert master refuses connecting and every event operation.
    nb::handle refusal = velkor::toolkin::types().NotSupportedError;
    // The constructor takes nothing besides self. Its body passes None for the base driver,
    // address and options and false for connecting to the base constructor.
    declare(c, {{"__init__", {}}});
    // These operations get their final behaviour here: each raises the given exception type, and
    // fill_base_master defines none of them. The parameters are still spelled out so that the
    // signatures match those of a working master.
    declare_refusing(c, {
        {"connect", master_connect_params()},
        {"disconnect", master_disconnect_params()},
        {"getEventCallback", {{"port", none}}},
        {"setEventCallback", event_callback_params()},
        {"getEventCollectionSize", {{"port", none}}},
        {"setEventCollectionSize", {"port", "size"}},
        {"getEventCollection", {{"port", none}}},
        {"clearEventCollection", {{"port", none}}},
    }, refusal);
    declare_wait_event_operations(c, refusal);
    // Only the name is declared here. The getter and the setter come from fill_base_master, and
    // both raise the same NotSupportedError.
    declare_property(c, "eventCheckPeriod");
    // The kind given here has to agree with the later definition: the two static entries are
    // filled with def_static, the other two with def. Changing one side means changing the other.
    declare(c, {
        {"multiDataCapabilities", {}, Kind::Static},
        {"driverName", {}, Kind::Static},
        {"getPortmastBridge", {}},
        {"__repr__", {}},
    });
}

// Declares the signatures of the shared master logic and attaches the event texts. The bodies
// follow from the fill functions that fill_common_master calls, so this has to run before them.
void define_common_master_driver(nb::module_ &m) {
    ClassBuilder c(m, "CommonMasterDriver", {types().PortmastDriver},
                   "Common master communication driver.");
    // fill_common_master finds the class through this slot, which takes over the reference.
    types().CommonMasterDriver = c.type().release();

    // The tables stay separate by family because codes overlap and values differ in shape: 0x1800
    // gives a tuple under "IFM" but a string under "STD". The outer keys are case-sensitive, and
    // "aerwin" is the one in lower case.
    nb::dict events;
    events["TMG"] = tmg_events();
    events["IFM"] = ifm_events();
    events["STD"] = std_events();
    events["aerwin"] = aerwin_events();
    // One dictionary serves the whole class, so a change made to it through one master is seen by
    // the others that read it.
    c.attr("_masterEvents", events);

    nb::object none = nb::none();
    // Reached through the module's name, as the class's own namespace holds
    // no nested enumerations.
    nb::object dsDisabled =
        get_attr(get_attr(get_attr(m, ID("PortmastDriver")), ID("DataStorageCfg")), ID("DISABLED"));
    // A bare name is a required parameter, a pair carries its default. Defaults are repeated in
    // the nb::arg lists of the fill functions, for example maxNum = 0 for getDevices and check =
    // true for _updatePortCfg, and both places must be changed together.
    declare(c, {
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}},
        {"_didToNameCode", {"vid", "did"}, Kind::Static},
        {"getDevices", {{"maxNum", 0}, {"ports", none}, {"options", none}}},
        {"getPortmastBridge", {}},
        {"_activateReadPortModes", {"noLock"}},
        {"_activateSetPortConfigs", {"ports", "portMode", "dscfg", "logger", "noLock"}},
        {"_activateDeactivatePorts", {"ports", "noLock"}},
        {"_activatePorts", {{"ports", none}, {"options", none}, {"noLock", false}}},
        {"_isPortActive", {"port", {"noLock", false}}},
        {"_cfgToBackupMode", {"inspLevel", "dsCfg", "iolVer"}},
        {"_parseDsMode", {"dsmode", "port", "statusOk", {"iolVerIn", none}, {"noLock", false}}},
        {"_updatePortCfg", {"port", "pinCQ", "pinDIO", "lastPort", "noLock", {"check", true}}},
        {"_activatePortsEx",
         {{"ports", none}, {"options", none}, {"activatePortsDef", "auto"}, {"noLock", false}}},
        {"_checkAndReactivateIolinkMode",
         {"port", "portMode", {"dsCfg", dsDisabled}, {"outBytes", 32}, {"checkConn", false},
          {"noLock", false}}},
        {"_evModeFromRaw", {"ret"}, Kind::Static},
        {"_evTypeFromRaw", {"ret"}, Kind::Static},
    });
}

// Builds on Portdev, not on PortmastDriver as the two classes above do, so that type has to be
// registered beforehand.
void define_common_drv(nb::module_ &m) {
    ClassBuilder c(m, "CommonDrv", {types().Portdev}, "Common driver.");
    types().CommonDrv = c.type().release();
    declare(c, {
        {"hasIolink", {{"diag", false}}},
        {"readProcessData", {}},
        {"writeProcessData", {"pdOut"}},
        {"transferProcessData", {"pdOut"}},
        {"getWriteProcessData", {}},
    });
}

}  // namespace

// The three steps do not depend on one another, but all need their base types in types() and the
// first also needs the toolkin's NotSupportedError. PortmastDriver must be reachable as an
// attribute of the module too, since a default value is fetched through it.
void define_common_classes(nb::module_ &m) {
    define_base_master(m);
    define_common_master_driver(m);
    define_common_drv(m);
}

}  // namespace velkor::framework
