// Host-interface and network helpers shared by the Ethernet transports.
#pragma once

#include <nanobind/nanobind.h>

#include "host/checked.hpp"
#include "proto/ipv4_network.hpp"

namespace velkor::framework::net {

namespace nb = nanobind;

nb::object item(nb::handle seq, Py_ssize_t i);  // seq[i]
using velkor::host::equal;                       // a == b

// The mask argument of a broadcast computation: "/" put in front of a
// non-empty mask that lacks one ("24" -> "/24").
nb::object network_mask(nb::handle netmask);

// The IPv4 network of a text "addr[/mask]" (host bits allowed); a malformed
// text raises the host's AddressValueError or NetmaskValueError with the
// host's own message.
velkor::proto::ipv4::Network parse_network(nb::handle text);

// The MAC lookup installed by _setMacLookup, or an empty object.
nb::object mac_lookup_hook();

}  // namespace velkor::framework::net
