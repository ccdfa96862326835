// SimCore: system commands (index 2), block parameterisation, data-storage
// commands (index 3, subindex 1), the parameter checksum of the data-storage
// record, the data-storage upload request and the application's hooks.
#include <cxxabi.h>

#include "framework/framework.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "sim/device/sim_device.hpp"
#include "sim/engine/ds_list.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::sim::device {

using namespace velkor::host;
namespace fw = velkor::framework;
using fw::master_core::item;

namespace {

// Runs the commands a simulated device receives and keeps the two states behind them,
// _blockparamState and _dsState. A command is first checked against the values the description
// lists; then a start command opens a transfer and an end command closes it. Values of a block
// download wait in _blockWriteData until check_data merges them into the data dict or drops them.
// Steps such as _reset and _uploadRequest are called as attributes of the device, so an override
// in a Python subclass takes effect.
bool allowed(nb::handle values, nb::handle cmd) { return contains(values, cmd); }

void empty_block(nb::handle self) { get_attr(self, ID("_blockWriteData")).attr(ID("clear"))(); }

// Guards the commands that make sense only while a block transfer is open; it raises when the
// state is INACTIVE and changes nothing itself.
void check_inactive(nb::handle self) {
    if (equal(get_attr(self, ID("_blockparamState")), types().INACTIVE))
        raise_iolink("Function temporarily unavailable", iodd_of(self));
}

// Ends a block download: the user's check decides whether the held-back
// values are committed.  They are emptied whatever the check does, also when
// it raises, so that no later command can commit values the check refused.
void check_data(nb::handle self) {
    // The state is closed before the user's check runs, so the transfer counts as ended even if
    // that check raises.
    set_attr(self, ID("_blockparamState"), types().INACTIVE);
    nb::object block = get_attr(self, ID("_blockWriteData"));
    try {
        nb::object check = get_attr(self, ID("_blockParamWriteCheckDataCallback"));
        bool commit = true;
        // Without a callback the values are committed. With one, a false result drops them without
        // an error, while an exception travels on to whoever sent the command.
        if (truthy(check)) commit = truthy(check(types().SimData(self, block)));
        if (commit) get_attr(self, ID("data")).attr(ID("update"))(block);
    } catch (abi::__forced_unwind &) {
        // The C++ runtime uses this exception to unwind a thread that is being ended. It must be
        // rethrown, and it gets its own handler so that no Python call is made on the way out.
        throw;
    } catch (...) {
        block.attr(ID("clear"))();
        throw;
    }
    block.attr(ID("clear"))();
}

void exec_sys_cmd(nb::handle self, nb::handle cmd) {
    nb::object iodd = iodd_of(self);
    // The description decides first: a command it does not list for index 2 is refused before any
    // state changes.
    if (!allowed(iodd.attr(ID("_getValues"))(2), cmd)) raise_iolink("Function not available", iodd);
    Types &t = types();
    switch (as_int64(cmd)) {
        case 128: self.attr(ID("_reset"))(); break;
        case 129: self.attr(ID("_uploadRequest"))(); break;
        // Both commands abandon or end a transfer without committing: the held-back values are
        // dropped. With no transfer open they raise.
        case 6:
        case 2:
            check_inactive(self);
            set_attr(self, ID("_blockparamState"), t.INACTIVE);
            empty_block(self);
            break;
        // Starting a transfer also empties the block, so values left from an unfinished one cannot
        // mix with the new ones.
        case 1:
            set_attr(self, ID("_blockparamState"), t.UPLOAD);
            empty_block(self);
            break;
        case 3:
            set_attr(self, ID("_blockparamState"), t.DOWNLOAD);
            empty_block(self);
            break;
        case 4:
            check_inactive(self);
            self.attr(ID("_blockParamWriteCheckData"))();
            break;
        // The order matters: when the check raises, the upload request below is not made.
        case 5:
            self.attr(ID("_blockParamWriteCheckData"))();
            self.attr(ID("_uploadRequest"))();
            break;
        // A command that the description lists but no case handles is accepted and does nothing.
        default: break;
    }
}

void exec_ds_cmd(nb::handle self, nb::handle cmd) {
    nb::object iodd = iodd_of(self);
    if (!allowed(iodd.attr(ID("_getValues"))(3, 1), cmd)) raise_iolink("Function not available", iodd);
    Types &t = types();
    switch (as_int64(cmd)) {
        case 5: set_attr(self, ID("_dsState"), t.INACTIVE); break;
        case 1: set_attr(self, ID("_dsState"), t.UPLOAD); break;
        case 3: set_attr(self, ID("_dsState"), t.DOWNLOAD); break;
        // Both end commands need an open transfer, so sending one twice in a row raises the second
        // time. Command 5 above closes the state without asking.
        case 2:
        case 4:
            if (equal(get_attr(self, ID("_dsState")), t.INACTIVE))
                raise_iolink("Function temporarily unavailable", iodd);
            set_attr(self, ID("_dsState"), t.INACTIVE);
            break;
        default: break;
    }
}

void update_ds_checksum(nb::handle self) {
    nb::object iodd = iodd_of(self);
    nb::handle bits = host_class("bitstring", "Bits");
    std::uint32_t crc = 0;
    for (nb::handle entry : get_attr(iodd, ID("_dsIndexes"))) {
        std::vector<nb::object> pair;
        for (nb::handle v : entry) pair.push_back(nb::borrow(v));
        if (pair.size() != 2) raise(PyExc_ValueError, "data-storage entry is not an (index, subindex) pair");
        nb::object r = self.attr(ID("read"))(pair[0], pair[1]);
        // A parameter that reads as None adds nothing to the checksum.
        if (r.is_none()) continue;
        if (checked(PyObject_IsInstance(r.ptr(), bits.ptr()))) r = get_attr(r, ID("bytes"));
        const std::vector<std::uint8_t> b = bytes_of(r);
        // The previous result seeds the next call, so one checksum runs over all values and
        // depends on the order of _dsIndexes.
        crc = crc32(b.data(), b.size(), crc);
    }
    nb::object store = get_attr(self, ID("data"));
    // The record must already be in the store; core_reset puts it there when the description has
    // data-storage indexes. Python bytes cannot be changed in place, so the entry is replaced as a
    // whole.
    nb::object record = store[nb::int_(3)];
    const std::vector<std::uint8_t> rec = bytes_of(record);
    store[nb::int_(3)] = make_bytes(place_checksum(rec.data(), rec.size(), crc));
}

void upload_request(nb::handle self) {
    nb::object master = get_attr(self, ID("master"));
    // An unplugged device has no master to ask, so the request is silently dropped.
    if (!truthy(master)) return;
    nb::object core = get_attr(master, ID("core"));
    nb::object port = get_attr(self, ID("port"));
    nb::object cfg = core.attr(ID("_getDsConfig"))(port);
    // The command is sent if the port's configuration includes upload, or else if the master
    // reports its data storage as invalid; the second question is asked only when the first answer
    // is no.
    if (truthy(cfg.attr(ID("hasUpload"))()) || truthy(core.attr(ID("_isDsInvalid"))(cfg, port)))
        master.attr(ID("dataStorageCommand"))(port, get_attr(fw::types().DataStorageCmd, ID("UPLOAD")),
                                              iodd_of(self));
}

void set_write_callback(nb::handle self, nb::handle index, nb::handle subIdx, nb::handle callback) {
    nb::object registry = get_attr(self, ID("_writeCallback"));
    nb::object key = nb::make_tuple(index, subIdx);
    // Passing None or another false value unregisters the callback for this pair of index and
    // subindex.
    if (truthy(callback))
        registry[key] = callback;
    else
        discard_item(registry, key);
}

}  // namespace

void fill_core_commands(ClassBuilder &c) {
    c.def("_execSysCmd", &exec_sys_cmd, nb::arg("cmd"));
    c.def("_blockParamWriteCheckInactive", [](nb::handle self) { check_inactive(self); });
    c.def("_blockParamWriteCheckData", [](nb::handle self) { check_data(self); });
    c.def("_execDsCmd", &exec_ds_cmd, nb::arg("cmd"));
    c.def("_updateDSchecksum", &update_ds_checksum);
    c.def("_uploadRequest", &upload_request);
    c.def("setWriteCallback", &set_write_callback, nb::arg("index"), nb::arg("subIdx"), nb::arg("callback"),
          "Set write callback");
    c.def("setBlockParamWriteCheckDataCallback",
          [](nb::handle self, nb::handle cb) { set_attr(self, ID("_blockParamWriteCheckDataCallback"), cb); },
          nb::arg("callback"));
}

}  // namespace velkor::sim::device
