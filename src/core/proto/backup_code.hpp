// The validation and backup code of an IO-Link port configuration, and the
// three settings it stands for in the driver interface: inspection level,
// data-storage configuration and IO-Link revision.  Values are the integer
// values of the interface's enumerations; a setting that is no integer at
// all is passed as std::nullopt and matches no rule.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::proto::backup {

// Inspection level.
constexpr std::int64_t kNoCheck = 0;
constexpr std::int64_t kCompatible = 1;
constexpr std::int64_t kIdentical = 2;
constexpr std::int64_t kFamilyCompatible = 3;
// Data-storage configuration.
constexpr std::int64_t kDsDisabled = 0;
constexpr std::int64_t kDsEnabled = 128;
constexpr std::int64_t kDsUpload = 129;
constexpr std::int64_t kDsDownload = 130;
constexpr std::int64_t kDsUploadDownload = 131;
// IO-Link revision.
constexpr std::int64_t kIol10 = 16;
constexpr std::int64_t kIol11 = 17;

using Setting = std::optional<std::int64_t>;

// The code (0 to 4) of a port configuration, or std::nullopt when the
// combination has none:
//   0  no device check, no data storage (any revision)
//   1  type-compatible device, revision 1.0
//   2  type-compatible device, revision 1.1
//   3  type-compatible device, revision 1.1, backup and restore
//   4  type-compatible device, revision 1.1, restore
std::optional<int> encode(Setting inspLevel, Setting dsCfg, Setting iolVer);

// The settings a code read from a master stands for.  Unknown codes read as
// code 2.  Code 0 names no revision: `revisionFromDevice` tells the caller to
// take it from the device (1.1 until the device says otherwise).
struct Settings {
    std::int64_t inspLevel;
    std::int64_t iolVer;
    std::int64_t dsCfg;
    bool revisionFromDevice;
};
Settings decode(Setting code);

}  // namespace velkor::proto::backup
