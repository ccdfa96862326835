// Validation and backup codes: any three settings (integers, or no integer
// at all) and any code read from a master.  A code made of settings reads
// back as those settings, and the settings a code reads as make that code
// again (unknown codes read as code 2).
#include <optional>

#include "fuzz_support.hpp"
#include "proto/backup_code.hpp"

namespace bk = velkor::proto::backup;

namespace {

// Mostly the interface's own values, so that every code is reached.
bk::Setting setting(velkor::fuzz::Reader &in) {
    const std::uint8_t kind = in.byte();
    if (kind < 16) return std::nullopt;
    if (kind < 128) {
        static constexpr std::int64_t kValues[] = {0, 1, 2, 3, 128, 129, 130, 131, 16, 17};
        return kValues[kind % 10];
    }
    return in.value<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const bk::Setting insp = setting(in), ds = setting(in), ver = setting(in);

    if (const auto code = bk::encode(insp, ds, ver)) {
        FUZZ_CHECK(*code >= 0 && *code <= 4);
        const bk::Settings s = bk::decode(*code);
        FUZZ_CHECK(s.inspLevel == insp && s.dsCfg == ds);
        FUZZ_CHECK(s.revisionFromDevice == (*code == 0));
        if (*code) FUZZ_CHECK(s.iolVer == ver);
    }

    const bk::Setting read = setting(in);
    const bk::Settings s = bk::decode(read);
    const auto again = bk::encode(s.inspLevel, s.dsCfg, s.iolVer);
    FUZZ_CHECK(again.has_value());
    const bool known = read && *read >= 0 && *read <= 4;
    FUZZ_CHECK(*again == (known ? *read : 2));
    return 0;
}
