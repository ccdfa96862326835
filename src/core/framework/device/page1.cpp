// The direct parameter page 1 codec of Portdev: static operations that
// decode the page, or one byte of it, into the records the drivers work with,
// and encode a process-data length into its page byte.
#include <array>

#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "proto/page1.hpp"

namespace velkor::framework {

using namespace velkor::host;
namespace p1 = velkor::proto::page1;

namespace {

// Toolkin.parseMseqCapability, taken when the class is filled.
nb::handle parse_mseq;

nb::str text(const std::string &s) { return nb::str(s.data(), s.size()); }

// PdLengthInfo: "Type", "Byte Length" and, for an input length, "SIO Supported".
nb::dict pd_length_info(const p1::PdLength &d, bool isPdIn) {
    nb::dict info;
    info[ID("Type")] = text(d.typeText());
    info[ID("Byte Length")] = d.byteLength;
    if (isPdIn) info[ID("SIO Supported")] = nb::bool_(d.sio);
    return info;
}

// Milliseconds of a cycle time: a float, None when undefined, -1 when invalid.
nb::object cycle_ms(const p1::CycleTime &t) {
    switch (t.kind) {
        case p1::CycleTime::Kind::Valid: return nb::float_(t.ms);
        case p1::CycleTime::Kind::Invalid: return nb::int_(-1);
        case p1::CycleTime::Kind::Undefined: break;
    }
    return nb::none();
}

nb::object encode_pd_length(nb::handle pdLen, nb::handle sio) {
    if (pdLen.is_none()) return nb::int_(0);
    return nb::int_(p1::encode_pd_length(as_int64(pdLen), truthy(sio)));
}

nb::object parse_pd_length(nb::handle pdLen, nb::handle isPdIn) {
    const p1::PdLength d = p1::decode_pd_length(as_int64(pdLen));
    return nb::make_tuple(pd_length_info(d, truthy(isPdIn)), d.bitLength);
}

nb::object parse_cycle_time_ms(nb::handle cycleTime) {
    const std::int64_t byte = as_int64(cycleTime);
    const p1::CycleTime t = p1::decode_cycle_time(byte);
    return nb::make_tuple(cycle_ms(t), text(t.text(byte)));
}

nb::object parse_cycle_time(nb::handle cycleTime) {
    return text(p1::cycle_time_text(as_int64(cycleTime)));
}

nb::object parse_iol_rev(nb::handle val) { return text(p1::revision_text(as_int64(val))); }

nb::object to_str(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return nb::borrow(obj);
    return obj.attr(ID("decode"))();
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), i);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The list of the code points of a text page (each character carries a byte).
nb::object code_points(nb::handle page) {
    Py_ssize_t n = PyUnicode_GetLength(page.ptr());
    if (n < 0) throw nb::python_error();
    nb::list points;
    for (Py_ssize_t i = 0; i < n; ++i) points.append(nb::int_((long) PyUnicode_ReadChar(page.ptr(), i)));
    return points;
}

nb::object parse_whole_page(nb::handle page) {
    // The page values are taken in the order in which they are decoded, so a
    // short page fails at offset 5, then at offset 6.
    nb::object pdIn = item(page, p1::kPdInLength), pdOut = item(page, p1::kPdOutLength);
    Py_ssize_t size = PySequence_Size(page.ptr());
    if (size < 0) throw nb::python_error();
    const std::size_t n = std::min<std::size_t>(size, p1::kIdentEnd);
    std::array<std::int64_t, p1::kIdentEnd> values{};
    values[p1::kPdInLength] = as_int64(pdIn);
    values[p1::kPdOutLength] = as_int64(pdOut);
    nb::object mseq = item(page, p1::kMseqCapability);
    for (std::size_t i = 1; i < n; ++i) {
        if (i == p1::kPdInLength || i == p1::kPdOutLength) continue;
        values[i] = as_int64(i == p1::kMseqCapability ? nb::handle(mseq) : nb::handle(item(page, i)));
    }
    const std::optional<p1::Page> d = p1::decode_page(values.data(), n);
    if (!d) raise(PyExc_ValueError, "bytes must be in range(0, 256)");

    nb::dict info;
    info[ID("Device ID")] = d->deviceId;
    info[ID("Vendor ID")] = d->vendorId;
    info[ID("IO-Link Version ID")] = text(d->revision);
    info[ID("Master Cycle Time")] = text(d->masterCycleText);
    info[ID("Min Cycle Time")] = text(d->minCycleText);
    info[ID("Process Data Input Length")] = pd_length_info(d->pdIn, true);
    info[ID("Process Data Output Length")] = pd_length_info(d->pdOut, false);
    info[ID("Frame Capability")] = parse_mseq(mseq, d->pdIn.byteLength, d->pdOut.byteLength);
    return nb::make_tuple(info, d->pdIn.byteLength, d->pdOut.byteLength, cycle_ms(d->masterCycle));
}

bool equals(nb::handle a, long b) {
    return velkor::host::equal(a, nb::int_(b));
}

// The answer to a read of one subindex of index 0: subindex k is page byte k - 1.
nb::object parse_page_byte(nb::handle page, nb::handle subIdx) {
    nb::object byte = item(page, 0);
    if (equals(subIdx, p1::kMasterCycleTime + 1) || equals(subIdx, p1::kMinCycleTime + 1))
        return parse_cycle_time(byte);
    if (equals(subIdx, p1::kMseqCapability + 1)) return parse_mseq(byte, 0, 0);
    if (equals(subIdx, p1::kRevisionId + 1)) return parse_iol_rev(byte);
    if (equals(subIdx, p1::kPdInLength + 1))
        return pd_length_info(p1::decode_pd_length(as_int64(byte)), true);
    if (equals(subIdx, p1::kPdOutLength + 1))
        return pd_length_info(p1::decode_pd_length(as_int64(byte)), false);
    return byte;
}

nb::object parse_direct_parameter_page(nb::handle page, nb::handle subIdx) {
    nb::object values = PyUnicode_Check(page.ptr()) ? code_points(page) : nb::borrow(page);
    if (equals(subIdx, 0)) return parse_whole_page(values);
    return parse_page_byte(values, subIdx);
}

}  // namespace

void fill_page1_codec(ClassBuilder &c) {
    parse_mseq = get_attr(types().Toolkin, ID("parseMseqCapability")).release();
    c.def_static("encodePdLength", &encode_pd_length, nb::arg("pdLen"), nb::arg("sio") = false,
                 "Encode a process data length in bits into its direct parameter page byte.");
    c.def_static("parsePdLength", &parse_pd_length, nb::arg("pdLen"), nb::arg("isPdIn") = false,
                 "Decode a process data length byte: (info, length in bits).");
    c.def_static("parseCycleTime", &parse_cycle_time, nb::arg("cycleTime"),
                 "Cycle time text of a cycle time byte.");
    c.def_static("parseCycleTimeMs", &parse_cycle_time_ms, nb::arg("cycleTime"),
                 "Decode a cycle time byte: (milliseconds, text).");
    c.def_static("parseIolRev", &parse_iol_rev, nb::arg("val"), "IO-Link revision text of a revision byte.");
    c.def_static("toStr", &to_str, nb::arg("obj"), "Text of a text or byte string.");
    c.def_static("parseDirectParameterPage", &parse_direct_parameter_page, nb::arg("page"),
                 nb::arg("subIdx") = 0,
                 "Decode direct parameter page 1, or the byte read from one of its subindexes.");
}

}  // namespace velkor::framework
