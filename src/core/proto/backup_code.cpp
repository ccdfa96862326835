/*
 * Maps port settings to a backup code and back. For codes 0 to 4, encoding what decode returns
 * gives the same code again.
 */
#include "proto/backup_code.hpp"

namespace velkor::proto::backup {

std::optional<int> encode(Setting inspLevel, Setting dsCfg, Setting iolVer) {
    if (dsCfg == kDsDisabled && inspLevel == kNoCheck) return 0;
    // Code 0 was settled above without looking at the revision; a std::nullopt setting equals no
    // constant and falls through to std::nullopt.
    if (inspLevel != kCompatible) return std::nullopt;
    if (iolVer == kIol10 && dsCfg == kDsDisabled) return 1;
    if (iolVer != kIol11) return std::nullopt;
    if (dsCfg == kDsDisabled) return 2;
    if (dsCfg == kDsUploadDownload) return 3;
    if (dsCfg == kDsDownload) return 4;
    return std::nullopt;
}

Settings decode(Setting code) {
    // Starts as code 2, so each case changes only what differs.
    Settings s{kCompatible, kIol11, kDsDisabled, false};
    if (!code) return s;
    switch (*code) {
        case 0:
            s.inspLevel = kNoCheck;
            s.revisionFromDevice = true;
            break;
        case 1: s.iolVer = kIol10; break;
        case 3: s.dsCfg = kDsUploadDownload; break;
        case 4: s.dsCfg = kDsDownload; break;
        default: break;
    }
    return s;
}

}  // namespace velkor::proto::backup
