// libFuzzer target: BLOB channel requests of a simulated device.  The first
// input byte chooses the channel state; the rest is one request.  Decoding
// and running it must never crash, and an accepted segment never moves the
// state outside 0..19.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/engine/blob_channel.hpp"
#include "sim/engine/ds_list.hpp"

using namespace velkor::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const int state = data[0] % 21;
    const std::uint8_t *req = data + 1;
    const std::size_t n = size - 1;
    const BlobRequest r = decode_blob_request(req, n, state, 201);
    if (r.payloadSize > n) std::abort();

    BlobChannel ch;
    ch.state = state % 20;
    ch.id = (data[0] & 0x80) ? -5 : 5;
    ch.setRead(5, Bytes(req, req + n));
    BlobHooks hooks;
    hooks.checksum = [](const Bytes &b) { return crc32(b.data(), b.size()); };
    hooks.idAllowed = [](std::int32_t id) { return id != 0; };
    hooks.maxSize = [](std::int32_t) -> std::int64_t { return 100000; };
    ch.write(req, n, hooks);
    Bytes answer;
    ch.read(answer, hooks);
    if (ch.state < 0 || ch.state > 19) std::abort();
    return 0;
}
