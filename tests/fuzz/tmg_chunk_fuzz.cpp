// The data-storage chunk reader and the download plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "families/tmg/engine/tmg_codec.hpp"

using namespace velkor::families::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Chunk c = parse_chunk(data, size);
    if (c.status == Chunk::Status::Ok) {
        if (3 + c.length > size || c.number < 0 || c.number > 127) std::abort();
    }
    // The same input serves a second time, now as two big-endian 16-bit sizes, which takes four
    // bytes.
    if (size >= 4) {
        std::size_t total = std::size_t(data[0]) << 8 | data[1];
        std::size_t chunk = std::size_t(data[2]) << 8 | data[3];
        ChunkPlan p = plan_chunks(total, chunk);
        if (p.status == ChunkPlan::Status::Ok) {
            if (p.before >= kMaxChunks) std::abort();
            // The chunk after the first p.before ones must hold the end of the data: total 8 with
            // chunk 4 needs before = 1, as 4 < 8 <= 8. A total of 0 would always fail the first
            // comparison.
            if (total > 0 && (total <= p.before * chunk || total > (p.before + 1) * chunk)) std::abort();
        }
    }
    return 0;
}
