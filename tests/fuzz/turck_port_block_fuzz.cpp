// Fuzz target: port configuration blocks decoded and patched.  Every block
// decodes; a patch that keeps every setting leaves the block as it was, and
// a decoded patch reads back what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "families/turck/engine/turck_port_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::families::turck;
    if (size < kPortBlock + 2) return 0;
    std::string block(reinterpret_cast<const char *>(data), kPortBlock);
    auto before = decode_port_block(block);
    std::string same = block;
    if (encode_port_block(same, {}) != BlockFault::None || same != block) std::abort();
    PortBlockChange c;
    unsigned sel = data[kPortBlock], val = data[kPortBlock + 1];
    if (sel & 1) c.mode = CqMode(val % 3);
    if (sel & 2) c.inspection = val & 3;
    if (sel & 4) c.dataStorage = (val >> 2) & 3;
    if (sel & 8) c.iol10 = (val & 16) != 0;
    if (sel & 16) c.vid = (long long) val * 300;
    if (sel & 32) c.did = (long long) val * 70000;
    std::string changed = block;
    auto fault = encode_port_block(changed, c);
    if (fault != BlockFault::None) return 0;
    auto after = decode_port_block(changed);
    if (c.mode && after.mode != *c.mode) std::abort();
    if (c.dataStorage && after.dataStorage != *c.dataStorage) std::abort();
    if (c.vid && after.vid != *c.vid) std::abort();
    if (c.did && after.did != *c.did) std::abort();
    if (after.quickStartup != before.quickStartup) std::abort();
    if (changed[1] != block[1] || changed.substr(13) != block.substr(13)) std::abort();
    return 0;
}
