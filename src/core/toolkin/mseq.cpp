// Decoding of the M-sequence capability byte of an IO-Link device (direct
// parameter page 1, address 3).
#include <cstdio>

#include "host/classes.hpp"
#include "toolkin/toolkin.hpp"
#include "toolkin/value_ops.hpp"

namespace velkor::toolkin {

using namespace velkor::host;

namespace {

// On-request data octets of the OPERATE M-sequence codes 0 to 7: 0 TYPE_0,
// 1 TYPE_1_2, 4 and 5 TYPE_2_V with 1 and 2 octets, 6 and 7 TYPE_1_V (or
// TYPE_2_V) with 8 and 32 octets.  Codes 2 and 3 are reserved: no octets.
constexpr long kOperateOctets[8] = {1, 2, 0, 0, 1, 2, 8, 32};

struct Preoperate {
    const char *type;
    long octets;
    long recovery;  // minimum recovery time in bit times
};
constexpr Preoperate kPreoperate[4] = {
    {"TYPE_0", 1, 100}, {"TYPE_1_2", 2, 100}, {"TYPE_1_V", 8, 210}, {"TYPE_1_V", 32, 550}};

// TYPE_2_n for input and output lengths of 0, 1 or 2 octets.
constexpr int kType2[3][3] = {{0, 3, 4}, {1, 5, 6}, {2, 6, 7}};

// An interned text made once and kept for the process.
nb::handle text(const char *s) { return nb::handle(PyUnicode_InternFromString(s)); }

// (cap >> shift) & mask, with the host's integer operations.
long field(nb::handle cap, long shift, long mask) {
    nb::object v = nb::borrow(cap);
    if (shift) v = check(PyNumber_Rshift(v.ptr(), nb::int_(shift).ptr()));
    v = check(PyNumber_And(v.ptr(), nb::int_(mask).ptr()));
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r & mask;
}

bool compare(nb::handle a, long b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A process-data length of at most 2 octets as 0, 1 or 2; a length below
// one octet counts as none.
int short_length(nb::handle n) {
    if (compare(n, 0, Py_LE)) return 0;
    return compare(n, 1, Py_LE) ? 1 : 2;
}

nb::object entry(nb::handle type, long octets) {
    nb::dict d;
    d[ID("type")] = type;
    d[ID("IsduByteLength")] = octets;
    return d;
}

// A device without process data: the OPERATE code gives the octets.
nb::object operate_without_process_data(nb::handle cap) {
    long octets = kOperateOctets[field(cap, 1, 7)];
    nb::handle type = octets == 1   ? ID("TYPE_0")
                      : octets == 2 ? ID("TYPE_1_2")
                                    : nb::handle(Py_None);
    return entry(type, octets);
}

nb::object operate_entry(nb::handle cap, nb::handle pdIn, nb::handle pdOut) {
    if (compare(pdIn, 0, Py_EQ) && compare(pdOut, 0, Py_EQ))
        return operate_without_process_data(cap);
    if (compare(pdIn, 2, Py_GT) || compare(pdOut, 2, Py_GT))
        return entry(ID("TYPE_1_1/1_2"), 2);
    int in = short_length(pdIn), out = short_length(pdOut);
    if (!in && !out) return operate_without_process_data(cap);
    static nb::handle names[8] = {};
    int n = kType2[in][out];
    if (!names[n].ptr()) {
        char name[16];
        snprintf(name, sizeof name, "TYPE_2_%d", n);
        names[n] = text(name);
    }
    return entry(names[n], 1);
}

nb::object parse_mseq_capability(nb::handle mSeqCap, nb::handle pdIn, nb::handle pdOut) {
    nb::dict result;
    result[ID("IsduSupport")] = nb::bool_(field(mSeqCap, 0, 1) != 0);
    result[ID("Operate")] = operate_entry(mSeqCap, pdIn, pdOut);
    static nb::handle types[4] = {};
    long p = field(mSeqCap, 4, 3);
    const Preoperate &pre = kPreoperate[p];
    if (!types[p].ptr()) types[p] = text(pre.type);
    nb::object preoperate = entry(types[p], pre.octets);
    preoperate[ID("MinRecoveryBitTime")] = pre.recovery;
    result[ID("Preoperate")] = preoperate;
    return result;
}

}  // namespace

void define_mseq_functions(nb::module_ &m) {
    m.def("parseMseqCapability", &parse_mseq_capability, nb::arg("mSeqCap").none(),
          nb::arg("pdIn").none(), nb::arg("pdOut").none(),
          "Decode the M-sequence capability byte with the process data lengths in octets");
}

}  // namespace velkor::toolkin
