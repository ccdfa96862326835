// The event history of a Turck master: a ring of 8-byte slots behind a
// 4-byte head (start slot, current-run count), parsed into per-port lists in
// chronological order, and the choice of the entries not yet delivered.
// Plain C++ without Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velkor::families::turck {

constexpr std::size_t kHistoryHead = 4;
constexpr std::size_t kHistorySlot = 8;

// One slot without its port byte: time stamp (4, little-endian), qualifier,
// code (2, big-endian); with the flag "recorded in the current run".
struct HistoryEntry {
    bool currentRun = false;
    std::array<std::uint8_t, 7> record{};
    bool operator==(const HistoryEntry &) const = default;
};

// A start slot that points outside the ring.
struct HistoryRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// Port (counted from 0; -1 for slots without a port) -> entries, oldest first.
std::map<int, std::vector<HistoryEntry>> parse_history(std::string_view payload);

// Index of the first entry after `lastSeen` in `entries`; 0 when there is
// none to match (the whole history counts as new).
std::size_t first_new_entry(const std::vector<HistoryEntry> &entries, const std::optional<HistoryEntry> &lastSeen);

// Fields of a record.
struct HistoryRecord {
    std::uint32_t timeStamp = 0;
    unsigned qualifier = 0;
    unsigned code = 0;
};
HistoryRecord decode_record(const std::array<std::uint8_t, 7> &record);

}  // namespace velkor::families::turck
