// Decoding of the M-sequence capability byte of an IO-Link device (direct
// parameter page 1, address 3); the decoding itself is proto/mseq.
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "proto/mseq.hpp"
#include "toolkin/toolkin.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;
namespace ms = velkor::proto::mseq;

namespace {

// (cap >> shift) & mask, with the host's integer operations.
long field(nb::handle cap, long shift, long mask) {
    nb::object v = nb::borrow(cap);
    if (shift) v = check(PyNumber_Rshift(v.ptr(), nb::int_(shift).ptr()));
    v = check(PyNumber_And(v.ptr(), nb::int_(mask).ptr()));
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r & mask;
}

bool compare(nb::handle a, long b, int op) { return velkor::host::compare(a, nb::int_(b), op); }

// A process-data length of at most 2 octets as 0, 1 or 2; a length below
// one octet counts as none.
int short_length(nb::handle n) {
    if (compare(n, 0, Py_LE)) return 0;
    return compare(n, 1, Py_LE) ? 1 : 2;
}

// The two lengths as the decoder takes them, compared with the host's
// operations (any comparable numbers) and in this order: a length above 2
// octets decides without looking at the other one.
void short_lengths(nb::handle pdIn, nb::handle pdOut, int &in, int &out) {
    in = out = 0;
    if (compare(pdIn, 0, Py_EQ) && compare(pdOut, 0, Py_EQ)) return;
    if (compare(pdIn, 2, Py_GT) || compare(pdOut, 2, Py_GT)) {
        in = out = ms::kLonger;
        return;
    }
    in = short_length(pdIn);
    out = short_length(pdOut);
}

// The type's name as an interned text made once and kept for the process;
// None for a reserved code.
nb::handle type_text(ms::Type t) {
    static nb::handle names[ms::kTypeCount] = {};
    const char *name = ms::type_name(t);
    if (!name) return nb::handle(Py_None);
    nb::handle &h = names[static_cast<std::size_t>(t)];
    if (!h.ptr()) h = nb::handle(check(PyUnicode_InternFromString(name)).release());
    return h;
}

nb::dict entry(const ms::Isdu &isdu) {
    nb::dict d;
    d[ID("type")] = type_text(isdu.type);
    d[ID("IsduByteLength")] = isdu.octets;
    return d;
}

nb::object parse_mseq_capability(nb::handle mSeqCap, nb::handle pdIn, nb::handle pdOut) {
    const long cap = field(mSeqCap, 0, 127);
    int in, out;
    short_lengths(pdIn, pdOut, in, out);
    const ms::Capability c = ms::decode_capability(static_cast<std::uint8_t>(cap), in, out);
    nb::dict result;
    result[ID("IsduSupport")] = nb::bool_(c.isduSupport);
    result[ID("Operate")] = entry(c.operate);
    nb::dict preoperate = entry(c.preoperate);
    preoperate[ID("MinRecoveryBitTime")] = c.minRecoveryBitTime;
    result[ID("Preoperate")] = preoperate;
    return result;
}

}  // namespace

void define_mseq_functions(nb::module_ &m) {
    module_def(m, "parseMseqCapability", &parse_mseq_capability, nb::arg("mSeqCap").none(),
                 nb::arg("pdIn").none(), nb::arg("pdOut").none(),
                 "Decode the M-sequence capability byte with the process data lengths in octets");
}

}  // namespace velkor::toolkin
