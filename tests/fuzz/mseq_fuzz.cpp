// M-sequence capability decoding for any byte and any process-data lengths.
// No encoder exists; the target checks what the decoding must keep: ISDU
// support is bit 0, PREOPERATE depends on bits 4-5 alone, bit 7 changes
// nothing, lengths out of range act as their nearest valid length, and only
// the reserved OPERATE codes give no type.
#include "fuzz_support.hpp"
#include "proto/mseq.hpp"

namespace ms = velkor::proto::mseq;

namespace {

bool same(const ms::Isdu &a, const ms::Isdu &b) { return a.type == b.type && a.octets == b.octets; }

bool same(const ms::Capability &a, const ms::Capability &b) {
    return a.isduSupport == b.isduSupport && same(a.operate, b.operate) &&
           same(a.preoperate, b.preoperate) && a.minRecoveryBitTime == b.minRecoveryBitTime;
}

int clamped(int n) { return n < 0 ? 0 : n > ms::kLonger ? ms::kLonger : n; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const std::uint8_t cap = in.byte();
    const int pdIn = in.value<std::int32_t>(), pdOut = in.value<std::int32_t>();
    const ms::Capability c = ms::decode_capability(cap, pdIn, pdOut);

    FUZZ_CHECK(c.isduSupport == ((cap & 1) != 0));
    FUZZ_CHECK(same(c, ms::decode_capability(cap ^ 0x80, pdIn, pdOut)));
    FUZZ_CHECK(same(c, ms::decode_capability(cap, clamped(pdIn), clamped(pdOut))));
    const ms::Capability pre = ms::decode_capability(cap & 0x30, 0, 0);
    FUZZ_CHECK(same(c.preoperate, pre.preoperate) && c.minRecoveryBitTime == pre.minRecoveryBitTime);
    FUZZ_CHECK(c.preoperate.type != ms::Type::None && ms::type_name(c.preoperate.type));

    const int o = c.operate.octets;
    FUZZ_CHECK(o == 0 || o == 1 || o == 2 || o == 8 || o == 32);
    if (c.operate.type == ms::Type::None) {
        const int code = (cap >> 1) & 7;
        FUZZ_CHECK(clamped(pdIn) == 0 && clamped(pdOut) == 0);
        FUZZ_CHECK(code == 2 || code == 3 || code == 6 || code == 7);
    } else {
        FUZZ_CHECK(ms::type_name(c.operate.type) != nullptr);
    }
    return 0;
}
