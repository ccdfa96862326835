// RestMasterDriver: data storage (one JSON object per port, its parameter
// entries as base64 text) and the master's event side (the gateway event
// log, polled through the base driver).
#include <cxxabi.h>

#include "families/rest/rest_ds_object.hpp"
#include "families/rest/rest_internal.hpp"
#include "framework/master/core/internal.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"

namespace velkor::families::rest {

using namespace velkor::host;
using velkor::framework::master_core::equal;
using velkor::framework::master_core::HeldLock;

namespace {

nb::object at(nb::handle seq, Py_ssize_t i) { return (check(PySequence_GetItem(seq.ptr(), i))); }
nb::object key(nb::handle d, const char *k) { return nb::borrow(d)[nb::str(k)]; }

// Event checking is switched off around a transfer and on again, also when
// the transfer fails.
template <typename F>
void with_transfer(nb::handle self, F &&f) {
    // The guard is declared first and so is destroyed last: event checking is switched on again
    // before the guard goes out of scope.
    HeldLock held(get_attr(self, ID("_commThreadLock")));
    self.attr(ID("disableEventChecking"))();
    try {
        f();
    } catch (abi::__forced_unwind &) {
        // The C library ends a thread by unwinding its stack with this exception, and swallowing
        // it aborts the process. It has its own handler so that no Python call is made from a
        // thread that is being torn down.
        throw;
    } catch (...) {
        // If this call fails as well, its error reaches the caller in place of the one from the
        // transfer.
        self.attr(ID("enableEventChecking"))();
        throw;
    }
    self.attr(ID("enableEventChecking"))();
}

// The transfer returns a pair of reply and checksum. Decoding happens after the transfer block, so
// a malformed reply raises when event checking is already on again.
nb::object get_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    nb::object got;
    with_transfer(self, [&] { got = self.attr(ID("_readDataStorage"))(port, iodd); });
    return self.attr(ID("_processDataStorageData"))(at(got, 0), at(got, 1));
}

// The checksum is not part of the JSON object and needs a second request, a parameter read at
// index 3, subindex 4. Its bytes are taken with the highest first, so 00 00 01 02 becomes 258.
nb::object read_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    nb::object reply = master_tlg(self, ds_adr(port), stat_of(self, port));
    nb::object bytes = self.attr(ID("read"))(port, 3, 4);
    nb::object chk = host_class("builtins", "int").attr("from_bytes")(bytes, "big");
    return nb::make_tuple(reply, chk);
}

// Turns the JSON object into vendor id, device id, checksum, index list, data and None. Missing
// data or a missing header is not an error: it gives three zeros and three None values, and the
// checksum passed in is dropped.
nb::object process_ds_data(nb::handle data, nb::handle chksum) {
    nb::object empty = nb::make_tuple(0, 0, 0, nb::none(), nb::none(), nb::none());
    if (data.is_none() || !truthy(data)) return empty;
    nb::object header = nb::borrow(data).attr(ID("get"))("header");
    if (header.is_none() || !truthy(header)) return empty;
    nb::object vid = key(header, "vendorId"), did = key(header, "deviceId");
    nb::object content = key(data, "content");
    if (!PyUnicode_Check(content.ptr())) raise(PyExc_TypeError, "data storage content is no text");
    ds_object::Content c = ds_object::decode_content(utf8(content));
    // The status must be checked before the entries are used. Bad base64 raises binascii.Error, as
    // Python's own decoder does, while text that decodes to malformed entries raises
    // DriverException.
    if (c.status == ds_object::Content::Status::BadBase64)
        raise(host_class("binascii", "Error"), nb::str(c.error.c_str()));
    if (c.status == ds_object::Content::Status::BadEntries)
        raise(tk().DriverException, nb::str(c.error.c_str()));
    nb::list indexList;
    nb::dict dsdata;
    // Builds two views of the same entries. Entries (16, 1) and (16, 2) give the list [(16, 1),
    // (16, 2)] and the dict {16: {1: ..., 2: ...}}. The list keeps the stored order. If a pair
    // occurs twice, the list holds it twice and the dict keeps the later bytes.
    for (const auto &e : c.entries.entries) {
        nb::object idx = nb::int_(e.index), sub = nb::int_(e.subindex);
        indexList.append(nb::make_tuple(idx, sub));
        nb::object perIndex = dict_get(dsdata, idx);
        if (perIndex.is_none()) {
            perIndex = nb::dict();
            dsdata[idx] = perIndex;
        }
        // The offset points into the decoded buffer. The bytes object makes its own copy, so it
        // outlives that buffer.
        perIndex[sub] = nb::bytes(c.bytes.data() + e.offset, e.length);
    }
    return nb::make_tuple(vid, did, chksum, indexList, dsdata, nb::none());
}

// The counterpart of process_ds_data: encodes the index list and data to binary, then to base64
// text, and puts the two ids in the header.
nb::object gen_ds_data(nb::handle vid, nb::handle did, nb::handle chksum, nb::handle indexList, nb::handle dsdata,
                       nb::handle ds0) {
    nb::dict header;
    header["vendorId"] = vid;
    header["deviceId"] = did;
    header["iolinkRevision"] = "1.1";
    // In Python's struct notation, "<H" is an unsigned 16-bit number with the low byte first.
    nb::object raw = get_attr(fw().PortmastDriver, ID("_encodeDS"))(indexList, dsdata, "<H");
    char *buf = nullptr;
    Py_ssize_t n = 0;
    nb::object bytes = (check(PyBytes_FromObject(raw.ptr())));
    // buf points into the bytes object rather than to a copy, so that object must live until the
    // encoding is done. Passing a length pointer also allows zero bytes inside the data.
    if (PyBytes_AsStringAndSize(bytes.ptr(), &buf, &n) != 0) throw nb::python_error();
    std::string text = ds_object::base64_encode(reinterpret_cast<const std::uint8_t *>(buf), (std::size_t) n);
    nb::dict out;
    out["header"] = header;
    out["content"] = nb::str(text.c_str(), text.size());
    return std::move(out);
}

// The object is built before the transfer starts, so data that cannot be encoded raises without
// taking the lock or sending a request.
nb::object set_data_storage(nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                            nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
    nb::object obj = self.attr(ID("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0);
    with_transfer(self, [&] { self.attr(ID("_writeDataStorage"))(port, obj, iodd); });
    return nb::none();
}

// Commands other than UPLOAD are refused before a request is made. An upload is requested by
// writing one byte, 5, to index 2, subindex 0.
nb::object ds_command(nb::handle self, nb::handle port, nb::handle cmd, nb::handle iodd) {
    if (!equal(cmd, get_attr(fw().DataStorageCmd, ID("UPLOAD"))))
        raise(tk().NotSupportedError, "Data Storage command not supported by REST masters");
    // The master's refusal of the upload request reaches the caller.
    nb::object path = join(dev_adr(port), param_adr(nb::int_(2), nb::int_(0)));
    self.attr(ID("_setTlgValue"))(path, stat_of(self, port), nb::bytes("\x05", 1));
    return nb::none();
}

// -- events

nb::object master_event_def() {
    return nb::borrow(get_attr(fw().CommonMasterDriver, ID("_masterEvents")))[nb::str("STD")];
}

// Leaves the polling to the base driver and hands it this master's address, its send function and
// its port parser to work with.
nb::object read_event(nb::handle self, nb::handle port, nb::handle stat, nb::handle timeout, nb::handle store) {
    nb::object t = nb::borrow(timeout);
    nb::object seven = nb::float_(7.0);
    // Raises short timeouts to seven seconds: the default 0 becomes 7.0, while 10 stays 10.
    if (compare(t, seven, Py_LT)) t = seven;
    nb::object base = get_attr(self, ID("baseDrv"));
    return base.attr(ID("readGatewayEvent"))(get_attr(self, ID("address")), get_attr(self, ID("_sendRcv")), port,
                                             stat_of(self, -1L), t, store, get_attr(self, ID("_eventTimer")),
                                             get_attr(self, ID("_parsePorts")));
}

// A list, or None for the ports from 0 to numPorts - 1, returns a list of flags in the same order.
// Another argument is treated as a single port and returns one bool.
nb::object status_event_direct(nb::handle self, nb::handle port) {
    nb::object ports;
    bool many = PyList_Check(port.ptr()) || port.is_none();
    if (PyList_Check(port.ptr())) {
        ports = nb::borrow(port);
    } else if (port.is_none()) {
        ports = host_class("builtins", "range")(get_attr(self, ID("numPorts")));
    } else {
        nb::list one;
        one.append(port);
        ports = std::move(one);
    }
    nb::object address = get_attr(self, ID("address"));
    nb::object modes = get_attr(self, ID("_portModes"));
    nb::list flags;
    for (nb::handle p : ports) {
        bool has = false;
        nb::object m = (check(PyObject_GetItem(modes.ptr(), p.ptr())));
        // A port without an activated mode is reported as False, and no request is made for it.
        if (!m.is_none() && checked(PyObject_IsInstance(m.ptr(), fw().Mode.ptr())) && truthy(m.attr(ID("activated"))())) {
            // Looked up afresh for each port, so events stored by an earlier readEvent call in
            // this loop are seen.
            nb::object all = get_attr(get_attr(self, ID("baseDrv")), ID("_statusEvents"));
            nb::object pending = dict_get(all, address);
            // An event already waiting for this port answers the question without a request.
            // Otherwise readEvent is called with store=true, which asks for the event to be kept,
            // since this method reports just that one exists.
            if (!pending.is_none() && contains(pending, p))
                has = true;
            else
                has = truthy(at(self.attr(ID("readEvent"))(p, nb::arg("store") = true), 1));
        }
        flags.append(nb::bool_(has));
    }
    if (many) return std::move(flags);
    return at(flags, 0);
}

}  // namespace

// The underscored methods registered here are the steps that getDataStorage and setDataStorage
// call through self, so a subclass can replace one step and keep the rest.
void fill_rest_ds(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("getDataStorage", &get_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("setDataStorage", &set_data_storage, nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
          nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("iodd") = none);
    c.def("dataStorageCommand", &ds_command, nb::arg("port"), nb::arg("cmd"), nb::arg("iodd") = none);
    // The data storage travels as one object here, so there is no chunk size to read.
    c.def("_readDsChunkSize", [](nb::handle self, nb::handle port, nb::handle base, nb::handle stat) -> nb::object {
        raise(PyExc_NotImplementedError);
    }, nb::arg("port"), nb::arg("base"), nb::arg("stat"));
    c.def("_readDataStorage", &read_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("_writeDataStorage", [](nb::handle self, nb::handle port, nb::handle data, nb::handle iodd) {
        // The reply is discarded, so a failed write shows itself as an exception.
        master_tlg(self, ds_adr(port), stat_of(self, port), data);
        return nb::none();
    }, nb::arg("port"), nb::arg("data"), nb::arg("iodd") = none);
    c.def_static("_processDataStorageData", &process_ds_data, nb::arg("data"), nb::arg("chksum"));
    c.def_static("_genDataStorageData", &gen_ds_data, nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
                 nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"));
}

void fill_rest_events(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("readEvent", &read_event, nb::arg("port") = none, nb::arg("stat") = none, nb::arg("timeout") = 0,
          nb::arg("store") = false);
    // These two do nothing, but with_transfer calls both through self, so they have to exist.
    c.def("disableEventChecking", [](nb::handle self) { return nb::none(); });
    c.def("enableEventChecking", [](nb::handle self) { return nb::none(); });
    c.def("isMasterEventCode", [](nb::handle self, nb::handle code) {
        return contains(master_event_def(), code);
    }, nb::arg("code"));
    c.def("getMasterEventName", [](nb::handle self, nb::handle code, nb::handle mode) {
        return get_attr(fw().PortmastDriver, ID("getMasterEventNameEx"))(master_event_def(), code, mode);
    }, nb::arg("code"), nb::arg("mode") = none);
    c.def("_getStatusEventAvailableDirect", &status_event_direct, nb::arg("port") = none);
    c.def_static("getMasterEventDef", []() { return master_event_def(); });
}

}  // namespace velkor::families::rest
