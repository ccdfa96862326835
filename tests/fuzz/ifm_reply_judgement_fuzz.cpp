// Fuzz target: the judgement of an ifm reply's status and the reading of its
// hexadecimal IO-Link error.  The first 8 bytes are the status code, the rest
// the "error" text; every input is judged, and an accepted error number
// reads back from its own hexadecimal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "families/ifm/engine/ifm_request.hpp"

using namespace velkor::families::ifm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 8) return 0;
    std::int64_t code;
    std::memcpy(&code, data, 8);
    std::string error(reinterpret_cast<const char *>(data + 8), size - 8);
    Judgement j = judge_reply(code, error);
    if (code == 200 && j.verdict != Verdict::Reply) std::abort();
    if (code == 230 && j.verdict != Verdict::Note) std::abort();
    if (j.verdict == Verdict::IolError) {
        if (code != 531) std::abort();
        char text[32];
        std::uint64_t mag = j.iolError < 0 ? std::uint64_t(0) - std::uint64_t(j.iolError) : std::uint64_t(j.iolError);
        std::snprintf(text, sizeof text, "%s0x%llx", j.iolError < 0 ? "-" : "", (unsigned long long) mag);
        auto back = parse_hex(text);
        if (!back || *back != j.iolError) std::abort();
    }
    // The text of the error inside a request stays one JSON string.
    std::string quoted = json_text(error);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        unsigned char c = (unsigned char) quoted[i];
        if (c < 0x20 || c >= 0x7F) std::abort();
        if (c == '"' && quoted[i - 1] != '\\') std::abort();
    }
    return 0;
}
