// The port configuration object of a Turck master: a 6-byte header, then one
// 16-byte block per port.  Decoding a block into its fields and patching a
// block with new settings.  Plain C++ without Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::families::turck {

constexpr std::size_t kPortHeader = 6;
constexpr std::size_t kPortBlock = 16;

// Ports the object holds: whole blocks after the header (0 when shorter).
std::size_t port_count(std::size_t objectLength);

// Pin-4 operating mode as the block codes it.
enum class CqMode { Operate, SioInput, SioParamInput };

struct PortBlock {
    CqMode mode = CqMode::Operate;
    unsigned inspection = 0;    // block code 0..3 (bits 0-1 of byte 0)
    unsigned dataStorage = 0;   // block code 0..3 (bits 4-5 of byte 0)
    bool quickStartup = false;
    bool iol10 = false;         // byte 2 bit 0
    bool diagPdInInvalid = true;  // byte 2 bit 1 clear
    unsigned diagDeactivate = 0;  // byte 2 AND 0x0C: 0, 4, 8, 12
    unsigned mapPdIn = 0, mapPdOut = 0;
    unsigned vid = 0, did = 0;
};
PortBlock decode_port_block(std::string_view block);

// The settings to write; none keeps the block's value.  Mode and inspection
// and data storage are written together when any of them is given.
struct PortBlockChange {
    std::optional<CqMode> mode;
    std::optional<unsigned> inspection;   // block code 0..3
    std::optional<unsigned> dataStorage;  // block code 0..3
    std::optional<bool> iol10;
    std::optional<long long> vid, did;
};
enum class BlockFault { None, VidRange, DidRange };
// Patches `block` (16 bytes) in place.  A vendor ID that does not fit two
// bytes or a device ID that does not fit three fails before anything else
// of the block changes after byte 0 and byte 2.
BlockFault encode_port_block(std::string &block, const PortBlockChange &c);

}  // namespace velkor::families::turck
