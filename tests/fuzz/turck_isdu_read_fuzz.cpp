// Fuzz target: the ISDU object's read-back, as the base driver's decoder and
// as the master's answer check take it.  Every input is judged; data views
// stay inside the input and error codes come from bytes that are there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "families/turck/engine/turck_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::families::turck;
    std::string_view p(reinterpret_cast<const char *>(data), size);
    auto r = decode_read_back(p);
    if (r.fault == ReadBackFault::None && (size < 8 || r.data.size() != size - 8)) std::abort();
    long port = size > 1 ? long(data[1]) - 1 : 0;
    long index = size > 6 ? long(data[5]) << 8 | data[6] : 0;
    for (long asked : {port, port + 1}) {
        auto a = judge_isdu_reply(p, asked < 0 ? 0 : asked, index, size > 7 ? data[7] : 0);
        switch (a.outcome) {
            case IsduOutcome::Data:
                if (size < 8 || a.data.size() != size - 8) std::abort();
                break;
            case IsduOutcome::MasterError:
                if (size < 10) std::abort();
                break;
            case IsduOutcome::DeviceError:
                if (size < 12) std::abort();
                break;
            default:
                break;
        }
    }
    return 0;
}
