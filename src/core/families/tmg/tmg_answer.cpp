// The answer check every TMG transport shares, the master-information
// parser and the statics of TmgIpBaseDriver; the small helpers of the
// family's fillers.
#include "families/tmg/tmg_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/hex.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;

namespace {

// Turns raw TMG telegram bytes into Python results and builds the request telegrams. A request
// goes through process() to the Python method _processTMG. The bytes of an answer are judged by
// check_message(), which returns a (data, code, port) triple or raises a driver exception. Bytes
// that report an error become an exception in raise_error_tail_at(). Nearly all of it handles
// Python objects, so the caller must hold the GIL.
velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

}  // namespace

// Built on the first call and shared by every caller through the reference, so a type stored here
// by one is seen by the others.
TmgTypes &tmg_types() {
    static TmgTypes t;
    return t;
}

// Text is read as hex digits, not as characters: "0600" gives the two bytes 06 00, and text that
// is not valid hex raises ValueError. Bytes are copied with their size, so zero bytes inside
// survive; anything else must offer a contiguous buffer.
std::string bytes_arg(nb::handle data) {
    if (PyUnicode_Check(data.ptr())) {
        nb::object b = host_class("builtins", "bytes").attr("fromhex")(data);
        return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
    }
    if (PyBytes_Check(data.ptr())) return std::string(PyBytes_AS_STRING(data.ptr()), size_t(PyBytes_GET_SIZE(data.ptr())));
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    // Copied before the release, because view.buf may not be read after it.
    std::string s(static_cast<const char *>(view.buf), size_t(view.len));
    PyBuffer_Release(&view);
    return s;
}

std::string hex_delim(std::string_view bytes, const char *delim) {
    return velkor::proto::hex_upper(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), 1, delim);
}

void raise_driver(nb::handle text) { raise(tk().DriverException, text); }
// The size is passed along so that a zero byte in the text does not cut the message short.
void raise_driver(const std::string &text) { raise(tk().DriverException, nb::str(text.c_str(), text.size())); }

nb::object stat_of(nb::handle self, nb::handle port) { return self.attr(ID("_getStat"))(port); }
nb::object stat_of(nb::handle self, long port) { return self.attr(ID("_getStat"))(port); }

nb::object frontend_logger() { return velkor::framework::master_core::frontend_logger(); }

// Converts as Python's int() does, so a float is truncated (3.9 gives 3) and numeric text is
// parsed.
long as_long(nb::handle value) {
    nb::object i = check(PyNumber_Long(value.ptr()));
    long v = PyLong_AsLong(i.ptr());
    // -1 is both a legal value and the error mark; only a pending Python error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Refuses rather than wraps: 256 raises OverflowError instead of becoming 0. `what` names the
// field in the message.
std::uint8_t byte_field(nb::handle value, const char *what) {
    long v = as_long(value);
    if (v < 0 || v > 255) {
        std::string text = std::string(what) + " does not fit one byte: " + std::to_string(v);
        raise(PyExc_OverflowError, text.c_str());
    }
    return std::uint8_t(v);
}

bool is_list(nb::handle value) {
    return truthy(get_attr(tk().module, ID("is_list"))(value));
}

Exchange unpack_exchange(nb::handle triple) {
    return {item_of(triple, 0), item_of(triple, 1), item_of(triple, 2)};
}

// Only arguments that hold a handle are passed on, so an omitted one keeps the Python method's own
// default, while an explicit None still reaches it. The lookup goes through self, so a subclass's
// override is the one called.
Exchange process(nb::handle self, const std::string &t, nb::handle stat, const ProcessArgs &a) {
    nb::kwargs kw;
    if (a.confCode.is_valid()) kw["confCode"] = a.confCode;
    if (a.raiseErr.is_valid()) kw["raiseErr"] = a.raiseErr;
    if (a.errStr.is_valid()) kw["errStr"] = a.errStr;
    if (a.iodd.is_valid()) kw["iodd"] = a.iodd;
    if (a.retPort.is_valid()) kw["retPort"] = a.retPort;
    if (a.noLock.is_valid()) kw["noLock"] = a.noLock;
    return unpack_exchange(self.attr(ID("_processTMG"))(to_bytes(t), stat, **kw));
}

// The length counts the header as well as the payload and goes out low byte first: a total of 300
// is written 2C 01. Only two bytes carry it, so the total must stay below 65536.
std::string telegram(std::uint8_t code, std::uint8_t port, std::string_view payload) {
    std::size_t n = payload.size() + kHeader;
    std::string t;
    t.reserve(n);
    t.push_back(char(n & 0xFF));
    t.push_back(char(n >> 8 & 0xFF));
    t.push_back(char(kFormat));
    t.push_back(char(code));
    t.push_back(char(port));
    t.append(payload);
    return t;
}

// High byte first, the opposite of the telegram's length field: 01 02 gives 258. Empty input gives
// 0, and beyond eight bytes the leading ones are shifted out.
unsigned long long from_big(std::string_view b) {
    unsigned long long v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return v;
}

namespace {

// The accepted codes: one integer or a collection of integers.
CodeSet code_set(nb::handle confCode) {
    CodeSet s;
    auto add = [&](nb::handle v) {
        long c = as_long(v);
        // A code outside one byte can match no answer, so it is left out instead of raising.
        if (c >= 0 && c < 256) s.set(std::size_t(c));
    };
    if (PyLong_Check(confCode.ptr())) {
        add(confCode);
    } else if (PyBytes_Check(confCode.ptr()) || PyByteArray_Check(confCode.ptr())) {
        // Without the unsigned cast, codes from 0x80 up could turn negative and index far outside
        // the set.
        for (char c : bytes_arg(confCode)) s.set(std::size_t(std::uint8_t(c)));
    } else if (!confCode.is_none()) {
        for (nb::handle v : confCode) add(v);
    }
    return s;
}

}  // namespace

// The cases that raise have no break: they rely on raise_driver() throwing.
nb::object check_message(const std::string &ret, nb::handle confCode, bool retPort) {
    Answer a = check_answer(u8(ret), ret.size(), code_set(confCode));
    switch (a.status) {
    case Answer::Status::BadFormat:
        raise_driver("Invalid data format: " + hex_delim(ret, "."));
    case Answer::Status::BadLength:
        raise_driver("Wrong data length: " + std::to_string(a.received) + "/" + std::to_string(a.length) + " Bytes");
    case Answer::Status::OtherCode:
        // A code of None tells the caller that the answer had another code. The data then starts
        // at the code byte: 06 00 02 02 00 05 leaves 02 00 05. The min() keeps substr() from
        // throwing on a shorter answer.
        return nb::make_tuple(nb::none(), to_bytes(std::string_view(ret).substr(std::min<size_t>(3, ret.size()))),
                              nb::none());
    case Answer::Status::Ok:
        break;
    }
    std::string_view v(ret);
    nb::object port = a.port < 0 ? nb::none() : nb::object(nb::int_(a.port));
    // With retPort the data starts after the port byte, otherwise at it: 07 00 02 67 01 AA BB
    // gives AA BB in the first case and 01 AA BB in the second, where the port is returned as
    // None.
    if (retPort) return nb::make_tuple(to_bytes(v.substr(std::min<size_t>(5, v.size()))), a.code, port);
    return nb::make_tuple(to_bytes(v.substr(std::min<size_t>(4, v.size()))), a.code, nb::none());
}

namespace {

nb::object process_msg_static(nb::handle ret, nb::handle confCode, nb::handle retPort) {
    return check_message(bytes_arg(ret), confCode, truthy(retPort));
}

// The bytes as characters (one each, Latin-1), joined by dots.
nb::str dotted_chars(std::string_view b) {
    // The bytes 31 32 33 become "1.2.3". Latin-1 maps every byte to a character, so no byte value
    // can fail to decode.
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back('.');
        s.push_back(b[i]);
    }
    return velkor::host::latin1(s);
}

nb::object get_master_info(nb::handle dataArg, nb::handle address) {
    std::string d = bytes_arg(dataArg);
    // The fixed offsets below read up to byte 13, so this check must come before them.
    if (d.size() < 15) raise(tk().MasterException, address, to_bytes(d));
    std::string_view v(d);
    nb::int_ vid(from_big(v.substr(6, 2)));
    nb::int_ did(from_big(v.substr(8, 3)));
    nb::dict info;
    info["Address"] = address;
    info["Vendor ID"] = vid;
    info["Device ID"] = did;
    info["Vendor Name"] = get_attr(types().IoddBaseDriver, ID("_vidToStr"))(vid, "unknown");
    nb::object nameCode = get_attr(types().CommonMasterDriver, ID("_didToNameCode"))(vid, did);
    info["Product Name"] = item_of(nameCode, 0);
    info["Product Code"] = item_of(nameCode, 1);
    info["Firmware Version"] = dotted_chars(v.substr(0, 3));
    info["Stack Version"] = dotted_chars(v.substr(11, 3));
    return info;
}

}  // namespace

void fill_ip_base_statics(ClassBuilder &c) {
    c.def_static("_processTMGmsg", &process_msg_static, nb::arg("ret"), nb::arg("confCode"), nb::arg("retPort"));
    c.def_static("_getMasterInfo", &get_master_info, nb::arg("data"), nb::arg("address"));
    // The master driver class is looked up at each call, so it need not be set yet when these
    // statics are registered.
    c.def_static("isMasterEventCode", [](nb::handle code) {
        return get_attr(tmg_types().TmgMasterDriver, ID("isMasterEventCode"))(code);
    }, nb::arg("code"));
    c.def_static("getMasterEventName", [](nb::handle code, nb::handle mode) {
        return get_attr(tmg_types().TmgMasterDriver, ID("getMasterEventName"))(code, mode);
    }, nb::arg("code"), nb::arg("mode") = nb::none());
}

CodeSet answer_codes(nb::handle confCode) { return code_set(confCode); }

// None means the answer repeats the request's own code, the byte at index 3, hence the four-byte
// minimum. Hex text gives its first byte only; any other value is returned unchanged.
nb::object expected_code(const std::string &request, nb::handle confCode) {
    if (confCode.is_none()) {
        if (request.size() < 4) raise_driver("Invalid request: " + hex_delim(request, "."));
        return nb::int_(std::uint8_t(request[3]));
    }
    if (PyUnicode_Check(confCode.ptr())) {
        std::string c = bytes_arg(confCode);
        if (c.empty()) raise_driver(nb::str("Invalid answer code: empty"));
        return nb::int_(std::uint8_t(c[0]));
    }
    return nb::borrow(confCode);
}

}  // namespace velkor::families::tmg

namespace velkor::families::tmg {

void raise_error_tail(nb::handle self, const std::string &tail, int requestPort, nb::handle errStr,
                      nb::handle iodd) {
    raise_error_tail_at(get_attr(self, ID("address")), tail, requestPort, errStr, iodd);
}

// Never returns: each path ends in an exception. A non-empty errStr from the caller wins before
// the tail is even classified.
void raise_error_tail_at(nb::handle address, const std::string &tail, int requestPort, nb::handle errStr,
                         nb::handle iodd) {
    if (errStr.is_valid() && !errStr.is_none() && truthy(errStr)) raise_driver(errStr);
    ErrorTail t = classify_error_tail(u8(tail), tail.size(), requestPort);
    switch (t.kind) {
    case ErrorTail::Kind::MasterError:
        raise_driver(percent_format(nb::str("Unexpected master error code %s: %d"),
                                    nb::make_tuple(address, int(t.masterError))));
    case ErrorTail::Kind::Unexpected:
        raise_driver(percent_format(nb::str("Unexpected response %s: %s"),
                                    nb::make_tuple(address, nb::str(hex_delim(tail, ".").c_str()))));
    case ErrorTail::Kind::IoLink:
        break;
    }
    // Reached only for an IO-Link error, which carries its two codes as a pair. A missing iodd is
    // replaced by None, since a null handle is no Python object.
    raise(velkor::toolkin::types().IOLinkException, nb::make_tuple(int(t.errorCode), int(t.additionalCode)),
          iodd.is_valid() ? iodd : nb::handle(Py_None));
}

}  // namespace velkor::families::tmg
