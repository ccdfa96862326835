/*
 * Translates between a port's configuration block and its fields. encode_port_block decodes the
 * block first, so that settings left out of a change keep their present value when a shared byte
 * is rebuilt. Callers must supply a block that reaches at least byte 12, since the offsets are not
 * checked here.
 */
#include "families/turck/engine/turck_port_block.hpp"

namespace velkor::families::turck {

namespace {
unsigned at(std::string_view s, std::size_t i) { return std::uint8_t(s[i]); }
}  // namespace

std::size_t port_count(std::size_t n) { return n < kPortHeader ? 0 : (n - kPortHeader) / kPortBlock; }

PortBlock decode_port_block(std::string_view b) {
    PortBlock p;
    unsigned b0 = at(b, 0), b2 = at(b, 2);
    unsigned code = b0 & 0x0F;
    // One nibble carries both mode and inspection: 4 and 8 select the SIO modes, and other codes
    // count as Operate with the inspection level in the low two bits.
    p.mode = code == 4 ? CqMode::SioInput : code == 8 ? CqMode::SioParamInput : CqMode::Operate;
    p.inspection = b0 & 3;
    p.dataStorage = (b0 >> 4) & 3;
    p.quickStartup = (b0 & 0x40) != 0;
    p.iol10 = (b2 & 1) != 0;
    p.diagPdInInvalid = (b2 & 2) == 0;
    p.diagDeactivate = b2 & 0x0C;
    p.mapPdIn = (b2 >> 4) & 3;
    p.mapPdOut = (b2 >> 6) & 3;
    p.vid = at(b, 8) | (at(b, 9) << 8);
    p.did = at(b, 10) | (at(b, 11) << 8) | (at(b, 12) << 16);
    return p;
}

BlockFault encode_port_block(std::string &b, const PortBlockChange &c) {
    // Both ranges are tested before the first write, so a rejected change leaves the block as it
    // was.
    if (c.vid && (*c.vid < 0 || *c.vid > 0xFFFF)) return BlockFault::VidRange;
    if (c.did && (*c.did < 0 || *c.did > 0xFFFFFF)) return BlockFault::DidRange;
    PortBlock cur = decode_port_block(b);
    if (c.mode || c.inspection || c.dataStorage) {
        CqMode mode = c.mode.value_or(cur.mode);
        unsigned code = mode == CqMode::SioInput ? 4 : mode == CqMode::SioParamInput ? 8
                                                                                     : c.inspection.value_or(cur.inspection);
        unsigned ds = c.dataStorage.value_or(cur.dataStorage);
        // 0xC0 keeps the top two bits, quick start-up among them. Changing data storage from 1 to
        // 2 turns 0x52 into 0x62; choosing an SIO mode replaces the inspection code.
        b[0] = char((at(b, 0) & 0xC0) | code | (ds << 4));
    }
    if (c.iol10) b[2] = char((at(b, 2) & 0xFE) | (*c.iol10 ? 1 : 0));
    if (c.vid) {
        b[8] = char(*c.vid & 0xFF);
        b[9] = char((*c.vid >> 8) & 0xFF);
    }
    if (c.did) {
        b[10] = char(*c.did & 0xFF);
        b[11] = char((*c.did >> 8) & 0xFF);
        b[12] = char((*c.did >> 16) & 0xFF);
    }
    return BlockFault::None;
}

}  // namespace velkor::families::turck
