// What the Turck classes share: the class objects of the family, the object
// ids of the master, and small host helpers over the Turck engines.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "framework/framework.hpp"
#include "host/classes.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::turck {

namespace nb = nanobind;

// The family's classes, set while they are built.
struct TurckTypes {
    nb::handle TurckIpBaseDriver, TurckIpMasterDriver, TurckMasterCommands, TurckIp;
};
TurckTypes &turck_types();

inline velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }
inline velkor::framework::Types &fw() { return velkor::framework::types(); }

// Object ids (3 bytes each, in request order).
namespace gom {
inline constexpr std::string_view kName{"\x01\x00\x2D", 3};
inline constexpr std::string_view kProductName{"\x03\x00\x06", 3};
inline constexpr std::string_view kProductCode{"\x16\x00\x42", 3};
inline constexpr std::string_view kFirmware{"\x01\x00\x42", 3};
inline constexpr std::string_view kStack{"\x1E\x00\x42", 3};
inline constexpr std::string_view kHardware{"\x25\x00\x42", 3};
inline constexpr std::string_view kBootloader{"\x02\x00\x1C", 3};
inline constexpr std::string_view kNetCfg{"\x18\x00\x0F", 3};
inline constexpr std::string_view kKeepAlive{"\x10\x00\x0F", 3};
inline constexpr std::string_view kPortConfig{"\x39\x10\x44", 3};
inline constexpr std::string_view kPdInPort{"\x07\x00\x3C", 3};
inline constexpr std::string_view kPdOutPort{"\x08\x00\x3C", 3};
inline constexpr std::string_view kIsdu{"\x09\x00\x3C", 3};
inline constexpr std::string_view kPortIdent{"\x0E\x00\x3C", 3};
inline constexpr std::string_view kDiag{"\x13\x00\x3C", 3};
inline constexpr std::string_view kStatistics{"\x0D\x00\x3C", 3};
inline constexpr std::string_view kRunTime{"\x05\x00\x1C", 3};
inline constexpr std::string_view kHistory{"\x18\x00\x3C", 3};
inline constexpr std::string_view kActiveEvents{"\x1D\x00\x3C", 3};
}  // namespace gom

constexpr int kTcpPort = 58554;
constexpr int kUdpPort = 58553;
constexpr int kLocalUdpPort = 51558;
constexpr const char *kDriverName = "Turck-IP";

nb::bytes to_bytes(std::string_view s);
std::string bytes_arg(nb::handle data);  // bytes-like -> std::string
// The host's text form of bytes (repr), as messages show them.
nb::object bytes_text(std::string_view s);
// Text up to the first zero byte, decoded as UTF-8 (the host's decoding error).
nb::object decode_string(std::string_view s);
// The checked payload of a reply frame (CommException on a failed check).
nb::object decode_reply(unsigned kind, nb::handle frame, bool hasGom, bool retString);
// An unsigned little-endian integer of any length.
nb::object le_int(std::string_view s);
// C++ integer of a host value (int(value)), with the host's errors.
long long as_long(nb::handle value);
// A list of n copies of `value`.
nb::list repeat(nb::handle value, Py_ssize_t n);
// Seconds since the epoch (the clock of the host's time.time).
// True when the object takes operation `name` unchanged from `cls` (no
// subclass overrides it, nothing written on the object shadows it), so the
// C++ function may be called directly.
bool takes_own(nb::handle self, nb::handle name, nb::handle cls);
// The front-end logger (CommonDriverManager.iodd._logger) or None.
nb::object logger();

// The ISDU request head (`_rwIdent`).
nb::object rw_ident(nb::handle port, nb::handle index, nb::handle subIdx, nb::handle id);
// The object read and write of the master (`_readGom`, `_writeGom`).
nb::object read_gom(nb::handle self, nb::handle gomId, nb::handle stat, nb::handle port, nb::handle retString,
                    nb::handle noLock);
nb::object write_gom(nb::handle self, nb::handle gomId, nb::handle data, nb::handle stat, nb::handle port);

// Builders (called by define_turck_classes in catalogue order).
void fill_base_driver(velkor::host::ClassBuilder &c);
void fill_base_codec(velkor::host::ClassBuilder &c);
void fill_base_discovery(velkor::host::ClassBuilder &c);
void fill_master_access(velkor::host::ClassBuilder &c);
void fill_master_lifecycle(velkor::host::ClassBuilder &c);
void fill_master_isdu(velkor::host::ClassBuilder &c);
void fill_master_ports(velkor::host::ClassBuilder &c);
void fill_master_pd(velkor::host::ClassBuilder &c);
void fill_master_events(velkor::host::ClassBuilder &c);
void define_master_commands(nb::handle master);
void fill_device_driver(velkor::host::ClassBuilder &c);

}  // namespace velkor::families::turck
