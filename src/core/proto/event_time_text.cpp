/*
 * Turns a time stamp's text into plain numbers. classify_time_text picks the form from a few
 * characters, and parse_time_text hands the text to that form's parser. The parsers walk a Cursor
 * over the text, fill a local result and copy it out only once the whole text has passed, so a
 * rejected text leaves the caller's output as it was. Date-times and times of day share
 * parse_time_at. Calendar years and months have no fixed length, so durations keep them apart from
 * the microseconds, and add_calendar_months does month arithmetic on a date.
 */
#include "proto/event_time_text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velkor::proto {

namespace {

using i128 = __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parse_iso_datetime checks the month before it
// calls this.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// A cursor over the text.
struct Cursor {
    // A view, not a copy: the digits that run and fraction hand out point into the caller's text.
    std::string_view s;
    size_t i = 0;
    bool end() const { return i >= s.size(); }
    // Gives NUL at the end, so callers can compare the next character without an end test of their
    // own.
    char peek() const { return end() ? '\0' : s[i]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    // Exactly n digits.
    bool digits(int n, int &value) {
        // The position moves only after all n digits have been read. parse_time_at relies on this
        // when it tries for optional minutes and seconds and then reads the same characters as
        // something else.
        if (i + n > s.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (!is_digit(s[i + k])) return false;
            v = v * 10 + (s[i + k] - '0');
        }
        i += n;
        value = v;
        return true;
    }
    // One or more digits, as text.
    std::string_view run() {
        size_t b = i;
        while (!end() && is_digit(s[i])) ++i;
        return s.substr(b, i - b);
    }
    // A decimal fraction after "." or ",": its digits, empty when there is none.
    bool fraction(std::string_view &frac) {
        if (peek() != '.' && peek() != ',') {
            frac = {};
            return true;
        }
        ++i;
        frac = run();
        // A separator without digits fails, while a missing separator succeeds with an empty
        // fraction; callers tell the two apart by the return value.
        return !frac.empty();
    }
};

// The fraction 0.<digits> of `unit` microseconds, rounded to the nearest
// (durations, as the host's timedelta rounds) or cut (clock times).
int64_t fraction_of(std::string_view frac, int64_t unit, bool nearest = true) {
    // Digits after the 18th are ignored, which keeps the products below well inside 128 bits. An
    // empty fraction leaves 0/1 and yields 0.
    i128 num = 0, den = 1;
    for (size_t k = 0; k < frac.size() && k < 18; ++k) {
        num = num * 10 + (frac[k] - '0');
        den *= 10;
    }
    if (!nearest) return static_cast<int64_t>(num * unit / den);
    // Adding half the divisor before dividing rounds to nearest: "0000006" of a second is 0.6
    // microseconds and gives 1 here, but 0 when cut.
    return static_cast<int64_t>((num * unit * 2 + den) / (den * 2));
}

// hh[:mm[:ss]] or hh[mm[ss]] with a fraction on the last unit, then an
// optional zone; the whole rest of the text.
std::string parse_time_at(Cursor &c, IsoDateTime &out) {
    int h = 0, m = 0, s = 0;
    if (!c.digits(2, h)) return "invalid time of day";
    int given = 1;
    // The first separator fixes the style: after "hh:" minutes are required, whereas without a
    // colon minutes and seconds are each taken only if two digits follow.
    bool extended = c.peek() == ':';
    if (extended) {
        c.take(':');
        if (!c.digits(2, m)) return "invalid minutes";
        given = 2;
        if (c.take(':')) {
            if (!c.digits(2, s)) return "invalid seconds";
            given = 3;
        }
    } else if (c.digits(2, m)) {
        given = 2;
        if (c.digits(2, s)) given = 3;
    }
    std::string_view frac;
    if (!c.fraction(frac)) return "invalid fraction";
    if (h > 23) return "hour must be in 0..23";
    if (m > 59) return "minute must be in 0..59";
    if (s > 59) return "second must be in 0..59";
    static const int64_t units[] = {3600000000LL, 60000000LL, 1000000LL};
    // The fraction belongs to the last unit given. "12:30.5" has given = 2, so extra is half a
    // minute, 30000000 microseconds, and the split below yields 12:30:30.
    int64_t extra = fraction_of(frac, units[given - 1], false);
    int64_t total = ((int64_t) h * 3600 + m * 60 + s) * 1000000LL + extra;
    if (total >= 86400LL * 1000000LL) return "time of day out of range";
    out.hour = static_cast<int>(total / 3600000000LL);
    out.minute = static_cast<int>(total / 60000000LL % 60);
    out.second = static_cast<int>(total / 1000000LL % 60);
    out.micro = static_cast<int>(total % 1000000LL);
    out.zone = TimeZoneKind::None;
    out.offsetSeconds = 0;
    if (c.take('Z')) {
        out.zone = TimeZoneKind::Utc;
    } else if (c.peek() == '+' || c.peek() == '-') {
        // The sign is kept apart from the hours so that it also reaches the minutes: "-00:30"
        // gives -1800 seconds, and "-0530" gives -19800.
        int sign = c.peek() == '-' ? -1 : 1;
        ++c.i;
        int oh = 0, om = 0;
        if (!c.digits(2, oh)) return "invalid zone offset";
        if (c.take(':')) {
            if (!c.digits(2, om)) return "invalid zone offset";
        } else if (!c.end()) {
            if (!c.digits(2, om)) return "invalid zone offset";
        }
        if (oh > 23 || om > 59) return "zone offset out of range";
        out.zone = TimeZoneKind::Offset;
        out.offsetSeconds = sign * (oh * 3600 + om * 60);
    }
    if (!c.end()) return "unexpected text after the time";
    return {};
}

}  // namespace

TimeTextForm classify_time_text(std::string_view text) {
    // This test has to come first, because a duration such as "PT5M" also contains a "T".
    if (!text.empty() && text[0] == 'P') return TimeTextForm::Duration;
    if (text.find('T') != std::string_view::npos) return TimeTextForm::DateTime;
    auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 2) return TimeTextForm::TimeOfDay;
    if (colons == 3) return TimeTextForm::DayCount;
    return TimeTextForm::Text;
}

std::string parse_iso_duration(std::string_view text, IsoDuration &out) {
    Cursor c{text};
    if (!c.take('P')) return "duration must start with P";
    IsoDuration d;
    bool any = false, fractional = false, timePart = false;
    const char *dateUnits = "YMWD", *timeUnits = "HMS";
    int lastDate = -1, lastTime = -1;
    // Indexed by a unit's position in "YMWD". The zeros for years and months are never used, as
    // those two are added to their own fields.
    static const int64_t dateMicros[] = {0, 0, 7 * 86400000000LL, 86400000000LL};
    static const int64_t timeMicros[] = {3600000000LL, 60000000LL, 1000000LL};
    i128 micros = 0;
    while (!c.end()) {
        // "T" switches the unit table, which is what makes "M" mean months before it and minutes
        // after it. It may occur once and must be followed by something.
        if (c.peek() == 'T') {
            if (timePart) return "invalid duration";
            timePart = true;
            ++c.i;
            if (c.end()) return "duration time part without a value";
            continue;
        }
        // Reached only when another value follows, so a fraction is accepted on the last value
        // alone: "PT1.5H" passes, "PT1.5H3M" does not.
        if (fractional) return "only the last value of a duration may have a fraction";
        std::string_view whole = c.run();
        if (whole.empty()) return "invalid duration";
        std::string_view frac;
        if (!c.fraction(frac)) return "invalid duration fraction";
        fractional = !frac.empty();
        char unit = c.peek();
        ++c.i;
        const char *units = timePart ? timeUnits : dateUnits;
        // strchr would also find the terminating NUL of the unit list, so a missing unit, which
        // peek reports as NUL, must not reach it.
        const char *at = unit ? std::strchr(units, unit) : nullptr;
        if (!at) return "invalid duration unit";
        int idx = static_cast<int>(at - units);
        int &last = timePart ? lastTime : lastDate;
        // Units must move strictly forward within their part, which rejects repeats as well as
        // wrong order. Each part has its own last position, so hours may follow days.
        if (idx <= last) return "duration values out of order";
        last = idx;
        // Fifteen digits, leading zeros included, keep n below 10^15, so the loop below cannot
        // overflow 64 bits.
        if (whole.size() > 15) return "duration value too large";
        int64_t n = 0;
        for (char ch : whole) n = n * 10 + (ch - '0');
        if (!timePart && idx < 2) {
            if (fractional) return "years and months of a duration must be whole";
            (idx == 0 ? d.years : d.months) = n;
        } else {
            int64_t unitMicros = timePart ? timeMicros[idx] : dateMicros[idx];
            // The product is formed in 128 bits because a large count of weeks exceeds 64 bits;
            // the sum is checked against the 64-bit range after the loop.
            micros += (i128) n * unitMicros + fraction_of(frac, unitMicros);
        }
        any = true;
    }
    if (!any) return "duration without a value";
    if (micros > (i128) std::numeric_limits<int64_t>::max()) return "duration too large";
    d.micros = static_cast<int64_t>(micros);
    out = d;
    return {};
}

std::string parse_iso_datetime(std::string_view text, IsoDateTime &out) {
    Cursor c{text};
    IsoDateTime r;
    if (!c.digits(4, r.year)) return "invalid date";
    // A dash after the year makes the second dash compulsory; without it the date is read as
    // yyyymmdd. The time part picks its own style independently.
    bool extended = c.take('-');
    if (!c.digits(2, r.month)) return "invalid month";
    if (extended && !c.take('-')) return "invalid date";
    if (!c.digits(2, r.day)) return "invalid day";
    if (!c.take('T')) return "invalid date-time separator";
    if (r.year < 1) return "year must be in 1..9999";
    if (r.month < 1 || r.month > 12) return "month must be in 1..12";
    if (r.day < 1 || r.day > days_in_month(r.year, r.month)) return "day is out of range for month";
    std::string err = parse_time_at(c, r);
    if (!err.empty()) return err;
    out = r;
    return {};
}

std::string parse_iso_time(std::string_view text, IsoDateTime &out) {
    Cursor c{text};
    IsoDateTime r;
    // parse_time_at leaves the date fields alone, so they keep their defaults.
    std::string err = parse_time_at(c, r);
    if (!err.empty()) return err;
    out = r;
    return {};
}

std::string parse_day_count_time(std::string_view text, int64_t &days, IsoDateTime &out) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return "missing day count";
    // The day count as the host reads a decimal integer: blanks around it, a
    // sign, digits with single underscores between them.
    std::string_view head = text.substr(0, colon);
    auto blank = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    while (!head.empty() && blank(head.front())) head.remove_prefix(1);
    while (!head.empty() && blank(head.back())) head.remove_suffix(1);
    bool negative = false;
    if (!head.empty() && (head[0] == '+' || head[0] == '-')) {
        negative = head[0] == '-';
        head.remove_prefix(1);
    }
    // Requiring a digit at both ends rules out leading and trailing underscores and makes the
    // look-ahead at head[k + 1] below stay inside the text.
    if (head.empty() || !is_digit(head.front()) || !is_digit(head.back()))
        return "invalid day count";
    i128 n = 0;
    for (size_t k = 0; k < head.size(); ++k) {
        char ch = head[k];
        if (ch == '_') {
            // "1_000" reads as 1000, while "1__000" is rejected at its first underscore.
            if (!is_digit(head[k + 1])) return "invalid day count";
            continue;
        }
        if (!is_digit(ch)) return "invalid day count";
        n = n * 10 + (ch - '0');
        // Checked after every digit, so n stays small enough for 128 bits however long the text
        // is.
        if (n > (i128) std::numeric_limits<int64_t>::max()) return "day count too large";
    }
    // "%H:%M:%S.%f": one or two digits each, a fraction of one to six digits.
    Cursor c{text.substr(colon + 1)};
    auto field = [&c](int &value) {
        std::string_view d = c.run();
        if (d.empty() || d.size() > 2) return false;
        value = d.size() == 1 ? d[0] - '0' : (d[0] - '0') * 10 + (d[1] - '0');
        return true;
    };
    IsoDateTime r;
    if (!field(r.hour) || !c.take(':') || !field(r.minute) || !c.take(':') || !field(r.second) ||
        !c.take('.'))
        return "time data does not match format '%H:%M:%S.%f'";
    std::string_view frac = c.run();
    if (frac.empty() || frac.size() > 6 || !c.end())
        return "time data does not match format '%H:%M:%S.%f'";
    if (r.hour > 23 || r.minute > 59) return "time data does not match format '%H:%M:%S.%f'";
    if (r.second > 59) return "second must be in 0..59";
    int micro = 0;
    // Pads with zeros on the right to six digits: ".5" becomes 500000 and ".000005" becomes 5.
    for (size_t k = 0; k < 6; ++k) micro = micro * 10 + (k < frac.size() ? frac[k] - '0' : 0);
    r.micro = micro;
    days = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    out = r;
    return {};
}

std::string parse_time_text(std::string_view text, TimeText &out) {
    TimeText r;
    r.form = classify_time_text(text);
    std::string err;
    switch (r.form) {
        case TimeTextForm::Duration: err = parse_iso_duration(text, r.duration); break;
        case TimeTextForm::DateTime: err = parse_iso_datetime(text, r.dateTime); break;
        case TimeTextForm::TimeOfDay: err = parse_iso_time(text, r.dateTime); break;
        case TimeTextForm::DayCount: err = parse_day_count_time(text, r.days, r.dateTime); break;
        // Plain text needs no parsing and cannot fail; only the form is reported, and the caller
        // keeps the text itself.
        case TimeTextForm::Text: break;
    }
    if (!err.empty()) return err;
    out = r;
    return {};
}

bool add_calendar_months(int &year, int &month, int &day, int64_t months) {
    // Counts months from year 0 with January as 0. For 2024-01-31 plus one month, total is 24289,
    // which gives year 2024 and month 2, and the day drops from 31 to 29.
    i128 total = (i128) year * 12 + (month - 1) + months;
    // Rounds down for negative totals too, so the remainder stays 0 to 11 and the month 1 to 12.
    i128 y = total >= 0 ? total / 12 : -((-total + 11) / 12);
    int m = static_cast<int>(total - y * 12) + 1;
    // Leaves before any of the three references is written, so a failed call keeps the date.
    if (y < 1 || y > 9999) return false;
    year = static_cast<int>(y);
    month = m;
    day = std::min(day, days_in_month(year, month));
    return true;
}

}  // namespace velkor::proto
