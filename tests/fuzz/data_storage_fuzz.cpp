// Data-storage image decoding in both byte orders.  The entries decoded are
// encoded again: they give back the image up to the end of the last entry,
// and that image decodes to the same entries.
#include <string>

#include "fuzz_support.hpp"
#include "proto/data_storage.hpp"

namespace ds = velkor::proto::data_storage;

namespace {

std::string encode(const ds::Decoded &d, const std::uint8_t *image, ds::ByteOrder order) {
    std::string out;
    for (const ds::Entry &e : d.entries)
        ds::append_entry(out, e.index, e.subindex, image + e.offset,
                         static_cast<std::uint8_t>(e.length), order);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velkor::fuzz::Reader in(data, size);
    const ds::ByteOrder order = in.byte() & 1 ? ds::ByteOrder::Little : ds::ByteOrder::Big;
    const ds::ByteOrder other = order == ds::ByteOrder::Big ? ds::ByteOrder::Little : ds::ByteOrder::Big;
    const auto image = in.rest();
    const ds::Decoded d = ds::decode(image.data(), image.size(), order);

    std::size_t end = 0;  // entries follow each other from the start
    for (const ds::Entry &e : d.entries) {
        FUZZ_CHECK(e.index != 0);
        FUZZ_CHECK(e.offset == end + ds::kHeaderSize);
        FUZZ_CHECK(e.length <= ds::kMaxDataLength);
        end = e.offset + e.length;
        FUZZ_CHECK(end <= image.size());
    }
    if (d.status == ds::Decoded::Status::TooShort) {
        FUZZ_CHECK(d.end > image.size());
        (void) d.message(image.size());
    }

    const std::string again = encode(d, image.data(), order);
    FUZZ_CHECK(again.size() == end);
    FUZZ_CHECK(again.compare(0, end, reinterpret_cast<const char *>(image.data()), end) == 0);

    // The same entries in the other byte order.
    const std::string swapped = encode(d, image.data(), other);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(swapped.data());
    const ds::Decoded e = ds::decode(bytes, swapped.size(), other);
    FUZZ_CHECK(e.status == ds::Decoded::Status::Ok);
    FUZZ_CHECK(e.entries.size() == d.entries.size());
    for (std::size_t i = 0; i < e.entries.size(); ++i) {
        FUZZ_CHECK(e.entries[i].index == d.entries[i].index);
        FUZZ_CHECK(e.entries[i].subindex == d.entries[i].subindex);
        FUZZ_CHECK(e.entries[i].offset == d.entries[i].offset);
        FUZZ_CHECK(e.entries[i].length == d.entries[i].length);
        FUZZ_CHECK(std::memcmp(bytes + e.entries[i].offset, image.data() + d.entries[i].offset,
                               d.entries[i].length) == 0);
    }
    return 0;
}
