// Portdev: the abstract driver of the device at one master port, with its
// event enumerations and its declared operations (see master/core/driver.cpp for
// how a declared operation is given its behaviour).
#include "framework/driver/declarations.hpp"
#include "framework/framework.hpp"
#include "host/classes.hpp"

namespace velkor::framework {

using namespace velkor::host;

// Creates the class, publishes it in types(), adds the event enumerations, and last declares the
// operations with their parameters and defaults in one table.
void define_portdev(nb::module_ &m) {
    ClassBuilder c(m, "Portdev", {}, "Abstract IODD device class.");
    // release() gives up the reference without counting it down, so the class stays alive through
    // the bare handle in types(). This has to come before define_event_enums, which is given that
    // handle.
    types().Portdev = c.type().release();
    define_event_enums(types().Portdev);

    nb::object none = nb::none();
    // Shared by streamProcessDataEstimatedTime and streamProcessDataStop, so a change here alters
    // both signatures alike.
    const std::vector<Param> stopRange = {{"maxNumber", 0}, {"maxDurationSecs", 0}};

    // Each entry is a name, its parameters and, for static and class operations, a Kind. A bare
    // parameter name is required, a braced pair carries a default: encodePdLength must be given
    // pdLen, while sio falls back to false. The static codec entries are spelled out again in
    // fill_page1_codec, and connect, read and others in fill_network_device, so a renamed
    // parameter or changed default has to be altered in both places. The abstract marks are notes
    // only; those entries are passed to declare in the same form as the rest.
    declare(c, {
        {"__init__", {"master", "port", "iodd", {"baseDrv", none}}},
        {"encodePdLength", {"pdLen", {"sio", false}}, Kind::Static},
        {"parsePdLength", {"pdLen", {"isPdIn", false}}, Kind::Static},
        {"parseCycleTime", {"cycleTime"}, Kind::Static},
        {"parseCycleTimeMs", {"cycleTime"}, Kind::Static},
        {"parseIolRev", {"val"}, Kind::Static},
        {"toStr", {"obj"}, Kind::Static},
        {"parseDirectParameterPage", {"page", {"subIdx", 0}}, Kind::Static},
        {"connected", {}},                    // abstract
        {"isStreamingActive", {}},
        {"hasIolink", {{"diag", false}}},     // abstract
        {"disconnect", device_connect_params()},          // abstract
        {"connect", device_connect_params()},             // abstract
        {"isValid", {}},
        {"getDeviceInfo", {{"identIndexes", ident_indexes()}, {"data", none}}},
        {"getCachedDevIdent", {}},
        {"getCachedPage1", {}},
        {"getMasterInfo", {}},
        {"read", device_read_params()},       // abstract
        {"write", device_write_params()},     // abstract
        {"readProcessData", {}},              // abstract
        {"writeProcessData", {"pdOut"}},      // abstract
        {"transferProcessData", {"pdOut"}},   // abstract
        {"getWriteProcessData", {}},          // abstract
        {"setWriteProcessDataValid", {"pdValid"}},  // abstract
        {"readDigitalInput", {}},
        {"writeDigitalOutput", {"value"}},
        {"getWriteDigitalOutput", {}},
        {"readSioInput", {}},
        {"writeSioOutput", {"value"}},
        {"getWriteSioOutput", {}},
        {"streamProcessDataGetNumErrors", {}},
        {"streamProcessDataStart",
         {{"filename", none}, {"sampleTimeMs", 100}, {"timedSampling", none}, {"iodd", none},
          {"format", ""}, {"append", false}, {"plot", none}, {"callback", none},
          {"matlabFieldNaming", false}, {"readNamedValues", none}, {"maxPlotRows", none}}},
        {"getStreamTable", {}},
        {"streamProcessDataEstimatedTime", stopRange},
        {"streamProcessDataStop", stopRange},
        {"readEvent", {}},
        {"getStatusEventAvailable", {}},
        {"getStatusPdInvalid", {}},
        {"getEventCollectionSize", {}},
        {"setEventCollectionSize", {"size"}},
        {"getEventCollection", {}},
        {"clearEventCollection", {}},
        {"getEventCallback", {}},
        {"setEventCallback", {{"callback", none}, {"iodd", none}}},
        {"hasIsduSupport", {}},
        {"_connectReadPage1", {}},
        {"_updateTimeout", {"minTimeout"}},   // abstract
        {"driverName", {}, Kind::Class},
        {"getBaseDriverType", {}, Kind::Static},    // abstract
        {"getMasterDriverType", {}, Kind::Static},  // abstract
    });
}

}  // namespace velkor::framework
