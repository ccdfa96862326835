// The kernel's neighbour table as /proc/net/arp shows it: a header line, then
// one line per entry with the columns IP address, HW type, Flags, HW address,
// Mask and Device, separated by blanks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::proto::arp {

// The hardware address text of `ip` in the table (the first entry that has
// it), or nothing when the table has no complete line for it.
std::optional<std::string> lookup(std::string_view table, std::string_view ip);

}  // namespace velkor::proto::arp
