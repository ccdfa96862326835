// Data-storage transfer (command, upload in chunks, download in chunks) and
// the data-storage image of TmgMasterDriver.
#include "families/tmg/tmg_internal.hpp"
#include "framework/driver/declarations.hpp"
#include "host/checked.hpp"
#include "host/errors.hpp"
#include "host/format.hpp"
#include "host/ops.hpp"
#include "toolkin/toolkin.hpp"

namespace velkor::families::tmg {

using namespace velkor::host;
using velkor::framework::types;

namespace {

// Moves the data storage of a port between master and host in numbered chunks and converts it to
// and from one checksummed image. Reading collects the chunks in a dict keyed by number, which
// process_image joins in number order, checks and decodes. For the other direction gen_image
// builds the bytes, and write_data_storage takes the chunk size from the master's answer and then
// sends the pieces.
std::string d(long v) { return std::to_string(v); }

void data_storage_command(nb::handle self, nb::handle port, nb::handle cmd, nb::handle iodd) {
    std::string payload(1, char(byte_field(cmd, "command")));
    // The answer is dropped, so a failed command shows only as an exception from process.
    process(self, telegram(0x15, byte_field(port, "port"), payload), stat_of(self, port), {.iodd = iodd});
}

nb::object read_chunk(nb::handle self, nb::handle stat, nb::handle) {
    nb::object ret = self.attr(ID("_recvTMG"))(stat);
    Exchange e = unpack_exchange(self.attr(ID("_processTMGmsg"))(ret, 0x16, true));
    // With no payload there is no chunk to parse, and e.code supplies the bytes for the message.
    if (e.payload.is_none()) raise_driver("Failed to read data storage chunk: " + hex_delim(bytes_arg(e.code), " "));
    std::string data = bytes_arg(e.payload);
    Chunk c = parse_chunk(u8(data), data.size());
    switch (c.status) {
    case Chunk::Status::Empty:
        // Number -1 with the final flag set makes read_data_storage compute -1 + 1 = 0 expected
        // chunks, so an empty storage ends its loop at once with 0 and an empty dict.
        return nb::make_tuple(nb::bytes("", 0), -1, true, 0);
    case Chunk::Status::TooShort:
        raise_driver("Wrong data storage length: " + d(long(c.present)) + "/" + d(long(c.length)) + " Bytes");
    case Chunk::Status::Ok:
        break;
    }
    // The payload goes out whole, header included; the length in the last place tells the caller
    // how much data follows the three header bytes.
    return nb::make_tuple(e.payload, c.number, c.final ? 0x80 : 0, c.length);
}

nb::object read_data_storage(nb::handle self, nb::handle port, nb::handle iodd) {
    self.attr(ID("_sendTMGdata"))(to_bytes(telegram(0x16, byte_field(port, "port"))));
    nb::object stat = stat_of(self, port);
    nb::object rec = self.attr(ID("_readDataStorageChunk"))(stat, iodd);
    // -1 means that the final chunk has not been seen, so the total is still unknown.
    long numChunks = -1;
    nb::dict chunks;
    while (true) {
        long n = as_long(item_of(rec, 3));
        nb::object cnt = item_of(rec, 1);
        if (n > 0) {
            std::string data = bytes_arg(item_of(rec, 0));
            chunks[cnt] = to_bytes(std::string_view(data).substr(3, std::size_t(n)));
        }
        // The total follows from the number of the final chunk: number 2 gives 3. If chunk 1 is
        // still outstanding then, the dict holds two entries, fewer than 3, and reading goes on. A
        // repeated number overwrites its entry and does not count twice.
        if (truthy(item_of(rec, 2))) numChunks = as_long(cnt) + 1;
        if (numChunks >= 0 && numChunks <= long(nb::len(chunks))) return nb::make_tuple(numChunks, chunks);
        rec = self.attr(ID("_readDataStorageChunk"))(stat, iodd);
    }
}

void write_data_storage(nb::handle self, nb::handle port, nb::handle dataArg, nb::handle iodd) {
    std::string data = bytes_arg(dataArg);
    nb::object stat = stat_of(self, port);
    Exchange e = process(self, telegram(0x18, byte_field(port, "port")), stat,
                         {.iodd = iodd, .retPort = Py_True, .noLock = Py_True});
    self.attr(ID("_checkPortRet"))(port, e.port);
    std::string answer = bytes_arg(e.payload);
    if (answer.size() < 3) raise_driver("Invalid data storage write answer: " + hex_delim(answer, "."));
    // The chunk size is in bytes 1 and 2, low byte first: 0x40 0x01 gives 0x0140 = 320. The casts
    // to unsigned keep a byte above 0x7F from being sign-extended.
    std::size_t cs = std::uint8_t(answer[1]) | std::size_t(std::uint8_t(answer[2])) << 8;
    ChunkPlan plan = plan_chunks(data.size(), cs);
    if (plan.status == ChunkPlan::Status::ZeroChunkSize) raise_driver(nb::str("Invalid data storage chunk size: 0"));
    if (plan.status == ChunkPlan::Status::TooManyChunks)
        raise_driver("Data storage too large: " + d(long(data.size())) + " Bytes in chunks of " + d(long(cs)));
    velkor::framework::master_core::sleep_seconds(1.0);
    // The chunks ahead of the final one. With 2 of them and a chunk size of 64, 150 bytes go out
    // as 0 to 63, 64 to 127 and the remaining 128 to 149.
    std::size_t k = plan.before;
    std::size_t current = 0;
    try {
        for (std::size_t i = 0; i < k; ++i) {
            current = i;
            self.attr(ID("_setDataStorageChunk"))(port, i, to_bytes(std::string_view(data).substr(i * cs, cs)), stat,
                                                  iodd);
            velkor::framework::master_core::sleep_seconds(0.01);
        }
        current = k;
        // Bit 0x80 marks the final chunk, so number 2 is sent as 0x82, while current keeps the
        // plain 2 for the error text.
        self.attr(ID("_setDataStorageChunk"))(port, 0x80 + k, to_bytes(std::string_view(data).substr(k * cs)), stat,
                                              iodd);
    } catch (nb::python_error &err) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through
        // unchanged.
        if (!err.matches(PyExc_Exception)) throw;
        raise_driver(percent_format(nb::str("Failed to send DS chunk nr %d for %s: %s"),
                                    nb::make_tuple(current, get_attr(self, ID("address")), err.value())));
    }
}

nb::object gen_chunk(nb::handle port, nb::handle cnt, nb::handle data) {
    std::string b = bytes_arg(data);
    if (b.size() > 0xFFFF - 8) raise(PyExc_OverflowError, "data storage chunk too long");
    return to_bytes(chunk_telegram(byte_field(port, "port"), byte_field(cnt, "chunk number"), u8(b), b.size()));
}

std::uint32_t field32(nb::handle v, unsigned long long max, const char *what) {
    int64_t x = as_int64(v);
    // The range is tested on the 64-bit value, because the cast would cut silently: 0x100000001
    // would turn into 1.
    if (x < 0 || (unsigned long long) x > max) raise(PyExc_OverflowError, (std::string(what) + " out of range").c_str());
    return std::uint32_t(x);
}

nb::object gen_image(nb::handle vid, nb::handle did, nb::handle chksum, nb::handle indexList, nb::handle dsdata,
                     nb::handle, nb::handle isV3Arg) {
    bool isV3 = truthy(isV3Arg);
    std::uint32_t v = field32(vid, 0xFFFF, "vid");
    // did may be any 32-bit value, but only its low 24 bits enter the image: 0x12345678 is stored
    // as 0x345678.
    std::uint32_t di = field32(did, 0xFFFFFFFFull, "did");
    std::uint32_t c = field32(chksum, 0xFFFFFFFFull, "chksum");
    // The format is a 16-bit value, high byte first for V3 and low byte first otherwise;
    // process_image must be given the same isV3 to read the entries back.
    nb::object entries = get_attr(types().PortmastDriver, ID("_encodeDS"))(indexList, dsdata, isV3 ? ">H" : "<H");
    // The size field counts the entries as encoded.
    auto image = encode_image(v, di & 0xFFFFFF, c, bytes_arg(entries), isV3);
    if (!image) raise(PyExc_OverflowError, "data storage image too large");
    return to_bytes(*image);
}

nb::object empty_content() { return nb::make_tuple(0, 0, 0, nb::list(), nb::dict(), 0); }

nb::object process_image(nb::handle numChunksArg, nb::handle chunks, nb::handle isV3Arg) {
    long numChunks = as_long(numChunksArg);
    if (numChunks == 0) return empty_content();
    std::string image;
    // The numbers have to run from 0 without a gap. Joining by key makes the order of arrival
    // irrelevant.
    for (long i = 0; i < numChunks; ++i) {
        nb::int_ key(i);
        if (!contains(chunks, key)) raise_driver("Missing data storage chunk: " + d(i));
        image += bytes_arg(nb::object(chunks[key]));
    }
    bool isV3 = truthy(isV3Arg);
    Image img = decode_image(u8(image), image.size(), isV3);
    switch (img.status) {
    case Image::Status::Empty:
        return empty_content();
    case Image::Status::SizeMismatch:
        raise_driver("Wrong data storage size: " + d(img.actualSize) + "/" + d(img.storedSize));
    case Image::Status::TooShort:
        raise_driver("Data storage image too short: " + d(long(image.size())) + " Bytes");
    case Image::Status::CrcMismatch:
        raise_driver(std::string("Data storage check failed. Please contact developer! V3 = ") +
                     (isV3 ? "True" : "False") + ", data: " + hex_delim(image, " "));
    case Image::Status::UnknownHeader:
        raise_driver("Data storage unknown header. Please contact developer! data: " + hex_delim(image, " "));
    case Image::Status::Ok:
        break;
    }
    nb::object decoded = get_attr(types().PortmastDriver, ID("_decodeDS"))(
        to_bytes(std::string_view(image).substr(img.entriesStart)), isV3 ? "big" : "little");
    // The places match the first six parameters of _genDataStorageData. The sixth is None here,
    // while empty_content puts 0 there.
    return nb::make_tuple(img.vid, img.did, img.chksum, item_of(decoded, 0), item_of(decoded, 1), nb::none());
}

nb::object crc(nb::handle data, nb::handle init) {
    std::string b;
    // Byte-like input is taken as a whole; other iterables are read as integers, each of which
    // must lie in 0..255.
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()) || PyMemoryView_Check(data.ptr()))
        b = bytes_arg(data);
    else
        for (nb::handle v : data) b.push_back(char(byte_field(v, "byte")));
    // Only the low 16 bits of the start value count: 0x1FFFF starts like 0xFFFF.
    long start = as_long(init) & 0xFFFF;
    return nb::int_(crc16(u8(b), b.size(), std::uint16_t(start)));
}

}  // namespace

void fill_data_storage(ClassBuilder &c) {
    nb::object none = nb::none();
    c.def("dataStorageCommand", &data_storage_command, nb::arg("port"), nb::arg("cmd"), nb::arg("iodd") = none);
    velkor::framework::declare(c, {
        {"getDataStorage", {"port", {"iodd", none}}},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", {"iodd", none}}},
    });
    c.def("_readDataStorage", &read_data_storage, nb::arg("port"), nb::arg("iodd") = none);
    c.def("_readDataStorageChunk", &read_chunk, nb::arg("stat"), nb::arg("iodd") = none);
    c.def("_writeDataStorage", &write_data_storage, nb::arg("port"), nb::arg("data"), nb::arg("iodd") = none);
    velkor::framework::declare(c, {{"_setDataStorageChunk", {"port", "cnt", "data", "stat", {"iodd", none}}}});
    c.def_static("_genDataStorageChunk", &gen_chunk, nb::arg("port"), nb::arg("cnt"), nb::arg("data"));
    c.def_static("_processDataStorageData", &process_image, nb::arg("numChunks"), nb::arg("chunks"),
                 nb::arg("isV3") = false);
    c.def_static("_crc16Xmodem", &crc, nb::arg("data"), nb::arg("crc") = 0xFFFF);
    c.def_static("_genDataStorageData", &gen_image, nb::arg("vid"), nb::arg("did"), nb::arg("chksum"),
                 nb::arg("indexList"), nb::arg("dsdata"), nb::arg("ds0"), nb::arg("isV3") = false);
}

}  // namespace velkor::families::tmg
