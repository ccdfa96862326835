// The host classes of the TMG family, split by topic:
//
//   tmg_classes.cpp        class statements and the two family builders
//   tmg_protocol.cpp       TmgMasterDriver core: constructor, hooks, port
//                          command, answered port, ISDU access, identification
//   tmg_answer.cpp         the shared answer check and master information
//                          (TmgIpBaseDriver statics), error answers
//   tmg_modes.cpp          port state, detection, mode codecs, configuration
//   tmg_process_data.cpp   process data, pins, multi-data
//   tmg_stream_events.cpp  streaming and master events
//   tmg_data_storage.cpp   data-storage transfer and image
//   tmg_usb_transport.cpp  the serial transport of the USB master
//   tmg_usb_family.cpp     the USB master, base, comm and device drivers
//
// Everything works through operations of the master itself (attribute calls
// on `self`), so network masters and test doubles override them.
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

#include <mutex>
#include <string>
#include <string_view>

#include "families/tmg/engine/tmg_codec.hpp"
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/classes.hpp"
#include "transport/exchange_lock.hpp"

namespace velkor::families::tmg {

namespace nb = nanobind;

// Class objects of the family, filled while the module loads.
struct TmgTypes {
    nb::handle module;
    nb::handle TmgMasterDriver, PortCommand, TmgCommDriver, TmgIpCommDriver, TmgIpBaseDriver;
    nb::handle TmgUsbSerialBaseDriver, TmgUsbCommDriver, TmgUsbSerialMasterDriver, TmgUsbMasterCommands,
        SensorStatus, TmgUsbSerial;
};
TmgTypes &tmg_types();

// Fillers of TmgMasterDriver.
void fill_protocol(velkor::host::ClassBuilder &c);
void fill_modes(velkor::host::ClassBuilder &c);
void fill_process_data(velkor::host::ClassBuilder &c);
void fill_stream_events(velkor::host::ClassBuilder &c);
void fill_data_storage(velkor::host::ClassBuilder &c);
// Statics of TmgIpBaseDriver.
void fill_ip_base_statics(velkor::host::ClassBuilder &c);
// The USB family.
void fill_usb_transport(velkor::host::ClassBuilder &c);
void fill_usb_master(velkor::host::ClassBuilder &c);
void define_usb_base_driver(nb::module_ &m);
void define_usb_comm_driver(nb::module_ &m);
void define_usb_master_nested(nb::handle master);
void define_usb_device(nb::module_ &m);

// ---- helpers shared by the fillers

inline nb::object item_of(nb::handle seq, Py_ssize_t i) { return velkor::framework::master_core::item(seq, i); }

// The bytes of a byte string, byte array or memory view; hex text is
// converted (white space between pairs allowed).
std::string bytes_arg(nb::handle data);
inline nb::bytes to_bytes(std::string_view s) { return nb::bytes(s.data(), s.size()); }
inline const std::uint8_t *u8(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

// Upper-case hex pairs joined by `delim` (Toolkin's toHexDelim).
std::string hex_delim(std::string_view bytes, const char *delim);

[[noreturn]] void raise_driver(nb::handle text);
[[noreturn]] void raise_driver(const std::string &text);

// self._getStat(port).
nb::object stat_of(nb::handle self, nb::handle port);
nb::object stat_of(nb::handle self, long port);

// The front-end logger (CommonDriverManager.iodd._logger).
nb::object frontend_logger();

// Python's int(value) as a C++ long (OverflowError beyond).
long as_long(nb::handle value);

// The one-byte value of an integer field; a value outside 0..255 fails with
// the host's OverflowError before anything is sent.
std::uint8_t byte_field(nb::handle value, const char *what);

// Is `value` list-like (Toolkin.is_list)?
bool is_list(nb::handle value);

// The result triple (payload, code, port) of _processTMG.
struct Exchange {
    nb::object payload, code, port;
};
Exchange unpack_exchange(nb::handle triple);

// self._processTMG(data, stat, confCode, ..., retPort, noLock) with the
// arguments by keyword where given.
struct ProcessArgs {
    nb::handle confCode, raiseErr, errStr, iodd, retPort, noLock;
};
Exchange process(nb::handle self, const std::string &telegram, nb::handle stat, const ProcessArgs &args);

// The telegram bytes of a request: length, 0x02, code, port, payload.
std::string telegram(std::uint8_t code, std::uint8_t port, std::string_view payload = {});

// The answer check (TmgIpBaseDriver._processTMGmsg) on bytes.
nb::object check_message(const std::string &ret, nb::handle confCode, bool retPort);

// Raises the error of an answer with a code that was not accepted, from its
// tail (the bytes from the code on), as the transports do: errStr, master
// error, unexpected response, or IOLinkException with `iodd`.
[[noreturn]] void raise_error_tail(nb::handle self, const std::string &tail, int requestPort,
                                   nb::handle errStr = nb::handle(), nb::handle iodd = nb::handle());
// The same for the master at `address`.
[[noreturn]] void raise_error_tail_at(nb::handle address, const std::string &tail, int requestPort,
                                      nb::handle errStr = nb::handle(), nb::handle iodd = nb::handle());

// The accepted answer code of a request: confCode, or the request's own
// code (byte 3) when it is None, or the first byte of hex text.
nb::object expected_code(const std::string &request, nb::handle confCode);

// The accepted answer codes of one confCode (an integer, bytes, or a
// collection of integers).
CodeSet answer_codes(nb::handle confCode);

// The connection step of a master driver's constructor: a full connect when
// `connect` is true, else a check connect that is undone again (also when
// it fails); then the master driver is registered.
void connect_on_construction(nb::handle self, nb::handle options, nb::handle connect);

// Holds `lock` with the master's event checking suspended for a transfer;
// a failing suspension leaves with the lock released and nothing to resume.
class TransferScope {
public:
    TransferScope(nb::handle self, nb::handle lock);
    ~TransferScope() noexcept(false);
    TransferScope(const TransferScope &) = delete;
    TransferScope &operator=(const TransferScope &) = delete;

private:
    nb::handle self_;
    velkor::framework::master_core::HeldLock held_;
};

// The turn of one exchange (request and every answer) on a USB master's
// serial line: the line's exchange lock, taken with the GIL released after
// whichever of the master's own locks the caller holds (the timed stream
// reads under another one than the callers).  A thread that holds the turn
// of the line already (a transfer of several telegrams) goes on under it.
// A turn is taken on the line the master holds once it has it: a reopening
// that put another port in its place meanwhile sends it to the new line.
// A master without a serial line of this system takes no turn.
class LineTurn {
public:
    explicit LineTurn(nb::handle self);
    ~LineTurn();
    LineTurn(const LineTurn &) = delete;
    LineTurn &operator=(const LineTurn &) = delete;

private:
    nb::object handle_;  // keeps the port, and so its line, alive
    std::unique_lock<velkor::transport::ExchangeLock> turn_;
};

// One exchange on a USB master's serial line, `sendAndReceive` sending the
// request and taking every answer of it: in the line's turn, announced to
// the line, after the drop of what is stale; however it ends without having
// taken its answers (its time-out, a signal's cut, any error), the line is
// marked for the late answer.
nb::object line_exchange(nb::handle self, const std::function<nb::object()> &sendAndReceive);

// int.from_bytes(b, "big") of up to 8 bytes.
unsigned long long from_big(std::string_view b);

}  // namespace velkor::families::tmg
