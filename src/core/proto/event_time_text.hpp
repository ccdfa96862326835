// The time stamp of an event object of the IO-Link JSON REST interface.
//
// The text decides its own form, tested in this order (the first that fits):
//
//   starts with "P"         ISO 8601 duration (weeks, fractions, calendar
//                           years and months): added to the local time now
//   contains "T"            ISO 8601 date-time, naive, "Z" or an offset
//   exactly two ":"         ISO 8601 time of day, naive, "Z" or an offset
//   exactly three ":"       days ":" hh ":" mm ":" ss "." fraction, the days
//                           a decimal integer, the rest read into a date-time
//                           on 1900-01-01 to which the days are added
//   anything else           the text itself
//
// Plain C++, no Python: the host turns the result into its own values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::proto {

enum class TimeTextForm { Duration, DateTime, TimeOfDay, DayCount, Text };

// A duration: calendar years and months, plus an exact part in microseconds
// (weeks, days, hours, minutes and seconds).
struct IsoDuration {
    int64_t years = 0;
    int64_t months = 0;
    int64_t micros = 0;
};

// Zone of a date-time or time of day.
enum class TimeZoneKind { None, Utc, Offset };

struct IsoDateTime {
    int year = 1900, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, micro = 0;
    TimeZoneKind zone = TimeZoneKind::None;
    int offsetSeconds = 0;  // east of UTC, for Offset
};

struct TimeText {
    TimeTextForm form = TimeTextForm::Text;
    IsoDuration duration;      // Duration
    IsoDateTime dateTime;      // DateTime, TimeOfDay (date fields unused), DayCount (on 1900-01-01)
    int64_t days = 0;          // DayCount: the day count to add
};

// Which form the text takes (only the tests of the table, no parsing).
TimeTextForm classify_time_text(std::string_view text);

// Parses the text by its form.  Returns an empty string on success, else the
// reason it is rejected (a parse error of that form).
std::string parse_time_text(std::string_view text, TimeText &out);

// The single forms, each with the same error convention.
std::string parse_iso_duration(std::string_view text, IsoDuration &out);
std::string parse_iso_datetime(std::string_view text, IsoDateTime &out);
std::string parse_iso_time(std::string_view text, IsoDateTime &out);
std::string parse_day_count_time(std::string_view text, int64_t &days, IsoDateTime &out);

// The date `months` calendar months after (year, month, day), the day kept or
// lowered to the last day of the new month; false when the year leaves 1..9999.
bool add_calendar_months(int &year, int &month, int &day, int64_t months);

}  // namespace velkor::proto
