// The all-ports split: records stay inside the payload, and joining the
// split values gives the payload back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "families/tmg/engine/tmg_codec.hpp"

using namespace velkor::families::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (bool withStatus : {false, true}) {
        Split s = split_records(data, size, withStatus);
        // A payload refused in one form may still split in the other, so the loop goes on.
        if (s.status != Split::Status::Ok) continue;
        std::vector<std::string> values;
        for (const Record &r : s.records) {
            // This has to come before the copy below, which would otherwise read past the payload.
            if (r.offset + r.length > size) std::abort();
            std::string v(reinterpret_cast<const char *>(data + r.offset), r.length);
            if (withStatus && r.status >= 0 && r.length + 1 == std::size_t(data[r.offset - 1]))
                v.push_back(char(r.status));
            values.push_back(v);
        }
        if (!withStatus) {
            // Comparing with the whole input also catches bytes that the split accepted but put in
            // no record. An accepted split whose values cannot be joined counts as a failure too.
            auto joined = join_records(values);
            if (!joined || *joined != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
        }
    }
    return 0;
}
