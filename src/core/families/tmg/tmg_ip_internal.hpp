// The TMG network family and the Balluff masters, split by topic:
//
//   tmg_ip_exchange.cpp   TmgIpBaseDriver: the UDP telegram exchange over the
//                         engine (engine/tmg_udp), routing of events, stream
//                         frames and parked answers, the event poll, stream
//                         stops
//   tmg_ip_base.cpp       TmgIpBaseDriver: construction, options, close,
//                         discovery, blink, master information, getMaster;
//                         TmgIpCommDriver; the family builder
//   tmg_ip_master.cpp     TmgIpMasterDriver: connection, refresh, transport
//                         hooks, rediscovery, rendering
//   tmg_ip_master_ops.cpp TmgIpMasterDriver: data storage, events, stream
//                         hooks, the command set
//   balluff_master.cpp    BalluffMasterDriver: web pages and master information
//   balluff_commands.cpp  the Balluff command sets V1 and V2
//   tmg_ip_device.cpp     TmgIp, the device driver
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "families/tmg/tmg_internal.hpp"

namespace velkor::families::tmg {

// The classes of the network family, filled while the module loads.
struct TmgIpTypes {
    nb::handle TmgIpMasterDriver, TmgIpMasterCommands, BalluffMasterDriver, BalluffMasterCommandsV1,
        BalluffMasterCommandsV2, TmgIp;
};
TmgIpTypes &tmg_ip_types();

// Builds the network family on the TmgIpBaseDriver of the protocol builder:
// the base driver's operations, TmgIpMasterDriver, BalluffMasterDriver and
// TmgIp, in catalogue order.
void define_tmg_ip_family(nb::module_ &m);

// Fillers.
void fill_ip_exchange(velkor::host::ClassBuilder &base);
void fill_ip_base(velkor::host::ClassBuilder &base);
void fill_ip_master(velkor::host::ClassBuilder &master);
void fill_ip_master_ops(velkor::host::ClassBuilder &master);
void define_ip_master_commands(nb::handle master);
void define_balluff_master(nb::module_ &m);
void define_balluff_commands(nb::handle balluff);
void define_tmg_ip_device(nb::module_ &m);

// ---- shared by the fillers

// One receive for `address` (text; None or empty: any sender) on the base
// driver's socket: the `_recvTMG` pair (datagram, sender).  `wait` false
// takes only what is pending: (b"", None) when nothing is.  The master's
// stream answers are returned to a stream reader and to a receive that
// waits for one (`streamAnswer`), and routed to the stream's queue by any
// other.  `chunks`: the receive of an upload's chunks (ReceivePlan::chunks).
nb::object receive_for(nb::handle base, nb::handle address, nb::handle stat, bool readStream, bool wait,
                       bool streamAnswer, bool chunks = false);

// Runs `operation` counted as an exchange with the master `address` of
// the base driver (engine/tmg_udp ExchangeRunning).
nb::object as_exchange(nb::handle base, nb::handle address, const std::function<nb::object()> &operation);

// The fixed telegrams.
extern const char kToolName[];  // "RU-Zave-Rizave-Rovi"
std::string discovery_block();  // the 39 bytes that follow the code of 0x96 and 0x9D

// time.time() of the host.
nb::object now();

// `name` in the mapping (a dict or anything with __contains__).
bool has_key(nb::handle mapping, const char *name);

// float(value) as a C++ double, with the host's errors.
inline double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// mapping[key] = value with the host's errors.
inline void set_item_checked(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace velkor::families::tmg
