// The simulated IO-Link device of `_Mimicor`: the device-side classes
// SimData, SimCommon, SimCore (with ParamState) and Sim, split by topic over
// the files of this folder.  A SimCore holds the whole state of one device;
// its engines (bit windows, data-storage lists, the BLOB channel) are plain
// C++ in sim/engine/.  Everything the device knows about its parameters comes
// from its description object `iodd`, which the front-end supplies.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/api.hpp"
#include "host/checked.hpp"
#include "host/classes.hpp"
#include "sim/engine/blob_channel.hpp"
#include "transport/fork_child.hpp"

namespace velkor::sim::device {

namespace nb = nanobind;

// Classes of the device side, filled while `_Mimicor` loads.
struct Types {
    nb::handle module;  // _Mimicor, for the master-side classes looked up when used
    nb::handle SimData, SimCommon, SimCore, Sim, ParamState;
    nb::handle INACTIVE, UPLOAD, DOWNLOAD;
    nb::handle identIndexes;  // range(16, 25), made once
};
Types &types();

// Builds SimData, SimCommon, SimCore and Sim on the module, in this order
// (after the master-side classes).
VELKOR_API void define_sim_device_classes(PyObject *module);

// The C++ state a SimCore keeps beside its attributes: the lock that keeps
// process-data stores and cursors whole against the stream timer (made
// anew in a forked child: a value function may have run under it on a
// thread of the parent), and the BLOB channel with its growable buffers.
struct DeviceState {
    velkor::transport::ForkSafeLock<std::recursive_mutex> pdLock;
    BlobChannel blob;
};
DeviceState &state_of(nb::handle core);
void attach_state(nb::handle core);

// Holds the device's process-data lock; waits with the GIL released.
class PdGuard {
public:
    explicit PdGuard(nb::handle core);
    ~PdGuard();
    PdGuard(const PdGuard &) = delete;
    PdGuard &operator=(const PdGuard &) = delete;

private:
    velkor::transport::ForkSafeLock<std::recursive_mutex> &m_;
};

// ---- small shared helpers

nb::object iodd_of(nb::handle self);
nb::object core_of(nb::handle self);   // Sim -> its SimCore
[[noreturn]] void raise_iolink(nb::handle err, nb::handle iodd);
[[noreturn]] void raise_iolink(const char *text, nb::handle iodd);
[[noreturn]] void raise_driver(const char *text);
[[noreturn]] void raise_linquo(nb::handle text);
bool eq_text(nb::handle a, const char *text);
std::vector<std::uint8_t> bytes_of(nb::handle value);  // buffer contents (bytes, bytearray, ...)
nb::bytes make_bytes(const std::vector<std::uint8_t> &b);
nb::object bits_of(nb::handle bytes);   // bitstring.Bits(bytes)
nb::object encode(nb::handle iodd, nb::handle index, nb::handle subIdx, nb::handle value);  // _getWriteData(...)[0].bytes
nb::object master_class(const char *name);  // a class of _Mimicor by name
void add_receive_duration(nb::handle self, double seconds);  // under the base driver's _threadLock
nb::object text_of_ident(nb::handle value);  // bytes as text: UTF-8, replaced, trailing NULs dropped

// JSON rendering of a device under `name` ("SimCore", "SimDriver").
nb::str render_device(nb::handle core, nb::handle name);

// Guards (SimCore).
void check_valid(nb::handle core);
void check_plugged_in(nb::handle core);

// Fillers of SimCore, one per topic.
void fill_core_model(velkor::host::ClassBuilder &c);     // construction, reset, guards
void fill_core_access(velkor::host::ClassBuilder &c);    // ISDU read and write
void fill_core_commands(velkor::host::ClassBuilder &c);  // commands, block parameters, data storage
void fill_core_pd(velkor::host::ClassBuilder &c);        // process data, pin inputs, events
void fill_core_blob(velkor::host::ClassBuilder &c);      // BLOB channel
void fill_core_ident(velkor::host::ClassBuilder &c);     // identification and rendering
void fill_sim_driver(velkor::host::ClassBuilder &c);     // Sim
void fill_sim_data(velkor::host::ClassBuilder &c);       // SimData
void fill_common(velkor::host::ClassBuilder &c);         // SimCommon

}  // namespace velkor::sim::device
