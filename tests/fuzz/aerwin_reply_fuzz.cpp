// The Aerwin reply checks: any reply gives a result, a failure text or a
// range error, never a crash; data taken from a reply lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "families/aerwin/engine/aerwin_frames.hpp"

namespace a = velkor::aerwin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    // first three bytes: awaited command, index low, subindex; the rest the reply
    long cmd = data[0], index = data[1] | (long(data[0]) << 8), sub = data[2];
    std::string reply(reinterpret_cast<const char *>(data + 3), size - 3);
    try {
        auto wrong = a::check_cmd_ret(reply, cmd);
        if (wrong.has_value() == (std::uint8_t(reply[0]) == cmd)) std::abort();
    } catch (const std::out_of_range &) {
        if (!reply.empty()) std::abort();
    }
    try {
        auto r = a::process_cmd_ret(reply, cmd);
        if (r.data.size() > reply.size()) std::abort();
    } catch (const std::out_of_range &) {
    }
    try {
        auto r = a::process_isdu_ret(reply, index, sub);
        if (r.kind == a::IsduResult::IoLink && (r.code < 0 || r.code > 0xFFFF)) std::abort();
        if (r.kind == a::IsduResult::Data && reply.size() < 8 + r.data.size()) std::abort();
    } catch (const std::out_of_range &) {
    }
    return 0;
}
