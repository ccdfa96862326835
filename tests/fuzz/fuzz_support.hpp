// Helpers of the fuzz targets: a reader that takes values off the fuzzer's
// input, and the check that turns a wrong result into a crash the fuzzer
// reports (with the input that caused it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace velkor::fuzz {

// Values taken from the front of the input; once it is used up every value
// is 0 (and every span empty).
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}

    std::uint8_t byte() { return n_ ? (--n_, *p_++) : 0; }

    template <typename T>
    T value() {
        T v{};
        std::size_t k = n_ < sizeof v ? n_ : sizeof v;
        if (k) std::memcpy(&v, p_, k);
        p_ += k;
        n_ -= k;
        return v;
    }

    // Up to `max` bytes.
    std::span<const std::uint8_t> bytes(std::size_t max) {
        std::size_t k = n_ < max ? n_ : max;
        std::span<const std::uint8_t> s(p_, k);
        p_ += k;
        n_ -= k;
        return s;
    }

    std::span<const std::uint8_t> rest() { return bytes(n_); }
    std::size_t left() const { return n_; }

private:
    const std::uint8_t *p_;
    std::size_t n_;
};

}  // namespace velkor::fuzz
