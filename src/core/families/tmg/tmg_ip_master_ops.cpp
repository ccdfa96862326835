// TmgIpMasterDriver: data-storage transfers under the exchange lock, events
// read from the base driver's buffers with pin-2 events folded back onto
// their port, the event-check suspension counter, the stream hooks, and the
// command set TmgIpMasterCommands (factory reset, clock setting).
#include "families/tmg/tmg_ip_internal.hpp"
#include "framework/device/behaviour.hpp"
#include "framework/master/core/internal.hpp"
#include "host/errors.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;
using velkor::framework::master_core::HeldLock;

namespace {

nb::object base_of(nb::handle self) { return get_attr(self, ID("baseDrv")); }
nb::object address_of(nb::handle self) { return get_attr(self, ID("address")); }

nb::object comm_lock(nb::handle self) { return get_attr(self, ID("_commThreadLock")); }

// Reads the storage in two stages: the raw transfer under the exchange lock with event checking
// suspended, then the decoding after the scope has closed. Decoding needs no socket, so other
// exchanges do not have to wait for it. The raw result must have exactly two parts.
nb::object get_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    nb::object raw;
    {
        TransferScope scope(self, comm_lock(self));
        // Its chunks answer one request: a stream's stop beside it leaves
        // them to it, as it leaves an exchange's answer.
        raw = as_exchange(base_of(self), address_of(self), [&] { return self.attr(ID("_readDataStorage"))(port, iodd); });
    }
    auto parts = velkor::framework::unpack_exact(raw, 2);
    return self.attr(ID("_processDataStorageData"))(parts[0], parts[1]);
}

nb::object set_data_storage(nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                            nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
    // The image is built before the lock is taken, so bad arguments fail without suspending event
    // checks or holding up other exchanges.
    nb::object image = self.attr(ID("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0);
    // TransferScope suspends event checking after it has taken the lock and resumes it before the
    // lock is released, also when the write throws; the error of the write is then the one that
    // survives.
    TransferScope scope(self, comm_lock(self));
    self.attr(ID("_writeDataStorage"))(port, image, iodd);
    return nb::none();
}

// Sends one chunk and returns the answer's payload. noLock=True means that the caller must already
// hold the exchange lock, as setDataStorage does for its whole transfer. It also keeps the
// connection refresh from slipping in between two chunks, since _processTMG skips that check when
// noLock is set.
nb::object set_chunk(nb::handle self, nb::handle port, nb::handle cnt, nb::handle data, nb::handle stat,
                     nb::handle iodd) {
    nb::object t = self.attr(ID("_genDataStorageChunk"))(port, cnt, data);
    nb::object r = self.attr(ID("_processTMG"))(t, stat, nb::arg("iodd") = iodd, nb::arg("noLock") = true);
    return item_of(r, 0);
}

// The counter is changed with the GIL held and no host code in between, so
// two threads never lose a change.
void add_event_check(nb::handle self, long delta) {
    // The counter lives on the base driver, so masters sharing that driver share the suspension
    // too. Because it counts, scopes may nest: two disables give 2, the first enable leaves 1, and
    // only the second returns to 0. Each disable therefore needs exactly one enable.
    nb::object base = base_of(self);
    nb::object value = check(PyNumber_Add(get_attr(base, ID("_eventCheckDisabled")).ptr(), nb::int_(delta).ptr()));
    set_attr(base, ID("_eventCheckDisabled"), value);
}

// The stream start exchanges without taking the lock itself; it runs under
// the exchange lock so that no other master reads the socket meanwhile.
nb::object stream_start(nb::handle self, nb::handle port, nb::handle sampleTimeMs, nb::handle timedSampling) {
    HeldLock held(get_attr(self, ID("_commThreadLock")));
    return get_attr(tmg_types().TmgMasterDriver, ID("streamProcessDataStartCmd"))(self, port, sampleTimeMs,
                                                                                   timedSampling);
}

// Returns (length, frame) without waiting. Frames already in the stream queue go first, which
// keeps them in order; only with no queue or an empty one is the socket asked for what is pending.
// If nothing is there either, the result is (0, b"").
nb::object has_data(nb::handle self) {
    nb::object buffer = self.attr(ID("getStreamBuffer"))();
    if (!buffer.is_none() && !truthy(buffer.attr(ID("empty"))())) {
        nb::object frame = buffer.attr(ID("get_nowait"))();
        return nb::make_tuple(nb::len(frame), frame);
    }
    nb::object stat = self.attr(ID("_getStat"))(get_attr(self, ID("_pdPort")));
    // readStream is true and wait is false: stream frames are accepted, and the call returns at
    // once. Item 1 of the pair, the sender, is not needed.
    nb::object data = item_of(receive_for(base_of(self), address_of(self), stat, true, false, false), 0);
    return nb::make_tuple(nb::len(data), data);
}

// ---- command set

nb::object master_of(nb::handle self) { return get_attr(self, ID("_master")); }

// Takes the entry for index -1 once and keeps it in _stat, because the commands below address the
// master and not a port.
nb::object commands_init(nb::handle self, nb::handle master) {
    get_attr(velkor::toolkin::types().MasterCommands, ID("__init__"))(self, master);
    set_attr(self, ID("_stat"), nb::borrow(master).attr(ID("_getStat"))(-1));
    return nb::none();
}

// The six bytes of a MAC text "aa:bb:cc:dd:ee:ff".
std::string mac_bytes(nb::handle text) {
    // Without its colons, "00:11:22:33:44:55" becomes twelve digits and gives six bytes. A text of
    // another length, or one whose conversion raises ValueError, ends in the same driver error,
    // which quotes the original text.
    nb::object hex = nb::str(text).attr("replace")(":", "");
    try {
        std::string b = bytes_arg(hex);
        if (b.size() == 6) return b;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    raise_driver(concat(nb::str("Invalid MAC address: "), nb::str(text)));
}

nb::object factory_reset(nb::handle self, nb::handle password) {
    nb::object master = master_of(self);
    nb::object options = get_attr_opt(master, ID("_masterOptions"));
    nb::object expected = nb::str("plonk");
    if (options.is_valid() && !options.is_none()) expected = options.attr(ID("get"))("factoryResetPassword", expected);
    if (!PyUnicode_Check(password.ptr()) || !velkor::framework::master_core::equal(password, expected))
        raise_driver(nb::str("Invalid factory reset password"));
    // The telegram carries the MAC address, so _masterInfo must have been read before. If it is
    // None or lacks the entry, the lookup raises and nothing is sent.
    nb::object mac = check(PyObject_GetItem(get_attr(master, ID("_masterInfo")).ptr(), nb::str("MAC Address").ptr()));
    // The first byte, 0x32 = 50, equals the full length: 4 bytes here, 39 from discovery_block, 6
    // of the MAC address and the closing zero. A change to any part has to keep this sum right.
    std::string t{char(0x32), char(0x00), char(0x02), char(0x9D)};
    t += discovery_block();
    t += mac_bytes(mac);
    t.push_back(char(0));
    // Sent with _sendTMG and not as an exchange, so this method reads no answer and returns None
    // whatever the master does.
    base_of(master).attr(ID("_sendTMG"))(address_of(master), to_bytes(t), get_attr(self, ID("_stat")));
    return nb::none();
}

// Sends the host's local time to the master. With raiseErr=False and the result unused, a master
// that refuses the telegram causes no error here.
nb::object set_rtc(nb::handle self) {
    nb::object master = master_of(self);
    // local time counted as if it were UTC, whole seconds
    nb::object local = host_module("time").attr("localtime")(host_module("time").attr("time")());
    nb::object seconds = host_module("calendar").attr("timegm")(local);
    // The byte order of the timestamp depends on webVersion: little-endian below 2.0, big-endian
    // from 2.0 on. The constructor of TmgIpMasterDriver sets 2.0 and so gets big-endian.
    bool little = velkor::framework::master_core::less(get_attr(master, ID("webVersion")), nb::float_(2.0));
    // The value takes as many bytes as it needs: 1,700,000,000 has 31 bits, and (31 + 7) / 8 = 4
    // bytes. With the 5 bytes in front of it that makes 9, the telegram's first byte.
    long bits = as_long(seconds.attr("bit_length")());
    nb::object value = seconds.attr("to_bytes")((bits + 7) / 8, little ? "little" : "big");
    std::string t = std::string{char(0x09), char(0x00), char(0x02), char(0xB5), char(0x00)} + bytes_arg(value);
    base_of(master).attr(ID("_processTMG"))(address_of(master), to_bytes(t), get_attr(self, ID("_stat")),
                                           nb::arg("raiseErr") = false);
    return nb::none();
}

}  // namespace

void fill_ip_master_ops(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("getDataStorage", &get_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("setDataStorage", &set_data_storage, nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
          nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("iodd") = none);
    // The timeout argument is accepted but not used. The event comes from the base driver as a
    // pair, which _processDioEvent turns into the final result.
    c.def("readEvent", [](nb::handle self, nb::handle port, nb::handle) {
        nb::object r = base_of(self).attr(ID("readEvent"))(address_of(self), port);
        return self.attr(ID("_processDioEvent"))(item_of(r, 0), item_of(r, 1));
    }, nb::arg("port") = none, nb::arg("timeout") = 0);
    c.def("getStatusEventAvailable", [](nb::handle self, nb::handle port) {
        return base_of(self).attr(ID("getStatusEventAvailable"))(address_of(self), port, get_attr(self, ID("numPorts")));
    }, nb::arg("port") = none);
    c.def("disableEventChecking", [](nb::handle self) { add_event_check(self, 1); });
    c.def("enableEventChecking", [](nb::handle self) { add_event_check(self, -1); });
    c.def("streamProcessDataStartCmd", &stream_start, nb::arg("port"), nb::arg("sampleTimeMs") = 100,
          nb::arg("timedSampling") = none);
    c.def("streamProcessDataStopCmd", [](nb::handle self) {
        base_of(self).attr(ID("_streamProcessDataStopCmd"))(address_of(self), get_attr(self, ID("_pdPort")));
    });
    c.def("_setDataStorageChunk", &set_chunk, nb::arg("port"), nb::arg("cnt"), nb::arg("data"), nb::arg("stat"),
          nb::arg("iodd") = none);
    c.def("_hasData", &has_data);
}

void define_ip_master_commands(nb::handle master) {
    ClassBuilder c(master, "TmgIpMasterCommands", {types().IpMasterCommands}, "TMG IP master commands.");
    c.def("__init__", &commands_init, nb::arg("master"));
    c.def("factoryReset", &factory_reset, nb::arg("password"));
    c.def("setRTC", &set_rtc);
    // The released reference keeps the class alive for the whole process. master_init reads it
    // from here, so this has to run before the first TmgIpMasterDriver is constructed.
    tmg_ip_types().TmgIpMasterCommands = c.type().release();
}

}  // namespace velkor::families::tmg
