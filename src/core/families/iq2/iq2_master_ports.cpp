// Iq2MasterDriver: the configuration of its one port, read from and written
// to master parameters 24-27 and 60-62, and the port mode set with IQI
// command 33 and waited for on the status byte.
#include "families/iq2/iq2_internal.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
namespace fw = velkor::framework;
using fw::master_core::equal;

namespace {

// The pauses alone add up to 100 * 0.05 = 5 seconds, and the time of the status reads comes on
// top.
constexpr int kModePolls = 100;
constexpr double kModePollPause = 0.05;
constexpr double kInactivePause = 0.5;

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::object member(nb::handle enumeration, const char *name) { return nb::getattr(enumeration, name); }

// The code of the port-mode command, or -1 for a mode without one.
int mode_code(nb::handle mode) {
    static const std::pair<const char *, int> codes[] = {
        {"INACTIVE", 0}, {"SIO_OUTPUT", 1}, {"SIO_INPUT", 2}, {"PREOPERATE", 4}, {"OPERATE", 5}};
    // The first equal member decides. The -1 after the loop must never reach the wire, so
    // set_port_config turns it into NotSupportedError before it sends anything.
    for (auto &[name, code] : codes)
        if (equal(mode, member(fw::types().Mode, name))) return code;
    return -1;
}

nb::object data_storage_of(int off, int download, int upload) {
    nb::handle ds = fw::types().DataStorageCfg;
    // Disabled wins over the two direction flags, and only the exact value 1 counts as disabled.
    // For example (0, 1, 1) gives UPLOAD_DOWNLOAD, (1, 1, 1) gives DISABLED and (0, 0, 0) gives
    // ENABLED.
    if (off == 1) return member(ds, "DISABLED");
    if (upload && download) return member(ds, "UPLOAD_DOWNLOAD");
    if (upload) return member(ds, "UPLOAD");
    if (download) return member(ds, "DOWNLOAD");
    return member(ds, "ENABLED");
}

nb::object get_port_config(nb::handle self, nb::handle port, nb::handle noLockArg) {
    bool noLock = truthy(noLockArg);
    nb::object stat = stat_of(self, port);
    nb::object values[7];
    const int pars[7] = {24, 25, 26, 27, 60, 61, 62};
    // values[i] belongs to pars[i], and the code below relies on that order. No lock is held here
    // across the seven reads, so with noLock false another thread may change a parameter between
    // them.
    for (int i = 0; i < 7; ++i) values[i] = read_param(self, pars[i], stat, noLock);
    // Only 0x11 reads as 1.1; every other byte, 0x10 included, is reported as 1.0.
    nb::object rev = nb::str(byte_at(values[0], 0) == 0x11 ? "1.1" : "1.0");
    nb::object insp = fw::types().InspectionLevel(nb::int_(byte_at(values[1], 0)));
    nb::handle from_bytes = get_attr(nb::handle((PyObject *) &PyLong_Type), ID("from_bytes"));
    // The whole reply is one big-endian number: the bytes 01 36 give 256 + 54 = 310.
    nb::object vid = from_bytes(values[2], "big");
    nb::object did = from_bytes(values[3], "big");
    nb::object ds = data_storage_of(byte_at(values[4], 0), byte_at(values[5], 0), byte_at(values[6], 0));
    nb::object mode = self.attr(ID("getPortMode"))(port, nb::bool_(noLock));
    // Reading the configuration also refreshes the driver's cached inspection level and IDs, the
    // same cache that set_port_config fills.
    self.attr(ID("_setCachedInspLevel"))(port, insp, vid, did);
    nb::dict cfg;
    // The keys set to None are those for which nothing is read from the master. They stay in the
    // dict so that callers find them.
    cfg["modeCQ"] = mode;
    cfg["modeDIO"] = nb::none();
    cfg["iolRev"] = rev;
    cfg["DS"] = ds;
    cfg["inspLevel"] = insp;
    cfg["vid"] = vid;
    cfg["did"] = did;
    cfg["inBytes"] = nb::none();
    cfg["outBytes"] = nb::none();
    cfg["status"] = "ok";
    return cfg;
}

// Goes through the Python item protocol, so a list and a dict both work. On failure the pending
// Python exception is passed on.
void set_index(nb::handle seq, nb::handle index, nb::handle value) {
    if (PyObject_SetItem(seq.ptr(), index.ptr(), value.ptr()) != 0) throw nb::python_error();
}

void wait_for_mode(nb::handle self, nb::handle port, nb::handle pinCQ, bool noLock) {
    // For INACTIVE the mode is not read back; a fixed half second has to do.
    if (equal(pinCQ, member(fw::types().Mode, "INACTIVE"))) {
        fw::master_core::sleep_seconds(kInactivePause);
        return;
    }
    // Returns at the first match, the first poll coming without a pause. When the polls run out it
    // ends without an exception, so returning does not prove that the mode was reached.
    for (int i = 0; i < kModePolls; ++i) {
        if (equal(self.attr(ID("getPortMode"))(port, nb::bool_(noLock)), pinCQ)) return;
        fw::master_core::sleep_seconds(kModePollPause);
    }
}

// None leaves a setting as it is on the master, since its write is skipped. The three unnamed
// parameters, inBytes, outBytes and check, are accepted for the common signature and have no
// effect.
void set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO, nb::handle,
                     nb::handle, nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel, nb::handle vid,
                     nb::handle did, nb::handle lastPort, nb::handle noLockArg, nb::handle) {
    bool noLock = truthy(noLockArg);
    nb::object stat = stat_of(self, port);
    if (!pinDIO.is_none()) raise(tk().NotSupportedError, "IQ2 does not support DIO mode");
    if (!pinCQ.is_none()) {
        int code = mode_code(pinCQ);
        if (code < 0)
            raise(tk().NotSupportedError, concat(nb::str("IQ2 not supporting this port mode: "),
                                                 get_attr(pinCQ, ID("name"))));
        iol_cmd(self, 33, one_byte(nb::int_(code)), stat, noLock);
        // Updated only once the command has gone through, so a failed command leaves the old mode
        // recorded. It happens before the wait, so during the wait readers of these attributes
        // already see the new mode.
        set_index(get_attr(self, ID("_portModes")), port, pinCQ);
        set_index(get_attr(self, ID("_portsActivated")), port, pinCQ.attr(ID("activated"))());
        wait_for_mode(self, port, pinCQ, noLock);
    }
    if (!iolVer.is_none()) write_param(self, 24, one_byte(fw::master_core::to_int(iolVer)), stat, noLock);
    if (!inspLevel.is_none()) {
        nb::object level = fw::master_core::to_int(inspLevel);
        // Levels below 3 are accepted. The test comes before the write, so a refused level never
        // reaches parameter 25.
        if (velkor::host::as_int64(level) >= 3)
            raise(tk().NotSupportedError, concat(nb::str("IQ2 not supporting this inspection level: "),
                                                 get_attr(inspLevel, ID("name"))));
        write_param(self, 25, one_byte(level), stat, noLock);
    }
    // The widths are fixed, two bytes for vid and three for did: did 1 is sent as 00 00 01.
    if (!vid.is_none()) write_param(self, 26, big_endian(vid, 2), stat, noLock);
    if (!did.is_none()) write_param(self, 27, big_endian(did, 3), stat, noLock);
    if (!dsCfg.is_none()) {
        nb::handle ds = fw::types().DataStorageCfg;
        bool up = equal(dsCfg, member(ds, "UPLOAD")) || equal(dsCfg, member(ds, "UPLOAD_DOWNLOAD"));
        bool down = equal(dsCfg, member(ds, "DOWNLOAD")) || equal(dsCfg, member(ds, "UPLOAD_DOWNLOAD"));
        bool off = equal(dsCfg, member(ds, "DISABLED"));
        // The three flags mirror data_storage_of: DISABLED writes 1, 0, 0, UPLOAD writes 0, 0, 1
        // and UPLOAD_DOWNLOAD writes 0, 1, 1. ENABLED matches none of the tests and writes three
        // zeros, which read back as ENABLED.
        write_param(self, 60, one_byte(nb::int_(off ? 1 : 0)), stat, noLock);
        write_param(self, 61, one_byte(nb::int_(down ? 1 : 0)), stat, noLock);
        write_param(self, 62, one_byte(nb::int_(up ? 1 : 0)), stat, noLock);
    }
    // The DIO mode is passed as None because any other value was refused at the top.
    self.attr(ID("_updatePortCfg"))(port, pinCQ, nb::none(), lastPort, nb::bool_(noLock), nb::bool_(true));
    self.attr(ID("_setCachedInspLevel"))(port, inspLevel, vid, did);
}

}  // namespace

void fill_ports(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    nb::object t = nb::bool_(true);
    nb::handle PM = fw::types().PortmastDriver;
    c.def("getPortConfig", &get_port_config, nb::arg("port"), nb::arg("noLock") = f);
    // Only the two pin modes default to None. A call that gives just the port therefore leaves the
    // mode alone but writes all seven parameters: revision 1.1, no inspection, IDs of 0 and data
    // storage disabled.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32,
          nb::arg("dsCfg") = member(get_attr(PM, ID("DataStorageCfg")), "DISABLED"),
          nb::arg("iolVer") = member(get_attr(PM, ID("IolVersion")), "IOL_11"),
          nb::arg("inspLevel") = member(get_attr(PM, ID("InspectionLevel")), "NO_CHECK"), nb::arg("vid") = 0,
          nb::arg("did") = 0, nb::arg("lastPort") = t, nb::arg("noLock") = f, nb::arg("check") = t);
}

}  // namespace velkor::families::iq2
