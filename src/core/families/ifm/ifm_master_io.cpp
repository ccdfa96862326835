// IfmMasterDriver: the port operations beside process data and parameters.
//
// SIO (pin 4 as a plain switching pin): a port in mode 1 (DI) gives its
// input level as the "pdin" of its device element, a port in mode 2 (DO)
// takes its output level as "pdout" (hexadecimal text, one byte written);
// both are refused on a port in another mode, where "pdin" and "pdout" are
// the IO-Link device's process data.  Pin 2 is an input only ("pin2in"):
// there is no pin-2 output to write or read back.
//
// Data storage: the port's "datastorage/" element holds the buffer as one
// binary object of "size" bytes, read in pieces of at most "chunksize" bytes
// with getblobdata {"pos", "length"} (each piece Base64 text in the reply's
// "data") and written with start_stream_set {"size"} followed by stream_set
// {"value"} pieces of "chunksize" bytes.  The buffer is the basic layout of
// the TMG data-storage image.
#include "families/ifm/ifm_internal.hpp"
#include "families/tmg/tmg_internal.hpp"
#include "framework/framework.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "proto/number_text.hpp"
#include "toolkin/rendering.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::ifm {

using namespace velkor::host;
namespace fw = velkor::framework;

namespace {

velkor::toolkin::Types &tk() { return velkor::toolkin::types(); }

nb::str text(const std::string &s) { return velkor::host::text_from(s); }
long port_number(nb::handle port) { return velkor::host::as_int64(nb::int_(port)); }
// Reuses the status object the caller already holds and asks `_getStat` only when None came in, so
// one operation can issue several requests against the same status.
nb::object stat_or_port(nb::handle self, nb::handle port, nb::handle stat) {
    return stat.is_none() ? self.attr("_getStat")(port) : nb::borrow(stat);
}
// Ends in a slash, so callers append the element and service directly, as in "size/getdata" or
// "stream_set".
std::string ds_adr(nb::handle port) { return port_adr(port_number(port)) + "datastorage/"; }

// `args` must be a tuple even for a single value, with one entry per placeholder in `fmt`.
[[noreturn]] void raise_text(nb::handle type, const char *fmt, nb::tuple args) {
    raise(type, nb::str(percent_format(nb::str(fmt), args)));
}

// ---------------------------------------------------------------- SIO and pin 2

constexpr long kModeDI = 1, kModeDO = 2;

// Asks the port for its current mode on each call instead of remembering it, so a mode changed
// between two operations is noticed. Returns silently on a match and raises DriverException
// otherwise. Callers run it before touching "pdin" or "pdout", because in another mode those
// elements carry process data.
void require_mode(nb::handle self, nb::handle port, nb::handle stat, long want) {
    nb::object v = self.attr("_getTlgValue")(text(port_adr(port_number(port)) + "mode/getdata"), stat);
    // A mode value that yields no 64-bit integer becomes -1, which equals neither DI nor DO, so an
    // unreadable mode ends in the refusal below.
    long m = long(int64_if_fits(v).value_or(-1));
    if (m == want) return;
    raise_text(tk().DriverException, "%s, port %s: not in SIO %s mode",
               nb::make_tuple(get_attr(self, ID("address")), port, want == kModeDI ? "input" : "output"));
}

// Turns hexadecimal text into an integer by way of bytes, most significant byte first: "01" gives
// 1 and "0100" gives 256. Empty text gives 0, while an odd number of digits makes `fromhex` raise
// ValueError.
nb::object level_of(nb::handle hex) {
    nb::object raw = nb::borrow((PyObject *) &PyBytes_Type).attr("fromhex")(hex);
    return nb::borrow((PyObject *) &PyLong_Type).attr("from_bytes")(raw, "big");
}

[[noreturn]] void no_pin2_output() { raise(tk().NotSupportedError, "Pin 2 output not supported by ifm masters"); }

// `sio` selects the pin. Without it pin 2 is read, whatever the port's mode, and reduced to 0 or
// 1; with it the port must be in DI mode and the level comes back as the decoded number.
nb::object read_input(nb::handle self, nb::handle port, nb::handle statArg, nb::handle sio) {
    nb::object stat = stat_or_port(self, port, statArg);
    if (!truthy(sio)) {
        nb::object v = self.attr("_getTlgValue")(text(port_adr(port_number(port)) + "pin2in/getdata"), stat);
        return nb::int_(truthy(v) ? 1 : 0);
    }
    require_mode(self, port, stat, kModeDI);
    return level_of(self.attr("_getTlgValue")(text(dev_adr(port_number(port)) + "pdin/getdata"), stat));
}

// The checks run from cheap to costly: pin 2 is refused first, then the range is tested, and only
// then is the port asked for its status and mode. A bad argument therefore fails before any
// request for the port is made.
nb::object write_output(nb::handle self, nb::handle port, nb::handle value, nb::handle statArg, nb::handle sio) {
    if (!truthy(sio)) no_pin2_output();
    // Converts like Python's int(), so True is written as level 1.
    long level = velkor::host::as_int64(nb::int_(value));
    if (level < 0 || level > 255) raise_text(PyExc_ValueError, "SIO output level out of range: %s", nb::make_tuple(value));
    nb::object stat = stat_or_port(self, port, statArg);
    require_mode(self, port, stat, kModeDO);
    // The range check above guarantees that the level fits in one byte, that is, in two
    // hexadecimal digits.
    self.attr("_setTlgValue")(text(dev_adr(port_number(port)) + "pdout"), stat,
                              text(velkor::proto::hex_number(std::uint64_t(level), 2)));
    return nb::none();
}

// Reads the level back from the device's "pdout" element, not from a value remembered by
// `write_output`, so it also works when this driver object has written nothing yet.
nb::object written_output(nb::handle self, nb::handle port, nb::handle statArg, nb::handle sio) {
    if (!truthy(sio)) no_pin2_output();
    nb::object stat = stat_or_port(self, port, statArg);
    require_mode(self, port, stat, kModeDO);
    return level_of(self.attr("_getTlgValue")(text(dev_adr(port_number(port)) + "pdout/getdata"), stat));
}

// One value for every port, or a list with one value per selected port.
nb::object write_ports(nb::handle self, nb::handle ports, nb::handle value, nb::handle stat, bool sio) {
    bool isList = velkor::toolkin::is_list(value);
    // A single value is passed on with length 0; only a list has a length for `extractData` to
    // work with.
    nb::object len = nb::int_(isList ? nb::len(value) : 0);
    nb::object extract = get_attr(fw::types().PortmastDriver, ID("extractData"));
    nb::object list = self.attr("_parsePorts")(ports);
    // Counts positions in the parsed selection, not port numbers: with ports 3 and 5 and the
    // values [1, 0], port 3 is paired with index 0 and port 5 with index 1. Ports are written one
    // after another, so an exception leaves the earlier ones already switched.
    Py_ssize_t i = 0;
    for (nb::handle p : list)
        self.attr("_writeDigitalOutput")(p, extract(value, i++, isList, len), stat, sio);
    return nb::none();
}

// ---------------------------------------------------------------- data storage

long positive(nb::handle v) { return velkor::host::as_int64(nb::int_(v)); }

long chunk_size(nb::handle self, nb::handle port, nb::handle stat) {
    long n = positive(self.attr("_getTlgValue")(text(ds_adr(port) + "chunksize/getdata"), stat));
    // Both transfer loops depend on a positive chunk: with 0 the write position would never
    // advance and each read would ask for zero bytes.
    if (n <= 0) raise_text(tk().DriverException, "Invalid data storage chunk size: %s", nb::make_tuple(n));
    return n;
}

// Collects the whole buffer piece by piece and returns it as bytes. A port that reports no size,
// or a size of zero or less, yields empty bytes without the chunk size being requested.
nb::object read_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    nb::object stat = self.attr("_getStat")(port);
    nb::object size = self.attr("_getTlgValueNotAvail")(text(ds_adr(port) + "size/getdata"), stat);
    long total = size.is_none() ? 0 : positive(size);
    if (total <= 0) return nb::bytes("", 0);
    long chunk = chunk_size(self, port, stat);
    nb::object decode = host_module("binascii").attr("a2b_base64");
    nb::object address = get_attr(self, ID("address"));
    std::string image;
    while ((long) image.size() < total) {
        // The position follows from the bytes received so far, so a piece shorter than requested
        // is accepted and the next request continues right behind it.
        long pos = (long) image.size();
        // The last request is cut to the remainder: 600 bytes with a chunk of 256 are requested as
        // 256 at 0, 256 at 256 and 88 at 512.
        long length = std::min(chunk, total - pos);
        nb::dict req;
        req["pos"] = pos;
        req["length"] = length;
        nb::object reply = self.attr("_getTlgData")(text(ds_adr(port) + "getblobdata"), stat, req,
                                                    nb::arg("iodd") = iodd);
        nb::object piece;
        try {
            // Strict mode rejects characters outside the Base64 alphabet, which the decoder would
            // otherwise skip, giving a shorter piece. The "data" lookup sits inside the try as
            // well, so a reply lacking that key is reported the same way.
            piece = decode(nb::borrow(reply)["data"], nb::arg("strict_mode") = true);
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and pass through
            // unchanged.
            if (!e.matches(PyExc_Exception)) throw;
            raise_text(tk().DriverException, "Invalid data storage data from %s at %s", nb::make_tuple(address, pos));
        }
        std::string bytes = tmg::bytes_arg(piece);
        // An empty or overlong piece would never end the read or shift the buffer.
        if (bytes.empty() || (long) bytes.size() > length)
            raise_text(tk().DriverException, "Invalid data storage length from %s at %s: %s Bytes",
                       nb::make_tuple(address, pos, (long) bytes.size()));
        image += bytes;
    }
    return nb::bytes(image.data(), image.size());
}

// Announces the total size first, then sends the pieces in ascending order, since stream_set
// carries no position of its own. An empty image sends only the announcement with size 0.
nb::object write_data_storage(nb::handle self, nb::handle port, nb::handle data, nb::handle iodd) {
    std::string image = tmg::bytes_arg(data);
    nb::object stat = self.attr("_getStat")(port);
    long chunk = chunk_size(self, port, stat);
    nb::object encode = host_module("binascii").attr("b2a_base64");
    nb::dict start;
    start["size"] = (long) image.size();
    self.attr("_getTlg")(text(ds_adr(port) + "start_stream_set"), stat, start, nb::arg("iodd") = iodd);
    // `substr` shortens the last piece by itself: 600 bytes with a chunk of 256 go out as 256, 256
    // and 88.
    for (std::size_t pos = 0; pos < image.size(); pos += (std::size_t) chunk) {
        std::string piece = image.substr(pos, (std::size_t) chunk);
        nb::dict req;
        // `b2a_base64` appends a newline unless told not to, and returns bytes, hence the decode
        // to text for the request.
        req["value"] = encode(nb::bytes(piece.data(), piece.size()), nb::arg("newline") = false).attr("decode")("ascii");
        self.attr("_getTlg")(text(ds_adr(port) + "stream_set"), stat, req, nb::arg("iodd") = iodd);
    }
    return nb::none();
}

// Fetches the raw image and leaves its interpretation to the TMG driver's function, which takes a
// count and a dictionary of numbered chunks. The image is already joined here, so it is passed as
// the single chunk 0; an empty image becomes count 0 with an empty dictionary.
nb::object get_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    nb::object image = self.attr("_readDataStorage")(port, iodd);
    nb::handle tmg = tmg::tmg_types().TmgMasterDriver;
    nb::dict chunks;
    long n = nb::len(image) ? 1 : 0;
    if (n) chunks[nb::int_(0)] = image;
    return get_attr(tmg, ID("_processDataStorageData"))(n, chunks, false);
}

nb::object set_data_storage(nb::handle self, nb::handle port, nb::handle vid, nb::handle did, nb::handle chksum,
                            nb::handle indexList, nb::handle dsdata, nb::handle ds0, nb::handle iodd) {
    nb::handle tmg = tmg::tmg_types().TmgMasterDriver;
    // The image is built completely before the port is contacted, so arguments the generator
    // rejects leave the stored buffer unchanged.
    nb::object image = get_attr(tmg, ID("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0, false);
    self.attr("_writeDataStorage")(port, image, iodd);
    return nb::none();
}

}  // namespace

// Registers the functions above on `cls`. The public methods reach the underscore ones by
// attribute name on `self`, so a subclass can override a single step, and renaming one here means
// changing the matching `attr` calls too.
void define_master_io(nb::handle cls) {
    nb::object none = nb::none();
    nb::object f = nb::bool_(false);
    ClassBuilder c(cls);
    c.def("_readDigitalInput", &read_input, nb::arg("port"), nb::arg("stat") = none, nb::arg("sio") = f);
    c.def("_writeDigitalOutput", &write_output, nb::arg("port"), nb::arg("value"), nb::arg("stat") = none,
          nb::arg("sio") = f);
    c.def("_getWriteDigitalOutput", &written_output, nb::arg("port"), nb::arg("stat") = none, nb::arg("sio") = f);
    // Builds one method per pin: `sio` is copied into the returned lambda, which outlives this
    // call, so readDigitalInput and readSioInput share one body.
    auto reader = [](bool sio) {
        return [sio](nb::handle self, nb::handle ports, nb::handle stat) {
            return per_port(self, ports,
                            [&](nb::object p) { return self.attr("_readDigitalInput")(p, stat, sio); });
        };
    };
    auto readBack = [](bool sio) {
        return [sio](nb::handle self, nb::handle ports, nb::handle stat) {
            return per_port(self, ports,
                            [&](nb::object p) { return self.attr("_getWriteDigitalOutput")(p, stat, sio); });
        };
    };
    auto writer = [](bool sio) {
        return [sio](nb::handle self, nb::handle ports, nb::handle value, nb::handle stat) {
            return write_ports(self, ports, value, stat, sio);
        };
    };
    // `stat` has no default in the public methods, but None may be passed; each port's status is
    // then fetched individually in `stat_or_port`.
    c.def("readDigitalInput", reader(false), nb::arg("ports"), nb::arg("stat"));
    c.def("readSioInput", reader(true), nb::arg("ports"), nb::arg("stat"));
    // The pin-2 variants of writing and reading back stay registered although `no_pin2_output`
    // refuses each port, so callers get NotSupportedError instead of a missing attribute.
    c.def("writeDigitalOutput", writer(false), nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("writeSioOutput", writer(true), nb::arg("ports"), nb::arg("value"), nb::arg("stat"));
    c.def("getWriteDigitalOutput", readBack(false), nb::arg("ports"), nb::arg("stat"));
    c.def("getWriteSioOutput", readBack(true), nb::arg("ports"), nb::arg("stat"));

    // Raises whatever the arguments are, without contacting the master.
    c.def("_getMasterCycleTime",
          [](nb::handle, nb::handle, nb::handle) -> nb::object {
              raise(tk().NotSupportedError, "Master cycle time not available from ifm masters");
          },
          nb::arg("port"), nb::arg("noLock") = f);

    c.def("_readDataStorage", &read_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("_writeDataStorage", &write_data_storage, nb::arg("port"), nb::arg("data"), nb::arg("iodd") = none);
    c.def("getDataStorage", &get_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("setDataStorage", &set_data_storage, nb::arg("port"), nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
          nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("iodd") = none);
}

}  // namespace velkor::families::ifm
