// CommonMasterDriver: the validation and backup code of a port, to and from
// the interface's three settings (inspection level, data storage, IO-Link
// revision).  The table itself is the plain codec in proto/backup_code.
#include "framework/master/common/master.hpp"

#include <cmath>

#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/backup_code.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework::common_master {

using namespace velkor::host;
namespace bk = velkor::proto::backup;

namespace {

// The members the decoder answers with, taken while the module loads.
struct Members {
    nb::handle noCheck, compatible, iol10, iol11, dsDisabled, dsDownload, dsUploadDownload;
} members;

// Only the no-check value is tested, so every other decoded value is answered as COMPATIBLE.
// iol_member likewise falls back to IOL_11, and ds_member to DISABLED.
nb::handle insp_member(std::int64_t v) { return v == bk::kNoCheck ? members.noCheck : members.compatible; }
nb::handle iol_member(std::int64_t v) { return v == bk::kIol10 ? members.iol10 : members.iol11; }
nb::handle ds_member(std::int64_t v) {
    if (v == bk::kDsDownload) return members.dsDownload;
    if (v == bk::kDsUploadDownload) return members.dsUploadDownload;
    return members.dsDisabled;
}

// The value a setting compares equal to, when it is an integer (enumeration
// members included) or a float with an integer value.
bk::Setting setting_of(nb::handle v) {
    // Python's bool is a subclass of int, so True passes here as 1 and False as 0.
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // -1 is both a legal value and the error mark, so only a pending Python error tells them
        // apart. A number beyond 64 bits, such as 2**63, raises none: it sets overflow and yields
        // no setting.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) return std::nullopt;
        return x;
    }
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        // 2.0 becomes 2, while 2.5, NaN and infinity give no setting. The 1e15 bound keeps the
        // cast within int64 and within the range where a double holds integers exactly.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::int64_t(d);
    }
    return std::nullopt;
}

nb::object cfg_to_backup_mode(nb::handle self, nb::handle inspLevel, nb::handle dsCfg, nb::handle iolVer) {
    bk::Setting insp = setting_of(inspLevel);
    // A value that setting_of cannot read is passed on as an empty setting, leaving it to the
    // codec to accept or refuse the combination.
    std::optional<int> code = bk::encode(insp, setting_of(dsCfg), setting_of(iolVer));
    if (!code) {
        nb::object name = self.attr(ID("driverName"))();
        nb::object message = percent_format(
            nb::str("%s does not support the given combination of DS config, inspection level and "
                    "IO-Link revision: %s, %s, %s"),
            nb::make_tuple(name, dsCfg, inspLevel, iolVer));
        // Reading *code below relies on this raise leaving the function.
        raise(velkor::toolkin::types().NotSupportedError, message);
    }
    // The second item is True only for the COMPATIBLE level; an empty setting compares unequal and
    // gives False.
    return nb::make_tuple(*code, nb::bool_(insp == bk::kCompatible));
}

bool page_says_revision_10(nb::handle self, nb::handle port, nb::handle noLock) {
    static nb::handle names = kwnames({"noLock"}).release();
    // The single keyword name covers the last argument, so port goes by position and noLock by
    // keyword.
    nb::object result = call_method(self, ID("readPage1"), {port, noLock}, names);
    nb::object page = master_core::item(result, 0);
    // A device that gave no page leaves the revision at 1.1.
    if (!truthy(page)) return false;
    return master_core::equal(dict_get(page, nb::str("IO-Link Version ID")), nb::str("1.0"));
}

// The revision is chosen in order: the caller's iolVerIn, handed back as given; then 1.0 if the
// device's page says so; then the decoded one. The conditions short-circuit, so the port is read
// only when no revision was passed, the code leaves it to the device and statusOk is true.
nb::object parse_ds_mode(nb::handle self, nb::handle dsmode, nb::handle port, nb::handle statusOk,
                         nb::handle iolVerIn, nb::handle noLock) {
    bk::Settings s = bk::decode(setting_of(dsmode));
    nb::handle revision;
    if (!iolVerIn.is_none())
        revision = iolVerIn;
    else if (s.revisionFromDevice && truthy(statusOk) && page_says_revision_10(self, port, noLock))
        revision = members.iol10;
    else
        revision = iol_member(s.iolVer);
    return nb::make_tuple(insp_member(s.inspLevel), revision, ds_member(s.dsCfg));
}

}  // namespace

void fill_backup_codes(ClassBuilder &c) {
    auto member = [](nb::handle cls, const char *name) { return nb::getattr(cls, name).release(); };
    // The values must follow the field order of Members: all are plain handles, so a swapped pair
    // would still compile and answer with the wrong member. The three enumerations must already be
    // in types().
    members = {member(types().InspectionLevel, "NO_CHECK"), member(types().InspectionLevel, "COMPATIBLE"),
               member(types().IolVersion, "IOL_10"),        member(types().IolVersion, "IOL_11"),
               member(types().DataStorageCfg, "DISABLED"),  member(types().DataStorageCfg, "DOWNLOAD"),
               member(types().DataStorageCfg, "UPLOAD_DOWNLOAD")};
    c.def("_cfgToBackupMode", &cfg_to_backup_mode, nb::arg("inspLevel"), nb::arg("dsCfg"), nb::arg("iolVer"));
    c.def("_parseDsMode", &parse_ds_mode, nb::arg("dsmode"), nb::arg("port"), nb::arg("statusOk"),
          nb::arg("iolVerIn") = nb::none(), nb::arg("noLock") = false);
}

}  // namespace velkor::framework::common_master
