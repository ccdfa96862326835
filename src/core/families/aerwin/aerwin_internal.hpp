// What the Aerwin classes share: the class objects, conversions between host
// values and engine byte strings, the engine's errors as the host's, and the
// front-end logger.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "host/classes.hpp"

namespace velkor::families::aerwin {

namespace nb = nanobind;

struct Classes {
    nb::handle AerwinMasterDriver, AerwinBaseDriver, AerwinIpCommDriver, AerwinIpBaseDriver, AerwinIpMasterDriver,
        AerwinIp, AerwinBleBaseDriver, AerwinBleMasterDriver, AerwinBle;
};
Classes &classes();

// The bytes of any bytes-like value (bytes, bytearray, memoryview).
std::string bytes_arg(nb::handle data);
nb::bytes to_bytes(const std::string &s);
// An integer argument; beyond the C range the host's OverflowError.
long int_arg(nb::handle value);

// Runs an engine step; std::overflow_error becomes OverflowError and
// std::out_of_range IndexError, with the engine's text.
template <typename F>
auto frame_step(F &&f) -> decltype(f());
[[noreturn]] void raise_frame_error(const std::exception &e);

// CommonDriverManager.iodd and its logger (None without a front-end).
nb::object frontend();
nb::object logger();

// Wall-clock seconds since the epoch, as the host's time.time() gives them.
double now();

// Builders, in catalogue order.
void define_ip_base(nb::module_ &m);     // AerwinBaseDriver, AerwinIpCommDriver, AerwinIpBaseDriver
void define_master(nb::module_ &m);      // AerwinMasterDriver
void define_ip_master(nb::module_ &m);   // AerwinIpMasterDriver
void define_devices(nb::module_ &m, bool ble);  // AerwinIp / AerwinBle
void define_ble(nb::module_ &m);         // AerwinBleBaseDriver, AerwinBleMasterDriver

// ---- the codec as host operations (static operations of AerwinMasterDriver)
nb::object check_cmd_ret(nb::handle ret, nb::handle idx);
nb::object process_cmd_ret(nb::handle ret, nb::handle idx);
nb::object process_isdu_ret(nb::handle data, nb::handle index, nb::handle subIdx, nb::handle iodd);
// Raises IOLinkException(code, iodd).
[[noreturn]] void raise_iolink(long code, nb::handle iodd);
// The EventTuple of a raw event frame (counts it under port).
nb::object parse_raw_event(nb::handle ret, nb::handle port, nb::handle address, nb::handle counters);
// The MasterInfo of an Aerwin master (serial: the bytes of command 32).
nb::dict master_info(nb::handle address, nb::handle serial, nb::handle product, nb::handle vendor, nb::handle stack,
                     nb::handle firmware, nb::handle appTag);
// Lost-device state of one master event.
void master_events_state(nb::handle code, nb::handle port, nb::handle lostDevice);

template <typename F>
auto frame_step(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::overflow_error &e) {
        raise_frame_error(e);
    } catch (const std::out_of_range &e) {
        raise_frame_error(e);
    }
}

}  // namespace velkor::families::aerwin
