// PortmastDriver: the abstract master driver, with the tables that all master
// drivers share, its nested command set and enumerations, and its operations.
//
// The operations are declared here from tables (framework/declarations.hpp):
// each exists with its parameters and defaults and raises
// NotImplementedAbstract.  The parts of the master driver that give them their
// behaviour define them again on the class, which replaces the declaration in
// place:
//
//     ClassBuilder c(types().PortmastDriver);
//     c.def("readEvent", &read_event, nb::arg("port") = nb::none(), nb::arg("timeout") = 0);
//
// Defaults that are objects of the class (the enumeration members, the range
// of identification indexes) are the very objects used below; take them from
// the class (or from the function's __nb_signature__) when redefining.
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "host/errors.hpp"

namespace velkor::framework {

using namespace velkor::host;

namespace {

// Builds one error record for the tables below. The "descr" key is set only when a text is given;
// otherwise it is absent, not None, so code that reads a record must test for the key or use
// get().
nb::dict entry(const char *name, const char *descr = nullptr) {
    nb::dict e;
    e["name"] = name;
    if (descr) e["descr"] = descr;
    return e;
}

// Builds a two-level dict: table name first, then the whole 16-bit error code as a Python int,
// which gives a dict with "name" and perhaps "descr". For example tables["STD"][0x1100]["name"] is
// "Master - ISDU error / timeout", and the key 0x1100 equals 4352, so a hex string would not find
// it.
nb::dict isdu_errors() {
    nb::dict std_table;
    std_table[nb::int_(0x1000)] = entry(
        "Master - communication error",
        "The Master generates a negative service response with this ErrorType if a communication "
        "error occurred during a read or write service, for example the SDCI connection is "
        "interrupted");
    std_table[nb::int_(0x1100)] = entry(
        "Master - ISDU error / timeout",
        "The Master generates a negative service response with this ErrorType, if a Read or Write "
        "service is pending longer than the specified I-Service timeout in the Master");
    std_table[nb::int_(0x5600)] = entry(
        "Master - ISDU checksum error",
        "The Master generates a negative service response with this ErrorType, if its data link "
        "layer detects an ISDU checksum error");
    std_table[nb::int_(0x5700)] = entry(
        "Master - ISDU illegal service primitive",
        "The Master generates a negative service response with this ErrorType, if its data link "
        "layer detects an ISDU illegal service primitive");

    nb::dict iq2_table;
    // The records of this table carry a name alone, so a lookup of 0x7E00 yields a dict without
    // "descr".
    iq2_table[nb::int_(0x7E00)] =
        entry("Index and/or subindex discrepancy in start and get ISDU services response");
    // This code and the next differ only in their low byte (0x7F00 and 0x7F01). Masking a code
    // down to its high byte before the lookup would turn a pending read into a pending write.
    iq2_table[nb::int_(0x7F00)] = entry("On-request data write access in process");
    iq2_table[nb::int_(0x7F01)] = entry("On-request data read access in process");

    nb::dict tables;
    // The outer dict refers to the inner ones and does not copy them, so a code added to an inner
    // table later is seen through both.
    tables["STD"] = std_table;
    tables["IQ2"] = iq2_table;
    return tables;
}

// The order carries meaning: it follows the IO-Link identification parameters at indexes 0x10 to
// 0x18. Position 0, vendorName, belongs to 0x10 and position 5, serialNumber, to 0x15, so
// inserting or moving a name would shift the ones after it.
nb::object ident_names() {
    return nb::make_tuple("vendorName", "vendorText", "productName", "productId", "productText",
                          "serialNumber", "hardwareRevision", "firmwareRevision",
                          "applicationSpecificTag");
}

// Sets the tables as attributes of the class, so drivers of every family read the same objects.
// Changing one of the dicts in place shows in all of them, while assigning the name on an instance
// or a subclass only hides the shared one there. The constructor, master_init, sets none of these
// names.
void define_class_tables(ClassBuilder &c) {
    nb::dict errors = isdu_errors();
    c.attr("_isduErrors", errors);
    // The lookup yields the dict held under "STD" itself, so this name is a shortcut into
    // _isduErrors and not a second table to maintain.
    c.attr("isduErrorsDef", errors["STD"]);
    c.attr("_identNames", ident_names());
    c.attr("_userDir", nb::none());
    c.attr("_vendorUrl", nb::str("https://io-link.com/share/Downloads/Vendor_ID_Table.xml"));
    // The vendor table starts empty, with version 0 below, and belongs to the class: what one
    // driver puts into it serves the others too.
    c.attr("_vendors", nb::dict());
    c.attr("_vendorsVersion", nb::int_(0));
    // MasterCommands is called once, here, and the resulting instance is shared. Toolkin must
    // therefore already be registered and carry MasterCommands when the class is defined. The
    // constructor leaves the per-driver "commands" at None.
    c.attr("_emptyCommands", get_attr(types().Toolkin, ID("MasterCommands"))());
}

// Declares the Python signatures in groups. A bare string is a required parameter and a braced
// pair adds a default. Names and defaults are what callers rely on for keyword calls, so a later
// definition has to repeat them, as fill_identity does for __init__ with options=None and
// connect=False.
void define_operations(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::handle pm = types().PortmastDriver;
    // These three lookups read enumerations nested in the class, so define_port_enums must have
    // run on it before this function.
    nb::object dsDisabled = get_attr(get_attr(pm, ID("DataStorageCfg")), ID("DISABLED"));
    nb::object iol11 = get_attr(get_attr(pm, ID("IolVersion")), ID("IOL_11"));
    nb::object noCheck = get_attr(get_attr(pm, ID("InspectionLevel")), ID("NO_CHECK"));

    // Parameter lists used by several operations are kept once, so a change here alters every
    // signature that names the list: this one serves five operations, the next one two.
    const std::vector<Param> portsStat = {"ports", "stat"};
    const std::vector<Param> portsValueStat = {"ports", "value", "stat"};
    // Shared by the estimate, the stop and the internal stop-time operation, which keeps the three
    // callable with the same arguments.
    const std::vector<Param> stopRange = {{"port", none}, {"maxNumber", 0}, {"maxDurationSecs", 0}};
    const std::vector<Param> eventsState = {"mode", "code", "instance", "address",
                                            "port", "wrongDevice", "lostDevice"};

    // Construction and events. __init__ is declared abstract like the rest, so the class can be
    // constructed only after fill_identity has put master_init in its place. The callback
    // parameters come from event_callback_params(), which _setEventCallback further down uses too,
    // so the public and the internal form stay alike.
    declare(c, {
        {"__init__", {"baseDrv", "address", {"options", none}, {"connect", false}}},
        {"readEvent", {{"port", none}, {"timeout", 0}}},
        {"logEvent", {"port", "event", {"description", none}, {"logger", none}}},
        {"getStatusEventAvailable", {{"port", none}}},
        {"getStatusPdInvalid", {"port"}},
        {"disableEventChecking", {}},
        {"enableEventChecking", {}},
        {"getEventCallback", {{"port", none}}},
        {"setEventCallback", event_callback_params()},
        {"getEventCollectionSize", {{"port", none}}},
        {"_getEventCollectionSize", {{"port", none}}},
        {"setEventCollectionSize", {"port", "size"}},
        {"popEventFifo", {{"port", none}}},
        {"getEventCollection", {{"port", none}}},
        {"clearEventCollection", {{"port", none}}},
    });
    declare_wait_event_operations(c);
    // Identity, port configuration, connection and reads. setPortConfig and setPortModes share
    // most names and defaults but not their order: the fourth positional argument is inBytes in
    // the first and dsCfg in the second. Pass these by keyword when moving a call from one to the
    // other.
    declare(c, {
        {"getDriverInfo", {}},
        {"getDriverVersion", {}},
        {"hasIolink", {"port"}},
        {"connected", {}},
        {"isStreamingActive", {{"port", none}}},
        {"checkWrongDevice", {"port", "vid", "did"}},
        {"getLostDeviceInfo", {"port"}},
        {"getCachedPortMode", {"port"}},
        {"getCachedDioMode", {"port"}},
        {"getCachedInspectionLevel", {"port"}},
        {"hasConnectionError", {}},
        {"isWrongDevice", {"iodd"}},
        {"getPortMode", {"port", {"noLock", false}}},
        {"getPortConfig", {"port"}},
        {"setPortConfig",
         {"port", {"pinCQ", none}, {"pinDIO", none}, {"inBytes", 32}, {"outBytes", 32},
          {"dsCfg", dsDisabled}, {"iolVer", iol11}, {"inspLevel", noCheck}, {"vid", 0}, {"did", 0},
          {"lastPort", true}, {"noLock", false}, {"check", true}}},
        {"getPortModes", {{"ports", none}}},
        {"setPortModes",
         {"ports", {"pinCQ", none}, {"pinDIO", none}, {"dsCfg", dsDisabled}, {"iolVer", iol11},
          {"inspLevel", noCheck}, {"vid", 0}, {"did", 0}, {"inBytes", 32}, {"outBytes", 32}}},
        {"getDeviceInfo", {{"ports", none}, {"identIndexes", ident_indexes()}, {"logger", none}}},
        {"getDevices", {{"maxNum", 0}, {"ports", none}, {"options", none}}},
        {"connect", master_connect_params()},
        {"disconnect", master_disconnect_params()},
        {"reconnect", {{"options", none}}},
        {"readPage1", {"port", {"iodd", none}, {"noneIfException", false}, {"noLock", false}}},
        {"read", {"port", "index", {"subIdx", 0}, {"stat", none}, {"iodd", none}, {"noLock", false}}},
    });
    // Written as a lambda because it takes further positional arguments: prepareMultiData(f, coll,
    // 1, 2) collects (1, 2) in args. The first unnamed handle is self, which is why there is one
    // nb::arg fewer than there are parameters.
    c.def("prepareMultiData", [](nb::handle, nb::handle, nb::handle, nb::args) { raise_abstract(); },
          nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
    // Multi-data, parameter writes, process data and digital pins. write is stricter than read:
    // subIdx and stat have no default, so all of its first five arguments must be given, whereas
    // read(port, index) is enough.
    declare(c, {
        {"readMultiData", {"coll", "globalColl"}},
        {"writeMultiData", {"coll", "globalColl", "values", "mode"}},
        {"write", {"port", "index", "subIdx", "data", "stat", {"iodd", none}}},
        {"readProcessData", {"ports", "stat", {"noLock", false}}},
        {"writeProcessData", {"ports", "pdOut", "stat"}},
        {"transferProcessData", {"ports", "pdOut", "stat"}},
        {"getWriteProcessData", portsStat},
        {"readDigitalInput", portsStat},
        {"writeDigitalOutput", portsValueStat},
        {"getWriteDigitalOutput", portsStat},
        {"readSioInput", portsStat},
        {"writeSioOutput", portsValueStat},
        {"getWriteSioOutput", portsStat},
        {"getStreamingSpec", {}},
        {"clearStreamBuffer", {}},
        {"getStreamBuffer", {}},
        {"streamProcessDataGetNumErrors", {}},
    });
    // Thirteen handles stand for self and the twelve named parameters, and nb::kwargs gathers any
    // other keyword into plotFigKwArgs. A misspelt name is therefore not rejected as unknown:
    // sampleTime=50 would land in plotFigKwArgs and leave sampleTimeMs at 100. A new parameter
    // needs both a handle and an nb::arg, at the same position.
    c.def("streamProcessDataStart",
          [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
             nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
             nb::kwargs) { raise_abstract(); },
          nb::arg("port"), nb::arg("filename") = none, nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none, nb::arg("iodd") = none, nb::arg("format") = "",
          nb::arg("append") = false, nb::arg("plot") = none, nb::arg("callback") = none,
          nb::arg("matlabFieldNaming") = false, nb::arg("readNamedValues") = none,
          nb::arg("maxPlotRows") = none, nb::arg("plotFigKwArgs"));
    // Streaming, plots, master information and data storage. getCachedMasterInfo calls
    // getMasterInfo through the object when _masterInfo is not a filled dict, so a family's own
    // getMasterInfo is the one that runs. The two format functions are static and receive only x
    // and pos.
    declare(c, {
        {"_plotConv", {"pl", "figKwArgs"}},
        {"getPlotCanvas", {}},
        {"getStreamTable", {}},
        {"streamProcessDataEstimatedTime", stopRange},
        {"streamProcessDataStop", stopRange},
        {"readStreamProcessData", {{"finish", false}}},
        {"_minutesFormat", {"x", "pos"}, Kind::Static},
        {"_timeFormat", {"x", "pos"}, Kind::Static},
        {"_updatePlots", {}},
        {"streamProcessDataStartCmd", {"port", {"sampleTimeMs", 100}, {"timedSampling", none}}},
        {"parseStreamProcessDataCmd", {"data", "finish"}},
        {"streamProcessDataStopCmd", {}},
        {"stopAllThreads", {}},
        {"getCachedMasterInfo", {}},
        {"getMasterInfo", {}},
        {"isValid", {}},
        {"refreshOptions", {"options"}},
        {"dataStorageCommand", {"port", "cmd", {"iodd", none}}},
        {"getDataStorage", {"port", {"iodd", none}}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", {"iodd", none}}},
        {"isMasterEventCode", {"code"}},
        {"getMasterEventDef", {}},
        {"getMasterEventName", {"code", {"mode", none}}},
        {"getPortmastBridge", {}},
    });
    // A property, so it is read without a call. The constructor does not go through it but stores
    // its result under _eventCheckPeriod.
    declare_property(c, "eventCheckPeriod");
    // Internal steps, then static operations. Static ones are still looked up through self by the
    // constructor, so a subclass's getMinEventCheckPeriod counts: with a minimum of 20, a
    // requested period of 5 becomes 20. The endian argument differs within the storage codec:
    // _encodeDS takes a struct format such as ">H" or "<H", _decodeDS takes "big" or "little".
    declare(c, {
        {"_pdStreamStopped", {}},
        {"_stopPlotUpdateTimer", {}},
        {"_streamProcessDataStopTime", stopRange},
        {"_reconnectCheck", {"info"}},
        {"_setEventCallback", event_callback_params()},
        {"_setEventCollectionSize", {"port", "size"}},
        {"_setEventCheckPeriod", {"value"}},
        {"updateEventSettings", {"port", "period", "collectionSize", "callback", "iodd"}},
        {"_hasData", {}},
        {"_checkRefreshConnection", {}},
        {"_getWrongDeviceInfo", {"port"}},
        {"_connectStat", {"dt"}},
        {"_setCachedInspLevel", {"port", "inspLevel", "vid", "did"}},
        {"_getWaitEvent", {"port"}},
        {"_popWaitEvent", {"port"}},
        {"_addEventOrder", {"port"}},
        {"_removeEventOrder", {{"port", none}}},
        {"_eventTimerCallback", {}},
        {"_pdStreamTimerCallback", {}},
        {"_parseEvent", {"drvev", "dioEvent", {"iodd", none}}},
        {"_processWaitEvent", {"port", "drvev", "dioEvent"}},
        {"_checkLock", {}},
        {"_stopEventTimer", {{"disconnect", false}}},
        {"_isEventCollectionEnabled", {}},
        {"_setupEventTimer", {}},
        {"_startEventCallback", {}},
        {"_stopEventCallback", {{"disconnect", false}}},
        {"_checkStreamSetup",
         {"sampleTimeMs", "scale", "minDt", "maxDt", "minDtTimedMs", {"timedSampling", none}}},
        {"_stopPdStreamTimer", {}},
        {"_preparePdStream", {"filename", "iodd", "format", {"append", false}, {"plot", none}}},
        {"_disconnectDefault",
         {"ports", {"options", none}, {"check", false}, {"iodd", none}, {"defMode", none}}},
        {"_disconnectMaster",
         {{"options", none}, {"force", false}, {"removeDriverOrigin", false}, {"checkOnly", false}}},
        {"_endSession", {}},
        {"_getPorts", {{"onlyConnected", none}}},
        {"_isMultiPorts", {"ports"}},
        {"_parsePorts", {"ports", {"data", none}}},
        {"_getStat", {"port"}},
        // static operations
        {"driverName", {}, Kind::Static},
        {"getBaseDriverType", {}, Kind::Static},
        {"getDriverType", {}, Kind::Static},
        {"getDefaultEventCheckPeriod", {}, Kind::Static},
        {"getMinEventCheckPeriod", {}, Kind::Static},
        {"multiDataCapabilities", {}, Kind::Static},
        {"isSpeedSlow", {}, Kind::Static},
        {"getStreamPdInterval", {}, Kind::Static},
        {"getMasterEventNameEx", {"events", "code", {"mode", none}}, Kind::Static},
        {"_hasIolink", {"mode"}, Kind::Static},
        {"extractData", {"data", "index", "islist", "length"}, Kind::Static},
        {"_isMultiPortVar", {"coll"}, Kind::Static},
        {"getIdentName", {"index", {"var", none}}, Kind::Static},
        {"checkValidationCfg", {"inspLevel", "vid", "did"}, Kind::Static},
        {"_decodeDS", {"dsbytes", "endian"}, Kind::Static},
        {"_encodeDS", {"indexList", "dsdata", "endian"}, Kind::Static},
        {"getBoolValue", {"val"}, Kind::Static},
        {"_getMultiDataPort", {"func", "args"}, Kind::Static},
        {"_processMasterStdEventsState", eventsState, Kind::Static},
        {"_processMasterTmgEventsState", eventsState, Kind::Static},
        {"clearVendorList", {}, Kind::Static},
        {"_readVendorList", {}, Kind::Static},
        {"isSinglePortRet", {"ret", "ports"}, Kind::Static},
        {"_readVendorListEx", {{"file", none}, {"path", none}}, Kind::Static},
        {"deleteUserVendorList", {}, Kind::Static},
        {"_updateVendorList", {{"checkOnly", false}}, Kind::Static},
    });
}

}  // namespace

// Creates the class and fills it in a fixed order. It must run before fill_master_core and
// fill_data_storage, which reopen the class through types().PortmastDriver and replace
// declarations made here.
void define_portmast_driver(nb::module_ &m) {
    ClassBuilder c(m, "PortmastDriver", {}, "Abstract master driver class.");
    // release() hands over the reference without dropping it, because the handle kept in types()
    // does no reference counting of its own. The steps below and the later fill functions find the
    // class through this entry.
    types().PortmastDriver = c.type().release();
    define_class_tables(c);
    // Has to come before define_operations, which takes DISABLED, IOL_11 and NO_CHECK from the
    // class as parameter defaults.
    define_port_enums(types().PortmastDriver);
    define_operations(c);
}

}  // namespace velkor::framework
