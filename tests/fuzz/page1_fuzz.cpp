// Direct parameter page 1: pages of any length with values inside and
// outside the byte range.  The identifiers are the big-endian bytes of the
// page; the process-data lengths decoded and encoded again keep their size.
#include <cmath>
#include <vector>

#include "fuzz_support.hpp"
#include "proto/page1.hpp"

namespace p1 = velkor::proto::page1;

namespace {

bool byte_range(std::int64_t v) { return v >= 0 && v <= 255; }

// Identifier bytes [from, to) of the page, as the page holds them.
std::int64_t identifier(const std::vector<std::int64_t> &page, std::size_t from, std::size_t to) {
    std::int64_t r = 0;
    for (std::size_t i = from; i < to && i < page.size(); ++i) r = r * 256 + page[i];
    return r;
}

void check_pd_length(std::int64_t byte) {
    const p1::PdLength d = p1::decode_pd_length(byte);
    FUZZ_CHECK(d.byteLength >= 0 && d.byteLength <= 32 && d.bitLength >= 0 && d.bitLength <= 256);
    FUZZ_CHECK(d.byteLength == (d.bitLength + 7) / 8);
    (void) d.typeText();
    // Encoded again: the same size and SIO flag, and a fixed point after that.
    const p1::PdLength e = p1::decode_pd_length(p1::encode_pd_length(d.bitLength, d.sio));
    FUZZ_CHECK(e.byteLength == d.byteLength);
    FUZZ_CHECK(e.bitLength >= d.bitLength);
    if (d.bitLength) FUZZ_CHECK(e.sio == d.sio);
    const std::int64_t again = p1::encode_pd_length(e.bitLength, e.sio);
    FUZZ_CHECK(again == p1::encode_pd_length(p1::decode_pd_length(again).bitLength, e.sio));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    // Mode bit 0: values are 16-bit signed numbers rather than bytes.
    const bool wide = in.byte() & 1;
    std::vector<std::int64_t> page;
    while (in.left() && page.size() < 32)
        page.push_back(wide ? in.value<std::int16_t>() : in.byte());

    for (std::int64_t v : page) {
        check_pd_length(v);
        const p1::CycleTime t = p1::decode_cycle_time(v);
        if (t.kind == p1::CycleTime::Kind::Valid) FUZZ_CHECK(std::isfinite(t.ms) && t.ms >= 0);
        (void) t.text(v);
        (void) p1::revision_text(v);
    }

    const auto decoded = p1::decode_page(page.data(), page.size());
    if (page.size() < p1::kMinPageLength) {
        FUZZ_CHECK(!decoded);
        return 0;
    }
    bool idsInRange = true;
    for (std::size_t i = p1::kVendorId; i < p1::kIdentEnd && i < page.size(); ++i)
        idsInRange = idsInRange && byte_range(page[i]);
    FUZZ_CHECK(decoded.has_value() == idsInRange);
    if (!decoded) return 0;
    FUZZ_CHECK(decoded->vendorId == identifier(page, p1::kVendorId, p1::kDeviceId));
    FUZZ_CHECK(decoded->deviceId == identifier(page, p1::kDeviceId, p1::kIdentEnd));
    FUZZ_CHECK(decoded->mseqCapability == page[p1::kMseqCapability]);
    FUZZ_CHECK(decoded->pdIn.bitLength == p1::decode_pd_length(page[p1::kPdInLength]).bitLength);
    FUZZ_CHECK(decoded->masterCycleText == p1::cycle_time_text(page[p1::kMasterCycleTime]));
    return 0;
}
