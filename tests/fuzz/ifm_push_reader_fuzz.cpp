// Fuzz target: the ifm push reader.  The first byte picks where the input is
// split between receives; any input gives a message or the format error,
// never a crash or a hang, and a message never holds more than was received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "families/ifm/engine/ifm_push_reader.hpp"

using namespace velkor::families::ifm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = std::size_t(data[0]) + 1;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    std::size_t pos = 0, calls = 0;
    auto receive = [&](std::size_t n) -> std::string {
        if (++calls > bytes.size() + 8) std::abort();  // a receive loop that does not end
        if (pos >= bytes.size()) throw PushTimeout();
        std::size_t take = std::min({n, piece, bytes.size() - pos});
        std::string out = bytes.substr(pos, take);
        pos += take;
        return out;
    };
    std::string leftover;
    for (int message = 0; message < 64; ++message) {
        try {
            PushMessage m = read_push(receive, leftover);
            if (m.body.size() > m.received.size()) std::abort();
            if (m.leftover.size() > m.received.size()) std::abort();
            if (m.stop || !m.started || m.timedOut) break;
            leftover = m.leftover;
            if (leftover.empty() && pos >= bytes.size()) break;
        } catch (const PushFormatError &) {
            break;
        }
    }
    return 0;
}
