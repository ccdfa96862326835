// TurckIpMasterDriver: the port configuration object (read whole, changed in
// a cached copy, sent whole), the block codec in the framework's terms, the
// Turck steps of the common port activation, port detection, and the
// multi-data capabilities and preparation.
#include "families/turck/engine/turck_port_block.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/common/master.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/logger.hpp"

namespace velkor::families::turck {

using namespace velkor::host;
using velkor::framework::common_master::mode_activated;
using velkor::toolkin::log;
using velkor::toolkin::LogOp;

namespace {

const char *const kPin4Refused = "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode";
const char *const kDsRefused = "Turck does not support ENABLED data storage mode";
const char *const kDioRefused = "Turck only supports DI/DO for DIO port mode";
const char *const kDioHighPort = "Turck only supports DIO port mode on the first four ports";

nb::object member(nb::handle enumeration, const char *name) { return get_attr(enumeration, nb::str(name)); }

// Block inspection codes in order 0..3, data-storage codes in order 0..3.
const char *const kInspection[] = {"NO_CHECK", "FAMILY_COMPATIBLE", "COMPATIBLE", "IDENTICAL"};
// The position in each table is the code in the port block: decoding indexes the table and code_of
// searches it, so reordering the names would change what is sent to the master.
const char *const kDataStorage[] = {"UPLOAD_DOWNLOAD", "DOWNLOAD", "UPLOAD", "DISABLED"};
// Indexed by diagDeactivate shifted right by two, so a field value of 4 gives "information" and 12
// gives "yes".
const char *const kDiag[] = {"no", "information", "information + warning", "yes"};
const char *const kMapping[] = {"direct", "rotate 16 bit", "rotate 32 bit", "rotate all"};

// Returns the position of the matching enum member, or -1 if the table has none; the caller picks
// the exception. DOWNLOAD gives 1 with kDataStorage. The array reference fixes the table size at
// the four entries the loop visits.
int code_of(nb::handle value, nb::handle enumeration, const char *const (&names)[4]) {
    for (int i = 0; i < 4; ++i)
        if (velkor::framework::master_core::equal(value, member(enumeration, names[i]))) return i;
    return -1;
}

// Turns one port's block into the framework's configuration dict. The caller must have shifted pr
// and oe so that this port's bit pair is lowest, because only bit 1 of each is tested here.
nb::object decode_port_config(nb::handle pr, nb::handle oe, nb::handle data) {
    std::string b = bytes_arg(data);
    if (b.size() < kPortBlock) raise(nb::handle(PyExc_IndexError), "index out of range");
    PortBlock p = decode_port_block(b);
    nb::handle M = fw().Mode;
    // Any mode other than the two SIO ones is reported as OPERATE.
    const char *mode = p.mode == CqMode::SioInput ? "SIO_INPUT" : p.mode == CqMode::SioParamInput ? "SIO_PARAM_INPUT" : "OPERATE";
    nb::dict cfg;
    cfg["modeCQ"] = member(M, mode);
    cfg["modeDIO"] = member(fw().DioMode, (as_long(oe) & 2) ? "OUTPUT" : "INPUT");
    cfg["iolRev"] = nb::str(p.iol10 ? "1.0" : "1.1");
    cfg["DS"] = member(fw().DataStorageCfg, kDataStorage[p.dataStorage]);
    cfg["inspLevel"] = member(fw().InspectionLevel, kInspection[p.inspection]);
    cfg["vid"] = nb::int_(p.vid);
    cfg["did"] = nb::int_(p.did);
    // The process data lengths are not taken from the block, so they are reported as None.
    cfg["inBytes"] = nb::none();
    cfg["outBytes"] = nb::none();
    nb::dict special;
    special["manual output reset on overcurrent"] = nb::bool_((as_long(pr) & 2) != 0);
    special["quickStartup"] = nb::bool_(p.quickStartup);
    special["diag on PDin invalid"] = nb::bool_(p.diagPdInInvalid);
    special["diag deactivate"] = nb::str(kDiag[p.diagDeactivate >> 2]);
    special["data mapping PDin"] = nb::str(kMapping[p.mapPdIn]);
    special["data mapping PDout"] = nb::str(kMapping[p.mapPdOut]);
    cfg["special"] = special;
    cfg["status"] = nb::str("ok");
    return cfg;
}

// Applies the given settings to one port block, where None means leave as it is. The bytearray is
// changed in place and returned with the pin 2 direction (None, 0 or 2), which lies outside the
// block and has to be merged into the header by the caller.
nb::object encode_port_config(nb::handle data, nb::handle pinCQ, nb::handle pinDIO, nb::handle dsCfg,
                              nb::handle iolVer, nb::handle inspLevel, nb::handle vid, nb::handle did) {
    // The result is copied straight into the object's buffer at the end, which only works for a
    // mutable bytearray.
    if (!PyByteArray_Check(data.ptr()))
        raise(nb::handle(PyExc_TypeError), "the port block must be a bytearray");
    std::string block = bytes_arg(data);
    if (block.size() < kPortBlock) raise(nb::handle(PyExc_IndexError), "index out of range");
    PortBlock cur = decode_port_block(block);
    PortBlockChange c;
    // Pin mode, inspection level and data storage are handled as a group. Giving any one of them
    // puts both the mode and the data storage code into the change, with the missing ones filled
    // in from the current block.
    if (!pinCQ.is_none() || !dsCfg.is_none() || !inspLevel.is_none()) {
        nb::handle M = fw().Mode;
        // Zeros are enough for pr and oe, since only modeCQ is used and it comes from the block
        // alone.
        nb::object mode = pinCQ.is_none() ? decode_port_config(nb::int_(0), nb::int_(0), data)["modeCQ"] : nb::borrow(pinCQ);
        using velkor::framework::master_core::equal;
        if (equal(mode, member(M, "OPERATE"))) {
            c.mode = CqMode::Operate;
            // The inspection level goes into the change only for OPERATE. With an SIO mode a given
            // level is not looked at, not even to check that it is valid.
            if (!inspLevel.is_none()) {
                int code = code_of(inspLevel, fw().InspectionLevel, kInspection);
                if (code < 0) raise(nb::handle(PyExc_KeyError), inspLevel);
                c.inspection = unsigned(code);
            } else {
                c.inspection = cur.inspection;
            }
        } else if (equal(mode, member(M, "SIO_INPUT"))) {
            c.mode = CqMode::SioInput;
        } else if (equal(mode, member(M, "SIO_PARAM_INPUT"))) {
            c.mode = CqMode::SioParamInput;
        } else {
            raise(tk().NotSupportedError, kPin4Refused);
        }
        if (!dsCfg.is_none()) {
            int code = code_of(dsCfg, fw().DataStorageCfg, kDataStorage);
            if (code < 0) raise(tk().NotSupportedError, kDsRefused);
            c.dataStorage = unsigned(code);
        } else {
            c.dataStorage = cur.dataStorage;
        }
    }
    // 0 and 2 are values for the upper bit of the port's pair in the header byte, not enum codes.
    // None means the direction was not given.
    nb::object dio = nb::none();
    if (!pinDIO.is_none()) {
        using velkor::framework::master_core::equal;
        if (equal(pinDIO, member(fw().DioMode, "INPUT")))
            dio = nb::int_(0);
        else if (equal(pinDIO, member(fw().DioMode, "OUTPUT")))
            dio = nb::int_(2);
        else
            raise(tk().NotSupportedError, kDioRefused);
    }
    // Only IOL_10 selects the older revision; any other value that is not None counts as 1.1.
    if (!iolVer.is_none())
        c.iol10 = velkor::framework::master_core::equal(iolVer, member(fw().IolVersion, "IOL_10"));
    if (!vid.is_none()) c.vid = as_long(vid);
    if (!did.is_none()) c.did = as_long(did);
    // Every fault of the encoder, whose input includes vid and did at full width, becomes an
    // OverflowError. Up to here only the local copy was worked on, so a rejected change leaves the
    // caller's bytearray as it was.
    if (encode_port_block(block, c) != BlockFault::None) raise(nb::handle(PyExc_OverflowError), "int too big to convert");
    std::memcpy(PyByteArray_AsString(data.ptr()), block.data(), kPortBlock);
    return nb::make_tuple(data, dio);
}

// Keeps a mutable copy of the whole object for setPortConfig to edit and returns the payload
// itself. Each read replaces that copy, so changes made with lastPort false and not yet sent are
// dropped.
nb::object read_port_data(nb::handle self, nb::handle stat, nb::handle noLock) {
    nb::object payload = self.attr(ID("_readGom"))(to_bytes(gom::kPortConfig), stat, 0, false, noLock);
    set_attr(self, ID("_portCache"), check(PyByteArray_FromObject(payload.ptr())));
    return payload;
}

// Reads the configuration of all ports, decodes it and brings the cached modes, directions and
// inspection levels up to date. Returns one dict per port, indexed by port number.
nb::object get_port_configs(nb::handle self, nb::handle noLock) {
    nb::object payload = self.attr(ID("_readPortData"))(self.attr(ID("_getStat"))(-1), noLock);
    std::string obj = bytes_arg(payload);
    // The first read derives the port count from the object's size and creates the per-port lists.
    // Later reads keep that count and fill the same lists.
    if (as_long(get_attr(self, ID("numPorts"))) == 0) {
        long n = long(port_count(obj.size()));
        set_attr(self, ID("numPorts"), nb::int_(n));
        set_attr(self, ID("_portModes"), repeat(nb::none(), n));
        set_attr(self, ID("_dioModes"), repeat(nb::none(), n));
        set_attr(self, ID("_inspLevels"), repeat(nb::none(), n));
    }
    long n = long(as_long(get_attr(self, ID("numPorts"))));
    unsigned h2 = obj.size() > 2 ? std::uint8_t(obj[2]) : 0, h4 = obj.size() > 4 ? std::uint8_t(obj[4]) : 0;
    nb::object modes = get_attr(self, ID("_portModes")), dios = get_attr(self, ID("_dioModes"));
    nb::object decode = get_attr(self, ID("_decodePortConfig"));
    nb::list out;
    for (long p = 0; p < n; ++p) {
        std::size_t at = kPortHeader + kPortBlock * std::size_t(p);
        // A port whose block lies beyond the end of the object gets an empty block, which the
        // decoder rejects with IndexError.
        std::string block = at < obj.size() ? obj.substr(at, kPortBlock) : std::string();
        // Header bytes 2 and 4 hold a bit pair for each of ports 0 to 3. Port 2 is shifted by 4,
        // which brings its pair to the bottom. Higher ports get 0 and so decode as INPUT on pin 2.
        nb::object cfg = decode(p < 4 ? (h2 >> (2 * p)) : 0, p < 4 ? (h4 >> (2 * p)) : 0, to_bytes(block));
        out.append(cfg);
        velkor::framework::common_master::set_index(modes, p, cfg["modeCQ"]);
        velkor::framework::common_master::set_index(dios, p, cfg["modeDIO"]);
        self.attr(ID("_setCachedInspLevel"))(p, cfg["inspLevel"], cfg["vid"], cfg["did"]);
    }
    return out;
}

// Edits one port's block in the cached object and sends the whole object only when lastPort is
// true. To change several ports with one write, pass lastPort false for all but the final one.
nb::object set_port_config(nb::handle self, nb::handle port, nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                           nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel,
                           nb::handle vid, nb::handle did, nb::handle lastPort, nb::handle noLock, nb::handle check_) {
    // There is nothing to edit until _readPortData has run, as the object is always sent whole.
    nb::object cache = get_attr(self, ID("_portCache"));
    if (cache.is_none())
        raise(tk().DriverException, percent_format(nb::str("%s: port configuration not read yet"),
                                                   nb::make_tuple(get_attr(self, ID("address")))));
    long long p = as_long(port);
    // A negative port is mapped to 0 only to keep the unsigned arithmetic from wrapping; the check
    // that follows still rejects it.
    std::size_t at = kPortHeader + kPortBlock * std::size_t(p < 0 ? 0 : p);
    if (p < 0 || at + kPortBlock > std::size_t(nb::len(cache)))
        raise(nb::handle(PyExc_IndexError), "port index out of range");
    // The slice is a separate bytearray, so the cache stays untouched if encoding fails or the pin
    // 2 direction is refused for this port.
    nb::object block = check(PySequence_GetSlice(cache.ptr(), Py_ssize_t(at), Py_ssize_t(at + kPortBlock)));
    nb::object ret = get_attr(self, ID("_encodePortConfig"))(block, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did);
    nb::object changed = ret[0], dio = ret[1];
    // Pin 2 directions live in one header byte: ports 0 to 3 only.
    if (!dio.is_none() && p >= 4) raise(tk().NotSupportedError, kDioHighPort);
    if (PySequence_SetSlice(cache.ptr(), Py_ssize_t(at), Py_ssize_t(at + kPortBlock), changed.ptr()) != 0)
        throw nb::python_error();
    if (!dio.is_none()) {
        char *raw = PyByteArray_AsString(cache.ptr());
        unsigned h4 = std::uint8_t(raw[4]);
        // Clears the port's direction bit and sets the new one, leaving other ports alone. For
        // port 1 the mask is 255 - 8 = 247; with h4 at 0x01 and OUTPUT (2), the result is 0x01 |
        // 0x08 = 0x09.
        h4 = (h4 & (255u - (2u << (2 * p)))) | (unsigned(as_long(dio)) << (2 * p));
        raw[4] = char(h4 & 0xFF);
    }
    if (truthy(lastPort))
        self.attr(ID("_writeGom"))(to_bytes(gom::kPortConfig), nb::bytes(PyByteArray_AsString(cache.ptr()), nb::len(cache)),
                                   self.attr(ID("_getStat"))(-1));
    // The bookkeeping runs for every port, sent or not, but only after the write, if there was
    // one, has returned without raising.
    self.attr(ID("_updatePortCfg"))(port, pinCQ, pinDIO, lastPort, noLock, check_);
    self.attr(ID("_setCachedInspLevel"))(port, inspLevel, vid, did);
    return nb::none();
}

nb::object activate_read_port_modes(nb::handle self, nb::handle noLock) {
    nb::object cfgs = self.attr(ID("getPortConfigs"))(noLock);
    // Fetched after getPortConfigs, because the first read puts a new list in place.
    nb::object modes = get_attr(self, ID("_portModes"));
    long n = long(as_long(get_attr(self, ID("numPorts"))));
    for (long p = 0; p < n; ++p) velkor::framework::common_master::set_index(modes, p, cfgs[p]["modeCQ"]);
    return nb::none();
}

// Sets the same mode on all given ports, reads the configuration back and compares. A mismatch
// leads to one repeat; after the second failure it logs a warning and returns normally, so callers
// get no exception.
nb::object activate_set_port_configs(nb::handle self, nb::handle ports, nb::handle portMode, nb::handle dscfg,
                                     nb::handle lg, nb::handle noLock) {
    // The ports are walked several times and the last one must be known, so they are copied into a
    // list first.
    nb::list list;
    for (nb::handle p : ports) list.append(p);
    Py_ssize_t n = nb::len(list);
    nb::object kw = velkor::framework::common_master::kwnames({"pinCQ", "dsCfg", "lastPort", "noLock", "check"});
    for (int pass = 0; pass < 2; ++pass) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            bool last = velkor::framework::master_core::equal(list[i], list[n - 1]);
            // The five names in kw belong to the last five values, in the same order. Arguments
            // not passed take setPortConfig's defaults, so this also sets the inspection level to
            // NO_CHECK, vid and did to 0 and the revision to 1.1.
            call_method(self, ID("setPortConfig"), {list[i], portMode, dscfg, nb::bool_(last), noLock, Py_False}, kw);
        }
        nb::object cfgs = self.attr(ID("getPortConfigs"))(noLock);
        nb::object differs;
        // Stops at the first port that differs; one is enough to repeat the pass, and it is the
        // one named in the log.
        for (nb::handle p : list)
            if (!velkor::framework::master_core::equal(cfgs[p]["modeCQ"], portMode)) {
                differs = nb::borrow(p);
                break;
            }
        if (!differs.is_valid()) return nb::none();
        if (pass == 0)
            log(lg, LogOp::debug, "%s, port %s: repeat port mode setting", get_attr(self, ID("address")), differs);
        else
            log(lg, LogOp::warning, "%s, port %s: failed setting port mode", get_attr(self, ID("address")), differs);
    }
    return nb::none();
}

// Deactivating means switching the port to SIO_INPUT. The explicit None values keep data storage,
// revision, inspection level and ids, which setPortConfig's defaults would overwrite. As before,
// only the last port triggers the write.
nb::object activate_deactivate_ports(nb::handle self, nb::handle ports, nb::handle noLock) {
    nb::list list;
    for (nb::handle p : ports) list.append(p);
    Py_ssize_t n = nb::len(list);
    nb::object none = nb::none();
    nb::object sio = member(fw().Mode, "SIO_INPUT");
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool last = velkor::framework::master_core::equal(list[i], list[n - 1]);
        self.attr(ID("setPortConfig"))(list[i], sio, none, 32, 32, none, none, none, none, none, nb::bool_(last), noLock,
                                       false);
    }
    return nb::none();
}

// Detects the ports by reading their configuration, then creates the remaining per-port state. The
// count is left in numPorts and not returned.
nb::object get_num_ports(nb::handle self, nb::handle options) {
    self.attr(ID("getPortConfigs"))();
    nb::object n = get_attr(self, ID("numPorts"));
    log(logger(), LogOp::debug, "%s: %s ports detected", get_attr(self, ID("address")), n);
    long count = long(as_long(n));
    // A configuration object that yields no ports is treated as a malfunction, before any of the
    // lists below are created.
    if (count == 0) raise(tk().MasterMalfunctionException, self);
    // None marks a process data length as not known yet; _checkPdInLen and readAllPDin call
    // readPage1 for such ports.
    set_attr(self, ID("pdInLen"), repeat(nb::none(), count));
    nb::list activated;
    for (nb::handle m : get_attr(self, ID("_portModes"))) activated.append(nb::bool_(mode_activated(m)));
    set_attr(self, ID("_portsActivated"), activated);
    // Two status entries per port, so a master with 8 ports gets 16 zeros.
    set_attr(self, ID("_status"), repeat(nb::int_(0), 2 * count));
    return nb::none();
}

// Makes sure the lengths are looked up before a multi-data read needs them. The list is fetched
// again for each port, and the result of readPage1 is dropped, as the call is made for its effect
// on the driver.
nb::object check_pd_in_len(nb::handle self, nb::handle ports) {
    for (nb::handle p : ports) {
        nb::object lengths = get_attr(self, ID("pdInLen"));
        if (check(PyObject_GetItem(lengths.ptr(), p.ptr())).is_none())
            self.attr(ID("readPage1"))(p, nb::none(), true);
    }
    return nb::none();
}

long func_bits(nb::handle f) { return long(as_long(f)); }
long mdf(const char *name) { return long(as_long(get_attr(fw().MultiDataFunc, nb::str(name)))); }

// Checks one multi-data entry and adds its ports to the collection shared by all entries. The
// result is an empty prepared object plus that collection, which the caller passes in again for
// the next entry.
nb::object prepare_multi_data(nb::handle self, nb::handle func, nb::handle globalColl, nb::args args) {
    long f = func_bits(func);
    long rw = f & mdf("RW_MASK");
    if (!(f & mdf("PROCESS_DATA")) && !(f & mdf("DIGITAL_IO")))
        raise(tk().DriverException, "Function not supported for multi data by this master");
    if (nb::len(args) < 1) raise(nb::handle(PyExc_IndexError), "tuple index out of range");
    nb::object target = args[0];
    nb::object ports;
    if (f & mdf("DEVICE")) {
        nb::list one;
        one.append(check(PySequence_GetItem(get_attr(target, ID("port")).ptr(), 1)));
        ports = one;
    } else {
        ports = target;
    }
    ports = self.attr(ID("_parsePorts"))(ports);
    // Done at preparation, so that the later cyclic reads need not stop for a readPage1 per port.
    if (rw == mdf("READ_PROCESS_DATA")) self.attr(ID("_checkPdInLen"))(ports);
    nb::object coll = nb::borrow(globalColl);
    // The first entry creates the three sets. Index 0 collects process data ports and index 2
    // digital ones, the positions readMultiData and writeMultiData use; index 1 is not filled
    // here. Being sets, they hold a port named by several entries once.
    if (coll.is_none()) coll = nb::make_tuple(nb::set(), nb::set(), nb::set());
    nb::object target_set = coll[(f & mdf("PROCESS_DATA")) ? 0 : 2];
    for (nb::handle p : ports)
        if (PySet_Add(target_set.ptr(), p.ptr()) != 0) throw nb::python_error();
    return nb::make_tuple(nb::list(), coll);
}

}  // namespace

void fill_master_ports(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    c.def_static("_decodePortConfig", &decode_port_config, nb::arg("pr"), nb::arg("oe"), nb::arg("data"));
    c.def_static("_encodePortConfig", &encode_port_config, nb::arg("data"), nb::arg("pinCQ"), nb::arg("pinDIO"),
                 nb::arg("dsCfg"), nb::arg("iolVer"), nb::arg("inspLevel"), nb::arg("vid"), nb::arg("did"));
    c.def("_readPortData", &read_port_data, nb::arg("stat") = none, nb::arg("noLock") = f);
    c.def("getPortConfigs", &get_port_configs, nb::arg("noLock") = f);
    // Reads and decodes the whole object even for one port, and so refreshes the cached state of
    // all of them.
    c.def("getPortConfig", [](nb::handle self, nb::handle port, nb::handle noLock) {
        return check(PyObject_GetItem(self.attr(ID("getPortConfigs"))(noLock).ptr(), port.ptr()));
    }, nb::arg("port"), nb::arg("noLock") = f);
    c.def("getPortMode", [](nb::handle self, nb::handle port, nb::handle noLock) -> nb::object {
        return self.attr(ID("getPortConfig"))(port, noLock)["modeCQ"];
    }, nb::arg("port"), nb::arg("noLock") = f);
    // Left-out arguments are not the same as None: the defaults write DISABLED, IOL_11, NO_CHECK
    // and zero ids into the block, while None keeps the current setting. Only pinCQ and pinDIO
    // default to None. The enum defaults are looked up here, so the framework's enums must exist
    // when the class is filled.
    c.def("setPortConfig", &set_port_config, nb::arg("port"), nb::arg("pinCQ") = none, nb::arg("pinDIO") = none,
          nb::arg("inBytes") = 32, nb::arg("outBytes") = 32,
          nb::arg("dsCfg") = member(fw().DataStorageCfg, "DISABLED"),
          nb::arg("iolVer") = member(fw().IolVersion, "IOL_11"),
          nb::arg("inspLevel") = member(fw().InspectionLevel, "NO_CHECK"), nb::arg("vid") = 0, nb::arg("did") = 0,
          nb::arg("lastPort") = true, nb::arg("noLock") = f, nb::arg("check") = true);
    c.def("_activateReadPortModes", &activate_read_port_modes, nb::arg("noLock"));
    c.def("_activateSetPortConfigs", &activate_set_port_configs, nb::arg("ports"), nb::arg("portMode"),
          nb::arg("dscfg"), nb::arg("logger"), nb::arg("noLock"));
    c.def("_activateDeactivatePorts", &activate_deactivate_ports, nb::arg("ports"), nb::arg("noLock"));
    // A port counts as active if the fourth item of its ident is not empty. The second item is
    // returned in either case.
    c.def("_isPortActive", [](nb::handle self, nb::handle port, nb::handle noLock) {
        nb::object ident = self.attr(ID("readIdent"))(port);
        bool named = truthy(ident[3]);
        return nb::make_tuple(named, ident[1], named ? "OK" : "not connected");
    }, nb::arg("port"), nb::arg("noLock") = f);
    // Reads the ident and ignores the mode arguments. It returns 0 whenever that read succeeds, so
    // a failure shows only as an exception from readIdent.
    c.def("_checkAndReactivateIolinkMode", [](nb::handle self, nb::handle port, nb::handle, nb::handle, nb::handle,
                                              nb::handle, nb::handle) {
        self.attr(ID("readIdent"))(port);
        return 0;
    }, nb::arg("port"), nb::arg("portMode"), nb::arg("dsCfg") = member(fw().DataStorageCfg, "DISABLED"),
          nb::arg("outBytes") = 32, nb::arg("checkConn") = f, nb::arg("noLock") = f);
    c.def("_getNumPorts", &get_num_ports, nb::arg("options") = none);
    // Hands over to the common activation with "auto" as the fixed third argument.
    c.def("_activatePorts", [](nb::handle self, nb::handle ports, nb::handle options, nb::handle noLock) {
        return self.attr(ID("_activatePortsEx"))(ports, options, "auto", noLock);
    }, nb::arg("ports") = none, nb::arg("options") = none, nb::arg("noLock") = f);
    c.def("_checkPdInLen", &check_pd_in_len, nb::arg("ports"));
    c.def_static("multiDataCapabilities", [] {
        nb::handle C = fw().MultiDataCapabilities;
        return nb::make_tuple(member(C, "READ_PROCESSDATA"), member(C, "READ_DIGITAL_INPUT"),
                              member(C, "WRITE_PROCESSDATA"), member(C, "WRITE_DIGITAL_OUTPUT"), member(C, "MULTI_PORT"));
    });
    c.def("prepareMultiData", &prepare_multi_data, nb::arg("func"), nb::arg("globalColl"), nb::arg("args"));
}

}  // namespace velkor::families::turck
