// Fuzz target: the event time text parser.  Every text is parsed by its form
// or refused with a reason; what parses lies in the ranges of its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/event_time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velkor::proto;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    TimeText t;
    std::string err = parse_time_text(text, t);
    if (!err.empty()) {
        if (classify_time_text(text) == TimeTextForm::Text) std::abort();  // plain text never fails
        return 0;
    }
    if (t.form != classify_time_text(text)) std::abort();
    const IsoDateTime &d = t.dateTime;
    if (t.form == TimeTextForm::DateTime || t.form == TimeTextForm::TimeOfDay || t.form == TimeTextForm::DayCount) {
        if (d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 59 ||
            d.micro < 0 || d.micro > 999999)
            std::abort();
        if (d.zone == TimeZoneKind::Offset && (d.offsetSeconds <= -86400 || d.offsetSeconds >= 86400))
            std::abort();
    }
    if (t.form == TimeTextForm::DateTime && (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 ||
                                             d.day < 1 || d.day > 31))
        std::abort();
    if (t.form == TimeTextForm::Duration && (t.duration.years < 0 || t.duration.months < 0 || t.duration.micros < 0))
        std::abort();
    return 0;
}
