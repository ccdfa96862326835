// The IQ2 family's host classes, split by topic: the IQI exchange of the
// master (iq2_exchange.cpp), the master's status, ports, ISDU, process data
// and events (iq2_master*.cpp), the network drivers (iq2_ip*.cpp) and the
// USB drivers (iq2_usb.cpp).  define_iq2_classes (iq2_classes.cpp) builds
// them in catalogue order.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "host/classes.hpp"

namespace velkor::families::iq2 {

namespace nb = nanobind;

// The family's classes, filled while they are built (class-level operations
// that name a later class read them when they run).
struct Types {
    nb::handle module;
    nb::handle Iq2CommDriver, PortStatus, Iq2BaseDriver, Iq2IpCommDriver, Iq2IpBaseDriver;
    nb::handle Iq2MasterDriver, Iq2MasterCommands, Iq2IpMasterDriver, Iq2Ip;
    nb::handle Iq2UsbSerialBaseDriver, Iq2UsbCommDriver, Iq2UsbSerialMasterDriver, Iq2UsbSerial;
};
Types &types();

// Builders, in catalogue order.
void define_comm_classes(nb::module_ &m);          // Iq2CommDriver, PortStatus, Iq2BaseDriver, Iq2IpCommDriver
void define_ip_base_driver(nb::module_ &m);        // Iq2IpBaseDriver with its discovery
void define_master_driver(nb::module_ &m);         // Iq2MasterDriver and Iq2MasterCommands
void define_ip_master_and_device(nb::module_ &m);  // Iq2IpMasterDriver, Iq2Ip
void define_usb_classes(nb::module_ &m);           // the four USB classes

// Parts of Iq2MasterDriver, filled on its class builder.
void fill_exchange(velkor::host::ClassBuilder &c);   // the IQI exchange
void fill_status(velkor::host::ClassBuilder &c);     // status, info, activation hooks, events, repr
void fill_ports(velkor::host::ClassBuilder &c);      // port configuration
void fill_isdu(velkor::host::ClassBuilder &c);       // ISDU and identification
void fill_process(velkor::host::ClassBuilder &c);    // process data, events, data storage, streaming

// ---- helpers the parts share

// Channels of the exchange.
constexpr int kChannelIol = 0x40;
constexpr int kChannelService = 0xC0;

// self._iolCmd(cmd, data, stat, noLock): the reply data.
nb::object iol_cmd(nb::handle self, int cmd, nb::handle data, nb::handle stat, bool noLock);
// self._readParam(par, stat, noLock) / self._writeParam(par, value, stat, noLock).
nb::object read_param(nb::handle self, int par, nb::handle stat, bool noLock);
nb::object write_param(nb::handle self, int par, nb::handle value, nb::handle stat, bool noLock);
// The status byte through self._getStatusEx(stat, noLock).
int status_byte(nb::handle self, nb::handle stat, bool noLock);
// self._getStat(port).
nb::object stat_of(nb::handle self, nb::handle port);

// Byte i of a byte string as an integer (the host's IndexError past the end).
int byte_at(nb::handle data, Py_ssize_t i);
// bytes(data[from:]).
nb::object tail(nb::handle data, Py_ssize_t from);
// bytes((value,)) with the host's errors for a value outside 0..255.
nb::object one_byte(nb::handle value);
// value.to_bytes(n, "big") with the host's errors.
nb::object big_endian(nb::handle value, int n);
// b1 + b2 ...
nb::object join(std::initializer_list<nb::handle> parts);

// Records a receive time and repeat count in a statistics view (nothing for None).
void add_receive_stat(nb::handle stat, double seconds, int repeats);
// The TCP master's `_iq2sendRcvNoLock`.
nb::object ip_send_rcv_nolock(nb::handle self, nb::handle data, nb::handle stat);

}  // namespace velkor::families::iq2
