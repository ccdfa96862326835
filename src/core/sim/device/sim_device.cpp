// The device side of the simulator module: shared helpers, the module
// builder and the two small classes SimData and SimCommon.
#include "sim/device/sim_device.hpp"

#include <chrono>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/gil.hpp"
#include "host/ops.hpp"
#include "toolkin/statistics.hpp"
#include "toolkin/toolkin.hpp"
#include "host/thread_exit.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;
namespace fw = velkor::framework;

// Made on first use and empty until `define_sim_device_classes` fills it, so code that runs
// earlier finds null handles.
Types &types() {
    static Types t;
    return t;
}

// ---- the C++ state of a SimCore

namespace {
// The capsule stores this pointer and does not copy the text, so it must outlive each capsule. The
// same name is needed to get the state back out.
const char *kStateName = "velkor.sim.DeviceState";
void destroy_state(PyObject *capsule) {
    delete static_cast<DeviceState *>(PyCapsule_GetPointer(capsule, kStateName));
}
}  // namespace

// The capsule owns the state and deletes it when the last reference goes. Attaching again replaces
// the attribute, and with it the lock and the BLOB channel, so references from `state_of` must not
// be held across that.
void attach_state(nb::handle core) {
    auto *st = new DeviceState();
    PyObject *capsule = PyCapsule_New(st, kStateName, &destroy_state);
    if (!capsule) {
        // Without a capsule there is no destructor to run, so the state is freed by hand.
        delete st;
        throw nb::python_error();
    }
    set_attr(core, ID("_simState"), nb::steal(capsule));
}

// The reference is good for as long as the core keeps its `_simState`; the local capsule reference
// ends with this call.
DeviceState &state_of(nb::handle core) {
    nb::object capsule = get_attr(core, ID("_simState"));
    void *p = PyCapsule_GetPointer(capsule.ptr(), kStateName);
    if (!p) throw nb::python_error();
    return *static_cast<DeviceState *>(p);
}

// The lock's holder may be running a Python value function and need the GIL to finish. Waiting
// with the GIL held would block both threads for good.
PdGuard::PdGuard(nb::handle core) : m_(state_of(core).pdLock) { lock_releasing_gil(m_); }
PdGuard::~PdGuard() { m_.unlock(); }

// ---- helpers

nb::object iodd_of(nb::handle self) { return get_attr(self, ID("iodd")); }
nb::object core_of(nb::handle self) { return get_attr(self, ID("core")); }

void raise_iolink(nb::handle err, nb::handle iodd) { raise(tk::types().IOLinkException, err, iodd); }
void raise_iolink(const char *text, nb::handle iodd) { raise(tk::types().IOLinkException, nb::str(text), iodd); }
void raise_driver(const char *text) { raise(tk::types().DriverException, nb::str(text)); }
void raise_linquo(nb::handle text) { raise(tk::types().LinquoException, text); }

// A value that is not a string compares as unequal instead of raising. `text` must be plain ASCII.
bool eq_text(nb::handle a, const char *text) {
    if (!PyUnicode_Check(a.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
}

std::vector<std::uint8_t> bytes_of(nb::handle value) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous block, so an object without a buffer, or with a strided
    // one, raises here. The contents are copied before the buffer is released.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    const auto *p = static_cast<const std::uint8_t *>(view.buf);
    std::vector<std::uint8_t> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

nb::bytes make_bytes(const std::vector<std::uint8_t> &b) {
    return nb::bytes(reinterpret_cast<const char *>(b.data()), b.size());
}

nb::object bits_of(nb::handle bytes) { return host_class("bitstring", "Bits")(bytes); }

nb::object encode(nb::handle iodd, nb::handle index, nb::handle subIdx, nb::handle value) {
    nb::object r = iodd.attr(ID("_getWriteData"))(index, subIdx, value, true, nb::arg("doLog") = false);
    return get_attr(fw::master_core::item(r, 0), ID("bytes"));
}

nb::object master_class(const char *name) { return get_attr(types().module, nb::str(name)); }

void add_receive_duration(nb::handle self, double seconds) {
    // Both lookups are done before the lock is taken, so it is held just for the addition.
    nb::object stat = get_attr(self, ID("stat"));
    nb::object receive = get_attr(stat, ID("receiveDuration"));
    fw::master_core::HeldLock held(get_attr(get_attr(self, ID("baseDrv")), ID("_threadLock")));
    tk::stat_add(receive, seconds);
}

nb::object text_of_ident(nb::handle value) {
    // Anything but bytes or bytearray passes through unchanged. The bytes 41 42 00 00 become "AB";
    // a NUL between other characters stays, and a value of NULs alone becomes an empty string.
    if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr())) return nb::borrow(value);
    std::vector<std::uint8_t> b = bytes_of(value);
    while (!b.empty() && b.back() == 0) b.pop_back();
    return check(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(b.data()), (Py_ssize_t) b.size(),
                                      "replace"));
}

// ---- SimData: the view of held-back block-parameter values

namespace {

void sim_data_init(nb::handle self, nb::handle simdrv, nb::handle blockdata) {
    set_attr(self, ID("_ioc"), get_attr(simdrv, ID("iodd")));
    // Keeps a reference, not a copy, so values put into the same object later are seen by the
    // reads below.
    set_attr(self, ID("_blockdata"), blockdata);
}

nb::object sim_data_read(nb::handle self, nb::handle var, nb::handle subIdx) {
    return get_attr(self, ID("_ioc")).attr(ID("_readEx"))(var, subIdx, get_attr(self, ID("_blockdata")));
}

nb::object sim_data_read_raw(nb::handle self, nb::handle index, nb::handle subIdx) {
    return get_attr(self, ID("_ioc")).attr(ID("_readRawEx"))(index, subIdx, get_attr(self, ID("_blockdata")));
}

nb::object sim_data_help(nb::handle self, nb::handle name, nb::handle subIdx, nb::handle doPrint) {
    return get_attr(self, ID("_ioc")).attr(ID("help"))(name, subIdx, doPrint);
}

// ---- SimCommon

nb::object is_list(nb::handle v) { return get_attr(tk::types().module, ID("is_list"))(v); }

// Returns a list with one entry per read. The first element decides the shape: [1, 2] is one value
// of two bytes and is wrapped as [[1, 2]], while [[1], [2]] is two values of one byte each.
nb::object convert_pd_in_raw(nb::handle pdIn) {
    nb::object values;
    bool isSeq = false;
    if (truthy(is_list(pdIn))) {
        Py_ssize_t n = PySequence_Size(pdIn.ptr());
        if (n < 0) throw nb::python_error();
        // An empty list has no first element to judge the shape by, so it is refused here.
        if (n == 0) raise_driver("Process data in is empty");
        nb::object first = fw::master_core::item(pdIn, 0);
        isSeq = PyBytes_Check(first.ptr()) || PyByteArray_Check(first.ptr()) || truthy(is_list(first));
    }
    if (isSeq) {
        // A list is converted in place and returned itself, so the caller's list changes too;
        // another kind of sequence is copied first.
        values = PyList_Check(pdIn.ptr()) ? nb::borrow(pdIn) : check(PySequence_List(pdIn.ptr()));
    } else {
        values = check(PyList_New(0));
        if (PyList_Append(values.ptr(), pdIn.ptr()) != 0) throw nb::python_error();
    }
    // By index, as the caller's code may change the list while it is converted.
    const Py_ssize_t n = length(values);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object el = item_at(values, i);
        if (PyBytes_Check(el.ptr())) {
            checked(PySequence_SetItem(values.ptr(), i, check(PyByteArray_FromObject(el.ptr())).ptr()));
        } else if (PyByteArray_Check(el.ptr())) {
            // Stays the same object, so later changes the caller makes to it show up in reads.
            continue;
        } else if (truthy(is_list(el))) {
            nb::list ints;
            // Each number must fit a byte: building the bytes object raises for one outside 0 to
            // 255.
            for (nb::handle x : el) ints.append(fw::master_core::to_int(x));
            checked(PySequence_SetItem(values.ptr(), i, check(PyBytes_FromObject(ints.ptr())).ptr()));
        } else {
            // Reached by a bare number, which was wrapped above, and by a list that mixes bytes
            // with numbers, such as one whose second element is 5. Elements before the bad one are
            // already converted.
            nb::object text = percent_format(nb::str("Invalid raw data type: %s"),
                                             nb::make_tuple(nb::handle((PyObject *) Py_TYPE(el.ptr()))));
            raise(PyExc_ValueError, text);
        }
    }
    return values;
}

}  // namespace

void fill_sim_data(ClassBuilder &c) {
    c.def("__init__", &sim_data_init, nb::arg("simdrv"), nb::arg("blockdata"));
    c.def("read", &sim_data_read, nb::arg("var"), nb::arg("subIdx") = 0);
    c.def("readRaw", &sim_data_read_raw, nb::arg("index") = "??", nb::arg("subIdx") = 0);
    c.def("help", &sim_data_help, nb::arg("name") = "?", nb::arg("subIdx") = 0, nb::arg("doPrint") = true);
}

void fill_common(ClassBuilder &c) {
    // The lambdas look the class up when called, so it need not exist yet when SimCommon is
    // filled.
    c.def_static("getBaseDriverType", []() { return master_class("SimBaseDriver"); });
    c.def_static("getMasterDriverType", []() { return master_class("SimMasterDriver"); });
    c.def_static("convertPdInRaw", &convert_pd_in_raw, nb::arg("pdIn"));
}

void define_sim_device_classes(PyObject *module) {
    nb::module_ m = nb::borrow<nb::module_>(module);
    Types &t = types();
    // The handles in `Types` own nothing. The added reference here and each `release()` below keep
    // the objects alive for the rest of the process.
    t.module = m.inc_ref();
    // Covers indexes 16 to 24. It must be made before `fill_sim_driver` runs, which uses it as a
    // default argument.
    t.identIndexes = check(velkor::host::host_call([&] {
        return PyObject_CallFunction((PyObject *) &PyRange_Type, "ii", 16, 25);
    })).release();

    ClassBuilder data(m, "SimData", {}, "Simulation data reader.");
    t.SimData = data.type().release();
    fill_sim_data(data);

    // SimCommon comes before SimCore and Sim because both name it as their base, and the
    // framework's Portdev must already be there for the same reason.
    ClassBuilder common(m, "SimCommon", {fw::types().Portdev}, "Simulation device common");
    t.SimCommon = common.type().release();
    fill_common(common);

    ClassBuilder core(m, "SimCore", {t.SimCommon}, "IODD Read / write simulation core");
    t.SimCore = core.type().release();
    t.ParamState = make_enum(core, "ParamState", host_class("enum", "IntEnum"),
                             {{"INACTIVE", nb::int_(0)}, {"UPLOAD", nb::int_(1)}, {"DOWNLOAD", nb::int_(2)}},
                             "Block parameter/data storage state.")
                       .release();
    // The members are looked up once and kept, so later code can use them without going through
    // the enum.
    t.INACTIVE = get_attr(t.ParamState, ID("INACTIVE")).release();
    t.UPLOAD = get_attr(t.ParamState, ID("UPLOAD")).release();
    t.DOWNLOAD = get_attr(t.ParamState, ID("DOWNLOAD")).release();
    fill_core_model(core);
    fill_core_access(core);
    fill_core_commands(core);
    fill_core_pd(core);
    fill_core_blob(core);
    fill_core_ident(core);

    ClassBuilder sim(m, "Sim", {t.SimCommon}, "IODD Read / write simulation class");
    t.Sim = sim.type().release();
    fill_sim_driver(sim);
}

}  // namespace velkor::sim::device
