// The data-storage codec of PortmastDriver: the parameter part of a port's
// data-storage content (a list of (index, subindex) pairs and their data)
// to and from the entry bytes that the masters' data-storage images carry.
// The three data-storage operations themselves (command, read, write) stay
// as declared: every master family supplies them.
#include <optional>
#include <string>

#include "framework/device/behaviour.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "proto/data_storage.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::framework {

using namespace velkor::host;
namespace ds = velkor::proto::data_storage;

namespace {

bool text_equals(nb::handle obj, const char *text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// struct.pack(fmt, value): the host packer, for the formats and values that
// the codec does not pack itself, and for the packer's own range errors.
nb::bytes host_pack(nb::handle fmt, nb::handle value) {
    return nb::borrow<nb::bytes>(host_class("struct", "pack")(fmt, value));
}

// A value in 0..max as the packer `fmt` takes it (an integer, or an object
// with __index__); the packer's own error otherwise.
long packed_value(nb::handle value, long max, nb::handle fmt) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (!overflow && v >= 0 && v <= max) return v;
    } else {
        clear_expected({PyExc_TypeError});  // no integer: the packer names it
    }
    host_pack(fmt, value);  // raises struct.error
    raise(get_attr(host_module("struct"), ID("error")), "argument out of range");
}

long packed_byte(nb::handle value) { return packed_value(value, 0xFF, ID("B")); }

class Buffer {
public:
    explicit Buffer(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_;
};

std::optional<ds::ByteOrder> packing_order(nb::handle endian) {
    if (text_equals(endian, ">H")) return ds::ByteOrder::Big;
    if (text_equals(endian, "<H")) return ds::ByteOrder::Little;
    return std::nullopt;
}

// One entry, its fields checked in the order the host packs them: index,
// subindex, data length, data.  The two index formats of the masters are
// packed here; any other format is left to the host's packer.
void append_entry(std::string &out, nb::handle pair, nb::handle dsdata, nb::handle endian,
                  std::optional<ds::ByteOrder> order) {
    std::vector<nb::object> v = unpack_exact(pair, 2);
    nb::object data = dsdata[v[0]][v[1]];
    long index = 0;
    nb::bytes packedIndex;
    if (order)
        index = packed_value(v[0], 0xFFFF, endian);
    else
        packedIndex = host_pack(endian, v[0]);
    const long sub = packed_byte(v[1]);
    Py_ssize_t size = PyObject_Size(data.ptr());
    if (size < 0) throw nb::python_error();
    packed_byte(nb::int_(size));
    if (!PyObject_CheckBuffer(data.ptr()))
        raise(PyExc_TypeError, std::string("can't concat ") + Py_TYPE(data.ptr())->tp_name + " to bytes");
    Buffer b(data);
    const long length = packed_byte(nb::int_(b.size()));
    if (order) {
        ds::append_entry(out, static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub), b.data(),
                         static_cast<std::uint8_t>(length), *order);
        return;
    }
    out.append(packedIndex.c_str(), packedIndex.size());
    out.push_back(static_cast<char>(sub));
    out.push_back(static_cast<char>(length));
    out.append(reinterpret_cast<const char *>(b.data()), b.size());
}

nb::bytes encode_ds(nb::handle indexList, nb::handle dsdata, nb::handle endian) {
    const std::optional<ds::ByteOrder> order = packing_order(endian);
    std::string out;
    PyObject *it = PyObject_GetIter(indexList.ptr());
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    while (PyObject *raw = PyIter_Next(it)) {
        nb::object pair = nb::steal(raw);
        append_entry(out, pair, dsdata, endian, order);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::bytes(out.data(), out.size());
}

nb::tuple decode_ds(nb::handle dsbytes, nb::handle endian) {
    nb::list indexList;
    nb::dict dsdata;
    Buffer b(dsbytes);
    if (b.size() == 0) return nb::make_tuple(indexList, dsdata);
    ds::ByteOrder order = ds::ByteOrder::Big;
    if (text_equals(endian, "little"))
        order = ds::ByteOrder::Little;
    else if (!text_equals(endian, "big"))
        raise(PyExc_ValueError, "byteorder must be either 'little' or 'big'");

    const ds::Decoded d = ds::decode(b.data(), b.size(), order);
    if (d.status == ds::Decoded::Status::TooShort)
        raise(velkor::toolkin::types().DriverException, d.message(b.size()));
    if (d.status == ds::Decoded::Status::Truncated) raise(PyExc_IndexError, "index out of range");
    for (const ds::Entry &e : d.entries) {
        nb::int_ index(e.index), sub(e.subindex);
        nb::object entries = dsdata.attr(ID("get"))(index);
        if (entries.is_none()) {
            entries = nb::dict();
            dsdata[index] = entries;
        }
        entries[sub] = nb::bytes(reinterpret_cast<const char *>(b.data() + e.offset), e.length);
        indexList.append(nb::make_tuple(index, sub));
    }
    return nb::make_tuple(indexList, dsdata);
}

}  // namespace

void fill_data_storage(nb::module_ &) {
    ClassBuilder c(types().PortmastDriver);
    c.def_static("_decodeDS", &decode_ds, nb::arg("dsbytes"), nb::arg("endian"),
                 "Decode data storage entries into (indexList, dsdata).");
    c.def_static("_encodeDS", &encode_ds, nb::arg("indexList"), nb::arg("dsdata"), nb::arg("endian"),
                 "Encode data storage entries of indexList from dsdata.");
}

}  // namespace velkor::framework
