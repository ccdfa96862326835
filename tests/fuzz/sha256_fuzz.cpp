// SHA-256 fed in pieces of any size: the digest is the one of the whole
// input given at once, however the input is cut (the block buffer's edges).
#include <vector>

#include "fuzz_support.hpp"
#include "proto/sha256.hpp"

using velkor::proto::Sha256;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    std::vector<std::size_t> cuts;  // piece lengths, taken from the front
    for (std::uint8_t n = in.byte() & 15; n; --n) cuts.push_back(in.byte());
    const auto text = in.rest();

    Sha256 whole;
    whole.update(text.data(), text.size());
    const auto expected = whole.finish();

    Sha256 pieces;
    std::size_t p = 0;
    for (std::size_t cut : cuts) {
        const std::size_t k = cut < text.size() - p ? cut : text.size() - p;
        pieces.update(text.data() + p, k);
        p += k;
    }
    pieces.update(text.data() + p, text.size() - p);
    FUZZ_CHECK(pieces.finish() == expected);
    return 0;
}
