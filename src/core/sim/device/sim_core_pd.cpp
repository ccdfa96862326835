// SimCore: process data in and out, their status flags, the pin-2 digital
// input and the pin-4 (SIO) input, and device events.  Inputs are a single
// value, a sequence played one per read and then held at its last value, or
// a value function called with the read count.  Stores and cursors are kept
// whole under the device's process-data lock, since the master's stream
// timer reads them from its own thread.
#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace tk = velkor::toolkin;
namespace fw = velkor::framework;
using fw::master_core::item;

namespace {

// Asks toolkin's own `is_list`, the test `convertPdInRaw` also goes by, so flags and values agree
// on what counts as a list.
bool is_list(nb::handle v) { return truthy(get_attr(tk::types().module, ID("is_list"))(v)); }

// A length of None counts as 0, so the two guards below refuse it just like a zero length.
std::int64_t length_field(nb::handle self, nb::handle name) {
    nb::object v = get_attr(self, name);
    return v.is_none() ? 0 : as_int64(v);
}

void require_pd_in(nb::handle self) {
    if (length_field(self, ID("pdInByteLength")) <= 0) raise_driver("Process data in is not available");
}
void require_pd_out(nb::handle self) {
    if (length_field(self, ID("pdOutByteLength")) <= 0) raise_driver("Process data out is not available");
}

nb::object master_core_of(nb::handle self) { return get_attr(get_attr(self, ID("master")), ID("core")); }

// ---- process data in

void set_read_process_data(nb::handle self, nb::handle pdIn, nb::handle invalid) {
    check_valid(self);
    require_pd_in(self);
    nb::object store, flags;
    // A callable is stored as it is and asked again at each read. The plain False holds the place
    // until the first read stores the flag that the function returns with its data.
    if (PyCallable_Check(pdIn.ptr())) {
        store = nb::borrow(pdIn);
        flags = nb::bool_(false);
    } else {
        // None empties the store, after which a read raises an error. A tuple is handed on as a
        // list, so both forms convert alike.
        if (pdIn.is_none())
            store = nb::none();
        else
            store = get_attr(types().SimCommon, ID("convertPdInRaw"))(
                PyTuple_Check(pdIn.ptr()) ? check(PySequence_List(pdIn.ptr())) : nb::borrow(pdIn));
        // One flag becomes a list of one. The status read clamps its position to the last flag, so
        // a single flag then covers each value of a sequence.
        if (is_list(invalid)) {
            flags = nb::borrow(invalid);
        } else {
            nb::list l;
            l.append(invalid);
            flags = l;
        }
    }
    // Conversion is done by now, so bad input has raised with the old store still in force. The
    // three attributes change together; otherwise the stream timer could pair new values with the
    // old cursor or flags.
    PdGuard guard(self);
    set_attr(self, ID("pdIn"), store);
    set_attr(self, ID("pdInInvalid"), flags);
    // -1 means nothing read yet: the first read steps to 0, and until then `getStatusPdInvalid`
    // returns True.
    set_attr(self, ID("pdIndex"), nb::int_(-1));
}

// The next value of a store of values: (value, new cursor).
std::pair<nb::object, std::int64_t> next_value(nb::handle store, std::int64_t cursor, bool anySequence) {
    // The function gets 0 on the first read after setting, 1 on the second, and so on. Saving the
    // returned cursor is left to the caller.
    if (PyCallable_Check(store.ptr())) return {store(cursor + 1), cursor + 1};
    const bool seq = PyList_Check(store.ptr()) || PyTuple_Check(store.ptr());
    // Bytes and bytearray have a length too but stand for one value, so they must not be stepped
    // through byte by byte. Without `anySequence`, whatever is not a list or tuple is one value as
    // well.
    if (seq || (anySequence && !PyBytes_Check(store.ptr()) && !PyByteArray_Check(store.ptr()))) {
        Py_ssize_t n = PySequence_Size(store.ptr());
        if (n < 0) throw nb::python_error();
        if (n == 0) raise_driver("No input value set");
        // The cursor stops at the last position: three values read from -1 use positions 0, 1, 2,
        // 2 and so on.
        if (cursor < n - 1) ++cursor;
        if (cursor < 0) cursor = 0;
        return {item(store, static_cast<Py_ssize_t>(cursor)), cursor};
    }
    return {nb::borrow(store), cursor};
}

nb::object read_process_data(nb::handle self) {
    check_valid(self);
    require_pd_in(self);
    // Held from fetching the store to saving the cursor, so two threads cannot use the same
    // position. The lock is recursive, so a value function may call back into the device on its
    // own thread.
    PdGuard guard(self);
    nb::object store = get_attr(self, ID("pdIn"));
    if (store.is_none()) raise_driver("Process data in is not set");
    const std::int64_t cursor = as_int64(get_attr(self, ID("pdIndex")));
    nb::object data;
    std::int64_t next;
    if (PyCallable_Check(store.ptr())) {
        // If the function raises, the cursor has not moved, and the next read passes the same
        // count again.
        nb::object r = store(cursor + 1);
        nb::object d = item(r, 0), flag = item(r, 1);
        // Checked before the flag is stored, so a result of the wrong length leaves the earlier
        // flag in place.
        if (PySequence_Size(r.ptr()) != 2) raise(PyExc_ValueError, "value function must return (data, invalid)");
        set_attr(self, ID("pdInInvalid"), flag);
        data = d;
        next = cursor + 1;
    } else {
        std::tie(data, next) = next_value(store, cursor, true);
    }
    set_attr(self, ID("pdIndex"), nb::int_(next));
    // The caller gets a fresh bytearray, so changing it does not alter the stored value.
    return check(PyByteArray_FromObject(data.ptr()));
}

nb::object get_status_pd_invalid(nb::handle self) {
    PdGuard guard(self);
    const std::int64_t cursor = as_int64(get_attr(self, ID("pdIndex")));
    if (cursor < 0) return nb::bool_(true);
    nb::object flags = get_attr(self, ID("pdInInvalid"));
    Py_ssize_t n = PyObject_Length(flags.ptr());
    if (n < 0) {
        clear_expected({PyExc_TypeError});
        return flags;  // a bare flag, as a value function returned it
    }
    if (n == 0) return nb::none();
    // There may be fewer flags than values: with two flags and the cursor at 2, the position
    // becomes 1 and the last flag goes on applying.
    const Py_ssize_t pos = cursor < n ? static_cast<Py_ssize_t>(cursor) : n - 1;
    PyObject *r = PySequence_GetItem(flags.ptr(), pos);
    if (!r) {
        // A value function may return any object as its flag. One with a length but no access by
        // position, such as a set, reads as None.
        clear_expected({PyExc_LookupError, PyExc_TypeError});
        return nb::none();
    }
    return nb::steal(r);
}

// ---- process data out

nb::object write_process_data(nb::handle self, nb::handle pdOut) {
    check_valid(self);
    require_pd_out(self);
    nb::object data = nb::borrow(pdOut);
    // The copy keeps later changes to the caller's buffer away from the output stored at the
    // master.
    if (PyByteArray_Check(pdOut.ptr()) || PyMemoryView_Check(pdOut.ptr())) data = check(PyBytes_FromObject(pdOut.ptr()));
    if (!PyBytes_Check(data.ptr())) raise_driver("Process data out requires bytes data");
    const std::int64_t expected = length_field(self, ID("pdOutByteLength"));
    const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    // The message counts in bits: 2 bytes for a 4-byte output report 32 expected and 16 given.
    if (n != expected) {
        nb::object text = percent_format(nb::str("Process data out expects %d bit, data is %d bit"),
                                         nb::make_tuple(expected * 8, static_cast<std::int64_t>(n) * 8));
        raise(tk::types().DriverException, text);
    }
    // Output is kept in the master's core by port, not on the device, so the device needs a master
    // here.
    get_attr(master_core_of(self), ID("pdOut"))[get_attr(self, ID("port"))] = data;
    return nb::int_(0);
}

nb::object transfer_process_data(nb::handle self, nb::handle pdOut) {
    check_valid(self);
    // The output goes first, and a refused write raises before the input cursor moves.
    write_process_data(self, pdOut);
    return read_process_data(self);
}

nb::object get_write_process_data(nb::handle self) {
    require_pd_out(self);
    return get_attr(self, ID("master")).attr(ID("getWriteProcessData"))(get_attr(self, ID("port")),
                                                                       get_attr(self, ID("stat")));
}

nb::object set_write_process_data_valid(nb::handle self, nb::handle pdValid) {
    check_valid(self);
    nb::object status = get_attr(master_core_of(self), ID("evPdOutStatus"))[get_attr(self, ID("port"))];
    // Changes the port's status entry in place, so that entry must be mutable.
    status[1] = pdValid;
    return nb::int_(0);
}

nb::object get_status_event_available(nb::handle self) {
    return get_attr(self, ID("master")).attr(ID("getStatusEventAvailable"))(get_attr(self, ID("port")));
}

// ---- pin inputs

nb::object set_read_input(nb::handle self, nb::handle value, nb::handle conv) {
    check_valid(self);
    nb::object stored;
    // A class is callable too, but it is not taken for a value function.
    if (PyCallable_Check(value.ptr()) && !PyType_Check(value.ptr())) {
        stored = nb::borrow(value);
    } else if (is_list(value)) {
        nb::list out;
        // Converting now makes a bad value raise at the call that sets it, not at a later read.
        // The tuple is a copy, so the caller's list may change afterwards.
        for (nb::handle v : value) out.append(conv(v));
        stored = check(PyList_AsTuple(out.ptr()));
    } else {
        stored = conv(value);
    }
    return nb::make_tuple(stored, -1);
}

nb::object master_core_static(const char *name) { return get_attr(master_class("SimMasterCore"), nb::str(name)); }

void set_read_digital_input(nb::handle self, nb::handle value) {
    // Conversion runs before the lock is taken; just the storing of values and cursor needs it.
    nb::object pair = self.attr(ID("_setReadInput"))(value, master_core_static("_intVal"));
    PdGuard guard(self);
    set_attr(self, ID("_digitalInput"), item(pair, 0));
    set_attr(self, ID("diIndex"), item(pair, 1));
}

// The SIO input shares `pdIn` and `pdIndex` with process data in, so setting either one replaces
// the other and restarts the cursor.
void set_read_sio_input(nb::handle self, nb::handle value) {
    nb::object pair = self.attr(ID("_setReadInput"))(value, master_core_static("_intBytesVal"));
    PdGuard guard(self);
    set_attr(self, ID("pdIn"), item(pair, 0));
    set_attr(self, ID("pdIndex"), item(pair, 1));
}

nb::object read_pin(nb::handle self, nb::handle stat, nb::handle sio) {
    check_valid(self);
    const bool isSio = truthy(sio);
    nb::handle storeName = isSio ? ID("pdIn") : ID("_digitalInput");
    nb::handle cursorName = isSio ? ID("pdIndex") : ID("diIndex");
    PdGuard guard(self);
    auto [value, cursor] = next_value(get_attr(self, storeName), as_int64(get_attr(self, cursorName)), false);
    set_attr(self, cursorName, nb::int_(cursor));
    // A pin value is returned as an int; the bytes 01 00 are read big-endian and give 256.
    if (isSio && !PyLong_Check(value.ptr()))
        value = get_attr((PyObject *) &PyLong_Type, ID("from_bytes"))(value, "big");
    return value;
}

// ---- events

void trigger_event(nb::handle self, nb::handle event, nb::handle evtype, nb::handle mode, nb::handle source,
                   nb::handle delay) {
    // Both guards come first, since the event is raised at the master under the device's port.
    check_valid(self);
    check_plugged_in(self);
    get_attr(self, ID("master")).attr(ID("triggerEvent"))(get_attr(self, ID("port")), event, evtype, mode, source,
                                                         delay);
}

}  // namespace

void fill_core_pd(ClassBuilder &c) {
    c.def("setReadProcessData", &set_read_process_data, nb::arg("pdIn"), nb::arg("invalid") = false,
          "Set process data in reading value.");
    c.def("readProcessData", &read_process_data, "Read process data in.");
    c.def("getStatusPdInvalid", &get_status_pd_invalid, "Returns PD invalid of sensor status.");
    c.def("writeProcessData", &write_process_data, nb::arg("pdOut"), "Write Process data out.");
    c.def("transferProcessData", &transfer_process_data, nb::arg("pdOut"),
          "Transfer (read/write) process data in/out.");
    c.def("getWriteProcessData", &get_write_process_data, "Get process data out written value.");
    c.def("setWriteProcessDataValid", &set_write_process_data_valid, nb::arg("pdValid"),
          "Set process data out valid flag.");
    c.def("getStatusEventAvailable", &get_status_event_available, "Returns event available of sensor status.");
    c.def("setReadDigitalInput", &set_read_digital_input, nb::arg("value"));
    c.def("setReadSioInput", &set_read_sio_input, nb::arg("value"));
    // Both pin readers go through the registered name `_readDigitalInput`, so that name and its
    // `sio` argument must stay in step with them.
    c.def("readDigitalInput",
          [](nb::handle self) { return self.attr(ID("_readDigitalInput"))(get_attr(self, ID("stat"))); },
          "Read digital input of pin 2");
    c.def("readSioInput",
          [](nb::handle self) { return self.attr(ID("_readDigitalInput"))(get_attr(self, ID("stat")), true); },
          "Read standard input of pin 4");
    c.def("_setReadInput", &set_read_input, nb::arg("value"), nb::arg("conv"));
    c.def("_readDigitalInput", &read_pin, nb::arg("stat"), nb::arg("sio") = false);
    c.def("triggerEvent", &trigger_event, nb::arg("event"), nb::arg("evtype"), nb::arg("mode"), nb::arg("source"),
          nb::arg("delay") = 0, "Trigger event");
}

}  // namespace velkor::sim::device
