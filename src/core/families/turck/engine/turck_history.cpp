/*
 * Orders a raw ring payload, finds where an earlier delivery stopped and splits single records
 * into numbers. parse_history walks the slots from newest to oldest and reverses each port's list
 * at the end; first_new_entry then works on one such list, and decode_record on one entry's seven
 * bytes. The functions share no state, so the last entry seen has to come from the caller.
 */
#include "families/turck/engine/turck_history.hpp"

namespace velkor::families::turck {

std::map<int, std::vector<HistoryEntry>> parse_history(std::string_view r) {
    std::map<int, std::vector<HistoryEntry>> out;
    if (r.size() < kHistoryHead) return out;
    auto at = [&](std::size_t i) { return unsigned(std::uint8_t(r[i])); };
    std::size_t start = at(0) | (at(1) << 8);
    std::size_t count = at(2) | (at(3) << 8);
    std::size_t n = (r.size() - kHistoryHead) / kHistorySlot;
    // Scanned newest first; each port's list is built from its front.
    std::map<int, std::vector<HistoryEntry>> reversed;
    for (std::size_t k = n; k-- > 0;) {
        // With n = 4 and start = 2, k = 3 gives 5, wrapped to slot 1 (newest), and k = 0 gives
        // slot 2 (oldest). One subtraction is enough for a start up to n; a larger one throws at
        // the first step.
        std::size_t j = k + start;
        if (j >= n) j -= n;
        if (j >= n) throw HistoryRange("history start slot outside the ring");
        std::size_t off = kHistoryHead + kHistorySlot * j;
        int port = int(at(off + 4) & 0x0F) - 1;
        HistoryEntry e;
        // The run covers the newest count positions: n = 4 and count = 1 flag k = 3 alone. A count
        // above n flags them all.
        e.currentRun = count > 0 && k + count >= n;
        for (int i = 0; i < 4; ++i) e.record[i] = std::uint8_t(at(off + i));
        for (int i = 0; i < 3; ++i) e.record[4 + i] = std::uint8_t(at(off + 5 + i));
        reversed[port].push_back(e);
    }
    for (auto &[port, list] : reversed) out[port].assign(list.rbegin(), list.rend());
    return out;
}

std::size_t first_new_entry(const std::vector<HistoryEntry> &entries, const std::optional<HistoryEntry> &lastSeen) {
    if (!lastSeen) return 0;
    // The comparison includes currentRun. A match on the last entry returns entries.size(),
    // meaning nothing is new.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == *lastSeen) return i + 1;
    return 0;
}

HistoryRecord decode_record(const std::array<std::uint8_t, 7> &r) {
    HistoryRecord h;
    h.timeStamp = std::uint32_t(r[0]) | (std::uint32_t(r[1]) << 8) | (std::uint32_t(r[2]) << 16) |
                  (std::uint32_t(r[3]) << 24);
    h.qualifier = r[4];
    h.code = (unsigned(r[5]) << 8) | r[6];
    return h;
}

}  // namespace velkor::families::turck
