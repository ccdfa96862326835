// TurckIpBaseDriver, class level: the TCP frame codec (request frames, the
// reply check, CRC and bit reflection, text and dotted-number decoders) and
// the request builders for single objects (process data, name, ISDU).
#include <array>
#include <ctime>

#include "families/turck/engine/turck_discovery.hpp"
#include "families/turck/engine/turck_frame.hpp"
#include "families/turck/turck_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "framework/net/common.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "host/own_operation.hpp"

namespace velkor::families::turck {

using namespace velkor::host;

// A static inside the function is created on first use, so there is no dependence on the
// initialisation order of other files. Its entries are usable once define_turck_classes has stored
// the classes.
TurckTypes &turck_types() {
    static TurckTypes t;
    return t;
}

nb::bytes to_bytes(std::string_view s) { return nb::bytes(s.data(), s.size()); }

std::string bytes_arg(nb::handle data) {
    // None stands for an empty byte string, so optional arguments need no test of their own in the
    // callers.
    if (data.is_none()) return {};
    return velkor::framework::net::bytes_of(data);
}

nb::object bytes_text(std::string_view s) { return velkor::host::repr(to_bytes(s)); }

nb::object decode_string(std::string_view s) {
    std::string_view t = until_zero(s);
    return check(PyUnicode_DecodeUTF8(t.data(), Py_ssize_t(t.size()), "strict"));
}

// The flags 1 and 0 mean little-endian and unsigned: the bytes 34 12 give 0x1234. The length is
// not limited to a machine word, and an empty view gives 0.
nb::object le_int(std::string_view s) {
    return check(_PyLong_FromByteArray(reinterpret_cast<const unsigned char *>(s.data()), s.size(), 1, 0));
}

long long as_long(nb::handle value) {
    // PyNumber_Index takes integers and refuses floats and text, so 1.5 is not silently cut to 1.
    // As -1 is both a valid value and the error mark, the error state decides between them.
    nb::object v = check(PyNumber_Index(value.ptr()));
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

nb::list repeat(nb::handle value, Py_ssize_t n) {
    nb::list out;
    // The list holds n references to one object, so a change to a mutable value shows in all
    // places. Zero or a negative n gives an empty list.
    for (Py_ssize_t i = 0; i < n; ++i) out.append(value);
    return out;
}

// Tells whether the attribute seen on self is still the one defined in cls. An override in a
// subclass, a non-default lookup on the type or an entry in the instance makes it false, and the
// caller must then respect the replacement.
bool takes_own(nb::handle self, nb::handle name, nb::handle cls) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
    if (!found) return false;
    PyObject *own = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name.ptr());
    return own == found && velkor::host::default_lookup(Py_TYPE(self.ptr())) &&
           velkor::host::instance_holds(self.ptr(), name.ptr()) == 0;
}

nb::object logger() { return velkor::framework::master_core::frontend_logger(); }

namespace {

[[noreturn]] void overflow(const std::exception &e) { raise(nb::handle(PyExc_OverflowError), e.what()); }

long field(nb::handle v) { return long(as_long(v)); }

}  // namespace

nb::object decode_reply(unsigned kind, nb::handle frame, bool hasGom, bool retString) {
    std::string data = bytes_arg(frame);
    ReplyCheck r = check_reply(kind, data, hasGom);
    // raise does not return, so the cases below that call fail do not run into the next one.
    auto fail = [&](const char *prefix) { raise(tk().CommException, concat(nb::str(prefix), bytes_text(data))); };
    switch (r.fault) {
        case ReplyFault::Underrun: fail("Data length underrrun: ");
        case ReplyFault::InvalidData: fail("Invalid data: ");
        case ReplyFault::InvalidLength: fail("Invalid data length: ");
        case ReplyFault::Checksum: {
            // The CRC is shown low byte first: 0x1234 appears as 34 12.
            std::string expected{char(r.expectedCrc & 0xFF), char(r.expectedCrc >> 8)};
            nb::object text = concat(concat(concat(nb::str("Invalid checksum: "), bytes_text(data)),
                                            concat(nb::str(" (expected "), bytes_text(expected))),
                                     nb::str(")"));
            raise(tk().CommException, text);
        }
        case ReplyFault::None: break;
    }
    // The payload is a view into the local data; both forms copy it into a Python object before
    // data goes out of scope.
    return retString ? decode_string(r.payload) : nb::object(to_bytes(r.payload));
}

namespace {

nb::object req_tcp(nb::handle idx, nb::handle gomId, nb::handle port, nb::handle data) {
    long long kind = as_long(idx), p = as_long(port);
    // Negative numbers must be stopped before the casts below, which would turn them into large
    // unsigned values.
    if (kind < 0 || p < 0) raise(nb::handle(PyExc_OverflowError), "can't convert negative int to unsigned");
    try {
        // The port is capped at 256, the smallest value that does not fit its byte. A plain cast
        // could wrap, for example 4294967297 to 1, and address a wrong port instead of raising
        // OverflowError.
        return to_bytes(request_frame(unsigned(kind), bytes_arg(gomId), unsigned(std::min<long long>(p, 256)),
                                      bytes_arg(data)));
    } catch (const FieldOverflow &e) {
        overflow(e);
    }
}

std::string isdu_request(nb::handle port, nb::handle index, nb::handle subIdx, const char *service) {
    try {
        return isdu_head(field(port), field(index), field(subIdx), std::string_view(service, 1));
    } catch (const FieldOverflow &e) {
        overflow(e);
    }
}

nb::object frame(unsigned kind, std::string_view g, unsigned port, std::string_view data) {
    try {
        return to_bytes(request_frame(kind, g, port, data));
    } catch (const FieldOverflow &e) {
        overflow(e);
    }
}

unsigned port_byte(nb::handle port) {
    long long p = as_long(port);
    if (p < 0 || p > 255) raise(nb::handle(PyExc_OverflowError), "port does not fit one byte");
    return unsigned(p);
}

nb::object decode_isdu_read(nb::handle data) {
    // The frame is checked first, then the content of its payload. Content errors quote the whole
    // frame, not just the payload.
    nb::object payload = decode_reply(kKindReadObject, data, true, false);
    std::string p = bytes_arg(payload);
    ReadBack r = decode_read_back(p);
    std::string whole = bytes_arg(data);
    switch (r.fault) {
        // An empty read-back is no error: it gives empty bytes and three None values, so callers
        // can tell it from a real answer.
        case ReadBackFault::Empty: return nb::make_tuple(nb::bytes("", 0), nb::none(), nb::none(), nb::none());
        case ReadBackFault::ContentUnderrun:
            raise(tk().CommException, concat(nb::str("Content length underrrun: "), bytes_text(whole)));
        case ReadBackFault::InvalidContent:
            raise(tk().CommException, concat(nb::str("Invalid content: "), bytes_text(whole)));
        case ReadBackFault::None: break;
    }
    return nb::make_tuple(to_bytes(r.data), r.port, r.index, r.subIdx);
}

nb::object req_http(nb::handle gomId, nb::handle data, nb::handle write) {
    std::string g = bytes_arg(gomId), d = bytes_arg(data);
    // Keeps the larger of the two length fields within 16 bits, which limits the data to 65523
    // bytes.
    if (d.size() + 12 > 0xFFFF) raise(nb::handle(PyExc_OverflowError), "int too big to convert");
    std::string out;
    auto le16 = [&](std::size_t v) {
        out.push_back(char(v & 0xFF));
        out.push_back(char((v >> 8) & 0xFF));
    };
    // Two data bytes written give 08 0E 00 01 00 00 00, the object id, five zeros, 02 00 00 00 and
    // the data.
    out.push_back(char(0x08));
    le16(d.size() + 12);
    out.push_back(char(truthy(write) ? 1 : 0));
    out.append(3, '\0');
    out += g;
    out.append(5, '\0');
    le16(d.size());
    out.append(2, '\0');
    out += d;
    return to_bytes(out);
}

}  // namespace

void fill_base_codec(ClassBuilder &c) {
    nb::object empty = nb::bytes("", 0);
    nb::list table;
    for (unsigned i = 0; i < 256; ++i) table.append(reflect_byte(std::uint8_t(i)));
    c.attr("REFLECT_TABLE", table);
    c.def_static("_reqTcp", &req_tcp, nb::arg("idx"), nb::arg("gom") = empty, nb::arg("port") = 0,
                 nb::arg("data") = empty);
    c.def_static("_decodeTcp", [](nb::handle idx, nb::handle data, nb::handle hasGom, nb::handle retString) {
        // Nine bits are kept so that a number just above a byte stays wrong: 327 remains 327
        // instead of becoming kind 71.
        return decode_reply(unsigned(as_long(idx)) & 0x1FF, data, truthy(hasGom), truthy(retString));
    }, nb::arg("idx"), nb::arg("data"), nb::arg("hasGom") = true, nb::arg("retString") = false);
    c.def_static("_decodeTcpString", [](nb::handle idx, nb::handle data, nb::handle hasGom) {
        return decode_reply(unsigned(as_long(idx)) & 0x1FF, data, truthy(hasGom), true);
    }, nb::arg("idx"), nb::arg("data"), nb::arg("hasGom") = true);
    c.def_static("_decodeString", [](nb::handle data) { return decode_string(bytes_arg(data)); }, nb::arg("data"));
    c.def_static("_decodeIp", [](nb::handle data) { return nb::str(dotted_reverse(bytes_arg(data)).c_str()); },
                 nb::arg("data"));
    c.def_static("_crc", [](nb::handle data) { return crc16(bytes_arg(data)); }, nb::arg("data"));
    c.def_static("_reflectbitorder", [](nb::handle width, nb::handle value) {
        long long w = as_long(width);
        nb::object v = check(PyNumber_Index(value.ptr()));
        if (w < 0) raise(nb::handle(PyExc_ValueError), "negative width");
        if (w > 64) {
            // Wider than a machine word: reverse the bits of the text form.
            // The zeros that pad it to the width end up below the reversed
            // digits: a shift, which the host refuses (MemoryError,
            // OverflowError) for a width no number could have.
            nb::object bin = check(PyNumber_ToBase(v.ptr(), 2));
            std::string digits = velkor::host::text_bytes(bin).substr(2);
            long long pad = 0;
            // Digits above the width are dropped from the left, as reflect_bits does for narrow
            // widths.
            if (std::size_t(w) <= digits.size())
                digits = digits.substr(digits.size() - std::size_t(w));
            else
                pad = w - (long long) digits.size();
            std::string rev(digits.rbegin(), digits.rend());
            nb::object r = check(PyLong_FromString(rev.c_str(), nullptr, 2));
            return pad ? check(PyNumber_Lshift(r.ptr(), nb::int_(pad).ptr())) : r;
        }
        // Width 64 uses -1 as its mask because shifting by 64 is undefined. For width 4 the mask
        // is 15, and the value 1 comes out as 8.
        nb::object masked = check(PyNumber_And(v.ptr(), nb::int_(w == 64 ? -1 : ((1LL << w) - 1)).ptr()));
        unsigned long long raw = PyLong_AsUnsignedLongLongMask(masked.ptr());
        if (raw == (unsigned long long) -1 && PyErr_Occurred()) throw nb::python_error();
        return nb::object(nb::int_(reflect_bits(unsigned(w), raw)));
    }, nb::arg("width"), nb::arg("value"));
    // Request builders for single objects.
    c.def_static("_pdRead", [](nb::handle port) {
        return frame(kKindReadObject, gom::kPdInPort, port_byte(port), "");
    }, nb::arg("port"));
    c.def_static("_pdWrite", [](nb::handle port, nb::handle data) {
        std::string d = "\x01" + bytes_arg(data);
        std::size_t out = d.size() - 1;
        // Data is filled with zeros to 20 bytes behind the leading 01: three bytes get 17 zeros,
        // 21 bytes in total. Longer data is not cut.
        if (out < 20) d.append(20 - out, '\0');
        return frame(kKindWriteObject, gom::kPdOutPort, port_byte(port), d);
    }, nb::arg("port"), nb::arg("data"));
    c.def_static("_setName", [](nb::handle name) {
        nb::object encoded = check(PyUnicode_AsUTF8String(name.ptr()));
        // The name is sent with a closing zero byte. It is built with an explicit length because
        // appending the literal "\0" would add nothing.
        return frame(kKindWriteObject, gom::kName, 0, bytes_arg(encoded) + std::string(1, '\0'));
    }, nb::arg("name"));
    c.def_static("_isduRequest", [](nb::handle port, nb::handle index, nb::handle subIdx) {
        // Reading takes two steps: this write places the request in the ISDU object, then
        // _isduRead fetches the object and _decodeIsduRead unpacks it. The frame's own port is 0,
        // as the target port travels in the ISDU head.
        return frame(kKindWriteObject, gom::kIsdu, 0, isdu_request(port, index, subIdx, "\x03"));
    }, nb::arg("port"), nb::arg("index"), nb::arg("subIdx") = 0);
    c.def_static("_isduRead", [] { return frame(kKindReadObject, gom::kIsdu, 0, ""); });
    c.def_static("_isduWrite", [](nb::handle port, nb::handle index, nb::handle subIdx, nb::handle data) {
        return frame(kKindWriteObject, gom::kIsdu, 0, isdu_request(port, index, subIdx, "\x02") + bytes_arg(data));
    }, nb::arg("port"), nb::arg("index"), nb::arg("subIdx"), nb::arg("data"));
    c.def_static("_decodeIsduRead", &decode_isdu_read, nb::arg("data"));
    c.def_static("_reqHttp", &req_http, nb::arg("gom"), nb::arg("data") = empty, nb::arg("write") = true);
}

}  // namespace velkor::families::turck
