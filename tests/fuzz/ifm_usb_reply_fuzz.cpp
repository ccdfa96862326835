// Fuzz target: the ifm USB reply reader.  The input is what the line
// delivers, cut into reads by its first byte; the exchange ends in a reply no
// longer than announced or one of its errors, never a crash or an
// allocation of the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "families/ifm/engine/ifm_usb_frame.hpp"

using namespace velkor::families::ifm;

namespace {

struct FuzzLine : FrameLine {
    std::string bytes;
    std::size_t pos = 0, piece = 1, reads = 0;
    std::string read(std::size_t n) override {
        if (++reads > bytes.size() + 16) std::abort();
        std::size_t take = std::min({n, piece, bytes.size() - pos});
        std::string out = bytes.substr(pos, take);
        pos += take;
        return out;
    }
    void write(std::string_view) override {}
    void discard_input() override {}
    void pause(double) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    FuzzLine line;
    line.piece = std::size_t(data[0] % 32) + 1;
    line.bytes.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        FrameReply r = exchange_frame(line, "{}", 3, 0, [](bool) {}, nullptr);
        if (r.body.size() > line.bytes.size()) std::abort();
    } catch (const FrameTimeout &) {
    } catch (const InvalidHeader &) {
    } catch (const BadLength &) {
    }
    return 0;
}
