// Iq2MasterDriver: the IQI exchange.  A request is built and checksummed by
// the telegram engine, carried by the transport hook `_iq2sendRcvNoLock`
// (through the object, under the master's _threadLock unless the caller
// holds it), and its reply checked in the fixed order of the protocol.

#include "families/iq2/engine/iq2_telegram.hpp"
#include "families/iq2/iq2_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"
#include "proto/number_text.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::iq2 {

using namespace velkor::host;
using velkor::framework::master_core::HeldLock;
using velkor::framework::net::bytes_of;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

std::string hex4(unsigned code) { return velkor::proto::hex_number(code & 0xFFFF, 4); }

// Takes anything with __index__ and refuses what does not fit a byte, so the later casts to
// uint8_t cannot cut a value such as 0x112 down to 0x12.
int command_byte(nb::handle value) {
    long v = PyLong_AsLong(check(PyNumber_Index(value.ptr())).ptr());
    // PyLong_AsLong returns -1 both for an error and for a real -1; only the pending exception
    // tells them apart. A real -1 goes on to the range check.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (v < 0 || v > 255) raise(nb::handle(PyExc_ValueError), "byte must be in range(0, 256)");
    return int(v);
}

[[noreturn]] void refuse_size(std::size_t n) {
    raise(tk().DriverException, "IQI communication send data size is too big, more than 254 Bytes: " +
                                    std::to_string(n) + " Bytes");
}

// The transport steps run directly where the object's class takes them from
// the class that defines them (decided once per class), through the object
// otherwise.
bool own_send_rcv(nb::handle self) {
    // The static is built on the first call, so types().Iq2MasterDriver must be filled by then.
    static OwnOperation own(types().Iq2MasterDriver, "_iq2sendRcv");
    return own(self);
}

nb::object send_rcv_lock(nb::handle self, nb::handle data, nb::handle stat);

// Compares with Iq2IpMasterDriver, the class that defines the TCP hook. Any other transport, or a
// subclass with its own hook, is reached through the attribute.
nb::object send_rcv_nolock_step(nb::handle self, nb::handle data, nb::handle stat) {
    static OwnOperation ownIp(types().Iq2IpMasterDriver, "_iq2sendRcvNoLock");
    if (ownIp(self)) return ip_send_rcv_nolock(self, data, stat);
    return self.attr(ID("_iq2sendRcvNoLock"))(data, stat);
}

// A true noLock only skips taking _threadLock. The timed stream tick uses it while holding
// _commThreadLock instead, so the TCP hook still guards its link itself.
nb::object send_rcv(nb::handle self, nb::handle data, nb::handle stat, nb::handle noLock) {
    static OwnOperation ownLock(types().Iq2MasterDriver, "_iq2sendRcvLock");
    if (truthy(noLock)) return send_rcv_nolock_step(self, data, stat);
    if (ownLock(self)) return send_rcv_lock(self, data, stat);
    return self.attr(ID("_iq2sendRcvLock"))(data, stat);
}

nb::object send_rcv_lock(nb::handle self, nb::handle data, nb::handle stat) {
    // Stays in scope until the step returns or throws, so the write and the read of its reply
    // belong to one locked section.
    HeldLock held(get_attr(self, ID("_threadLock")));
    return send_rcv_nolock_step(self, data, stat);
}

// Runs one whole exchange: build the telegram, send it and fetch the reply through send_rcv, then
// turn the verdict of check_reply into the reply data or a DriverException.
nb::object iq2comm(nb::handle self, nb::handle ch, nb::handle cmd, nb::handle val, nb::handle stat,
                   nb::handle noLock) {
    std::string data = bytes_of(val);
    // Must come before build_request, whose length byte is size + 2: 253 data bytes give 255,
    // while 254 would wrap to 0.
    if (data.size() > velkor::iq2::kMaxRequestData) refuse_size(data.size());
    int channel = command_byte(ch), command = command_byte(cmd);
    auto telegram = velkor::iq2::build_request(std::uint8_t(channel), std::uint8_t(command),
                                               reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    nb::object request = nb::bytes(telegram.data(), telegram.size());
    // Reduced to a real bool, so an overriding _iq2sendRcv gets True or False whatever the caller
    // passed.
    nb::object unlocked = nb::bool_(truthy(noLock));
    nb::object reply = own_send_rcv(self) ? send_rcv(self, request, stat, unlocked)
                                                     : self.attr(ID("_iq2sendRcv"))(request, stat, unlocked);
    std::string r = bytes_of(reply);
    // Gets the channel and command of the request, because the reply is matched against them:
    // command 18 (0x12) must come back as 0x92.
    auto verdict = velkor::iq2::check_reply(reinterpret_cast<const std::uint8_t *>(r.data()), r.size(),
                                            std::uint8_t(channel), std::uint8_t(command));
    using velkor::iq2::ReplyKind;
    switch (verdict.kind) {
    case ReplyKind::Ok:
        // Cuts off length, channel and command. A reply of exactly three bytes is a plain
        // confirmation and gives empty bytes.
        return nb::bytes(r.data() + verdict.dataOffset, r.size() - verdict.dataOffset);
    case ReplyKind::TooShort:
        raise(tk().DriverException, "IQI telegram response too short");
    case ReplyKind::Checksum:
        raise(tk().DriverException, "IQI telegram response checksum error");
    case ReplyKind::CachedIsdu:
        raise(tk().DriverException, std::string("ISDU ") + (verdict.isduRead ? "read" : "write") +
                                        " index: " + std::to_string(verdict.index) +
                                        ", subindex: " + std::to_string(verdict.subindex) +
                                        " cached operation failed. Error code: 0x" + hex4(verdict.code));
    case ReplyKind::ErrorCode:
        raise(tk().DriverException, "IQI communication error code 0x" + hex4(verdict.code));
    case ReplyKind::Channel:
        raise(tk().DriverException, "Wrong IQI response communication channel");
    case ReplyKind::Confirmation:
        raise(tk().DriverException, "IQI command confirmation is absent");
    }
    // Reached only if the kind matches no case above; it keeps the function from ending without a
    // result.
    raise(tk().DriverException, "IQI telegram response check failed");
}

// The direct call is taken only while _iq2comm is the master's own; an override in a subclass sees
// each IO-Link command too.
nb::object iol_cmd_op(nb::handle self, nb::handle cmd, nb::handle data, nb::handle stat, nb::handle noLock) {
    static OwnOperation own(types().Iq2MasterDriver, "_iq2comm");
    nb::object channel = nb::int_(kChannelIol);
    if (own(self)) return iq2comm(self, channel, cmd, data, stat, noLock);
    return self.attr(ID("_iq2comm"))(channel, cmd, data, stat, noLock);
}

bool own_iol_cmd(nb::handle self) {
    static OwnOperation own(types().Iq2MasterDriver, "_iolCmd");
    return own(self);
}

// Sends command 127 on the service channel with `cmd` as the first data byte, which leaves 252
// bytes for `data`. cmd 5 with data 01 gives the body 05 01 and length byte 4. noLock is false, so
// the exchange takes _threadLock itself.
nb::object service_mode_cmd(nb::handle self, nb::handle cmd, nb::handle data) {
    std::string rest = bytes_of(data);
    nb::object body = concat(one_byte(cmd), nb::bytes(rest.data(), rest.size()));
    return self.attr(ID("_iq2comm"))(nb::int_(kChannelService), nb::int_(127), body, stat_of(self, nb::int_(-1)),
                                     nb::bool_(false));
}

// Command 18 with the parameter number as its only data byte. Parameter 1 goes out as 03 51 12 01:
// length 3, channel 0x40 with checksum 0x11, command, parameter.
nb::object read_param_op(nb::handle self, nb::handle par, nb::handle stat, nb::handle noLock) {
    nb::object cmd = nb::int_(18), data = one_byte(par);
    if (own_iol_cmd(self)) return iol_cmd_op(self, cmd, data, stat, noLock);
    return self.attr(ID("_iolCmd"))(cmd, data, stat, noLock);
}

// Command 17 carries the parameter number, then the value, so a value may have at most 252 bytes.
nb::object write_param_op(nb::handle self, nb::handle par, nb::handle val, nb::handle stat, nb::handle noLock) {
    std::string value = bytes_of(val);
    nb::object body = concat(one_byte(par), nb::bytes(value.data(), value.size()));
    return self.attr(ID("_iolCmd"))(nb::int_(17), body, stat, noLock);
}


int calc_checksum(nb::handle data) {
    std::string t = bytes_of(data);
    // checksum6 would return 0 here, which is also a valid sum; the host caller gets an IndexError
    // instead.
    if (t.size() < 2) raise(nb::handle(PyExc_IndexError), "index out of range");
    return velkor::iq2::checksum6(reinterpret_cast<const std::uint8_t *>(t.data()), t.size());
}

}  // namespace

// ---- shared helpers

nb::object iol_cmd(nb::handle self, int cmd, nb::handle data, nb::handle stat, bool noLock) {
    // Unlike iol_cmd_op this goes through the object every time, so the other parts of the master
    // respect an overridden _iolCmd.
    return self.attr(ID("_iolCmd"))(nb::int_(cmd), data, stat, nb::bool_(noLock));
}

nb::object read_param(nb::handle self, int par, nb::handle stat, bool noLock) {
    return self.attr(ID("_readParam"))(nb::int_(par), stat, nb::bool_(noLock));
}

nb::object write_param(nb::handle self, int par, nb::handle value, nb::handle stat, bool noLock) {
    return self.attr(ID("_writeParam"))(nb::int_(par), value, stat, nb::bool_(noLock));
}

int status_byte(nb::handle self, nb::handle stat, bool noLock) {
    return velkor::host::as_int(self.attr(ID("_getStatusEx"))(stat, nb::bool_(noLock)));
}

nb::object stat_of(nb::handle self, nb::handle port) { return self.attr(ID("_getStat"))(port); }

// A negative i counts from the end, as in the host's indexing.
int byte_at(nb::handle data, Py_ssize_t i) {
    return velkor::host::as_int(check(PySequence_GetItem(data.ptr(), i)));
}

// The slice end is clamped to the length, so `from` past the end gives empty bytes. The conversion
// turns a bytearray slice into bytes.
nb::object tail(nb::handle data, Py_ssize_t from) {
    return check(PyBytes_FromObject(check(PySequence_GetSlice(data.ptr(), from, PY_SSIZE_T_MAX)).ptr()));
}

nb::object one_byte(nb::handle value) {
    nb::object v = check(PyNumber_Index(value.ptr()));
    // The tuple makes the value an element of the result: 18 becomes the single byte 0x12, and 300
    // raises ValueError.
    return check(PyBytes_FromObject(nb::make_tuple(v).ptr()));
}

// 0x1234 with n = 2 gives 12 34. A negative value or one too large for n bytes raises
// OverflowError.
nb::object big_endian(nb::handle value, int n) {
    return check(PyNumber_Index(value.ptr())).attr(ID("to_bytes"))(n, "big");
}

nb::object join(std::initializer_list<nb::handle> parts) {
    // Starting from empty bytes makes an empty list of parts valid.
    nb::object out = nb::bytes("", 0);
    for (nb::handle p : parts) out = concat(out, p);
    return out;
}

// `repeats` counts the attempts before the successful one: the TCP hook passes its attempt index,
// so a reply on the first attempt adds 0.
void add_receive_stat(nb::handle stat, double seconds, int repeats) {
    if (stat.is_none()) return;
    get_attr(stat, ID("receiveDuration")).attr(ID("add"))(seconds);
    get_attr(stat, ID("receiveRepeats")).attr(ID("add"))(repeats);
}

// The names must match those given to the OwnOperation checks above. _iq2sendRcvNoLock is not
// defined here, since the transport's class supplies it.
void fill_exchange(ClassBuilder &c) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    nb::object empty = nb::bytes("", 0);
    c.def("_iq2comm", &iq2comm, nb::arg("ch"), nb::arg("cmd"), nb::arg("val") = empty, nb::arg("stat") = none,
          nb::arg("noLock") = f);
    c.def("_iolCmd", &iol_cmd_op, nb::arg("cmd"), nb::arg("data") = empty, nb::arg("stat") = none,
          nb::arg("noLock") = f);
    c.def("_serviceModeCmd", &service_mode_cmd, nb::arg("cmd"), nb::arg("data") = empty);
    c.def("_readParam", &read_param_op, nb::arg("par"), nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_writeParam", &write_param_op, nb::arg("par"), nb::arg("val"), nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_iq2sendRcv", &send_rcv, nb::arg("data"), nb::arg("stat"), nb::arg("noLock") = f);
    c.def("_iq2sendRcvLock", &send_rcv_lock, nb::arg("data"), nb::arg("stat"));
    // Static, so the checksum can be computed without a master object.
    c.def_static("_calc6bitChecksum", &calc_checksum, nb::arg("data"));
}

}  // namespace velkor::families::iq2
