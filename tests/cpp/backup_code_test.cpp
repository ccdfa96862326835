/*
 * Checks the mapping between three settings and a single backup code, in both directions. The
 * encoder is run over the full product of the value lists and compared with a table written out
 * separately here, the decoder is checked code by code, and a round trip ties the two together. A
 * combination without a code gives an empty optional, not an error value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "proto/backup_code.hpp"

namespace bk = velkor::proto::backup;
using Setting = bk::Setting;

namespace {

// Every value of each enumeration, plus values outside it: a neighbouring
// integer, a negative one and "not an integer".
const std::vector<Setting> kInspLevels = {0, 1, 2, 3, 4, -1, std::nullopt};
const std::vector<Setting> kDsCfgs = {0, 128, 129, 130, 131, 1, 132, -1, std::nullopt};
const std::vector<Setting> kIolVers = {16, 17, 0, 15, 18, -1, std::nullopt};

// The configurations that have a code, written out as the table lists them.
std::optional<int> expected_code(Setting insp, Setting ds, Setting iol) {
    // An empty optional equals no number, so an absent setting fails this test and each row below;
    // only the revision may be absent, and only for this pair.
    if (insp == 0 && ds == 0) return 0;  // whatever the revision
    const std::tuple<std::int64_t, std::int64_t, std::int64_t, int> rows[] = {
        {1, 0, 16, 1}, {1, 0, 17, 2}, {1, 131, 17, 3}, {1, 130, 17, 4}};
    for (auto [i, d, v, code] : rows)
        if (insp == i && ds == d && iol == v) return code;
    return std::nullopt;
}

}  // namespace

TEST(BackupCode, EncodesEveryCombination) {
    int coded = 0;
    for (Setting insp : kInspLevels)
        for (Setting ds : kDsCfgs)
            for (Setting iol : kIolVers) {
                const std::optional<int> got = bk::encode(insp, ds, iol);
                EXPECT_EQ(got, expected_code(insp, ds, iol))
                    << insp.value_or(-99) << " " << ds.value_or(-99) << " " << iol.value_or(-99);
                // Counted apart from the comparison above: of the 7 * 9 * 7 = 441 combinations
                // exactly 11 may have a code, which also guards against a mistake in the expected
                // table.
                coded += got.has_value();
            }
    // Code 0 for each of the seven revisions, and one combination each for 1 to 4.
    EXPECT_EQ(coded, 7 + 4);
}

TEST(BackupCode, RefusesTheListedCombinations) {
    EXPECT_FALSE(bk::encode(bk::kNoCheck, bk::kDsDownload, bk::kIol11));
    EXPECT_FALSE(bk::encode(bk::kIdentical, bk::kDsDisabled, bk::kIol11));
    EXPECT_FALSE(bk::encode(bk::kFamilyCompatible, bk::kDsDisabled, bk::kIol11));
    EXPECT_FALSE(bk::encode(bk::kCompatible, bk::kDsUploadDownload, bk::kIol10));
    EXPECT_FALSE(bk::encode(bk::kCompatible, bk::kDsEnabled, bk::kIol11));
    EXPECT_FALSE(bk::encode(bk::kCompatible, bk::kDsUpload, bk::kIol11));
    EXPECT_FALSE(bk::encode(bk::kCompatible, bk::kDsDisabled, std::nullopt));
}

TEST(BackupCode, DecodesEveryCode) {
    struct Case {
        Setting code;
        std::int64_t insp, iol, ds;
        bool fromDevice;
    };
    // Code 0 is the one that leaves the revision to the device. Codes outside 0 to 4, and an
    // absent code, decode to the same settings as code 2.
    const Case cases[] = {
        {0, 0, 17, 0, true},     {1, 1, 16, 0, false},      {2, 1, 17, 0, false},
        {3, 1, 17, 131, false},  {4, 1, 17, 130, false},    {5, 1, 17, 0, false},
        {7, 1, 17, 0, false},    {-1, 1, 17, 0, false},     {255, 1, 17, 0, false},
        {std::nullopt, 1, 17, 0, false},
    };
    for (const Case &c : cases) {
        const bk::Settings s = bk::decode(c.code);
        EXPECT_EQ(s.inspLevel, c.insp) << c.code.value_or(-99);
        EXPECT_EQ(s.iolVer, c.iol) << c.code.value_or(-99);
        EXPECT_EQ(s.dsCfg, c.ds) << c.code.value_or(-99);
        EXPECT_EQ(s.revisionFromDevice, c.fromDevice) << c.code.value_or(-99);
    }
}

// Stops at 4 because the fallback for other codes does not round trip: 5 decodes to 1, 17, 0,
// which encodes as 2.
TEST(BackupCode, EveryCodeRoundTrips) {
    for (int code = 0; code <= 4; ++code) {
        const bk::Settings s = bk::decode(code);
        EXPECT_EQ(bk::encode(s.inspLevel, s.dsCfg, s.iolVer), code);
        // Code 0 with a revision 1.0 device comes back as 0 too.
        if (s.revisionFromDevice) EXPECT_EQ(bk::encode(s.inspLevel, s.dsCfg, bk::kIol10), code);
    }
}
