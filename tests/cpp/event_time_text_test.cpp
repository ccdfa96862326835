/*
 * Checks the parsing of event time texts. classify_time_text picks a form from the shape of the
 * text, each form has its own parser, and parse_time_text joins the two steps. The parsers return
 * an error text, empty on success, and write their result through a reference. Durations keep
 * years and months apart from the microseconds, because their length depends on the calendar.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/event_time_text.hpp"
#include "case_names.hpp"

using namespace velkor::proto;

TEST(EventTimeText, FormsAreTestedInOrder) {
    EXPECT_EQ(classify_time_text("PT5M"), TimeTextForm::Duration);
    EXPECT_EQ(classify_time_text("P1:2:3"), TimeTextForm::Duration);  // "P" decides before the colons
    EXPECT_EQ(classify_time_text("2024-03-01T08:15:00Z"), TimeTextForm::DateTime);
    EXPECT_EQ(classify_time_text("08:15:00"), TimeTextForm::TimeOfDay);
    // The colons are counted over the whole text, offset included: this one has three, like the
    // day-count text below.
    EXPECT_EQ(classify_time_text("08:15:00+01:00"), TimeTextForm::DayCount);
    EXPECT_EQ(classify_time_text("3:08:15:00.250"), TimeTextForm::DayCount);
    EXPECT_EQ(classify_time_text("uptime 42"), TimeTextForm::Text);
    EXPECT_EQ(classify_time_text(""), TimeTextForm::Text);
    EXPECT_EQ(classify_time_text("1:2:3:4:5"), TimeTextForm::Text);
}

struct DurationRow {
    const char *text;
    int64_t years, months, micros;
};

class Durations : public testing::TestWithParam<DurationRow> {};

TEST_P(Durations, Parse) {
    const DurationRow &row = GetParam();
    IsoDuration d;
    ASSERT_EQ(parse_iso_duration(row.text, d), "") << row.text;
    EXPECT_EQ(d.years, row.years);
    EXPECT_EQ(d.months, row.months);
    EXPECT_EQ(d.micros, row.micros) << row.text;
}

// Weeks, days and times add up in microseconds: P1DT2H3M4S is 86400 + 7200 + 180 + 4 = 93784
// seconds. A comma works as the decimal sign, and half a microsecond is rounded up to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    testing::Values(DurationRow{"PT5M", 0, 0, 300000000LL}, DurationRow{"P2W", 0, 0, 14 * 86400000000LL},
                    DurationRow{"P1Y2M", 1, 2, 0}, DurationRow{"P1DT2H3M4S", 0, 0, 93784000000LL},
                    DurationRow{"PT1.5S", 0, 0, 1500000LL}, DurationRow{"PT0,25H", 0, 0, 900000000LL},
                    DurationRow{"P0.5D", 0, 0, 43200000000LL}, DurationRow{"PT0.0000005S", 0, 0, 1LL},
                    DurationRow{"P1Y1M1W1DT1H1M1S", 1, 1, 8 * 86400000000LL + 3661000000LL}),
    named_by([](const DurationRow &r) { return r.text; }));

TEST(EventTimeText, DurationRejects) {
    // Units must come in order, without repeats and on their own side of the T. A fraction is
    // refused on years and on a part that is not the last. The long day count would exceed 64 bits
    // in microseconds.
    for (const char *text : {"P", "PT", "P1", "P5S", "PT5D", "P1DT", "P1M1Y", "PT1.5M2S", "P1.5Y", "P1.M",
                             "P-1D", "PXT5M", "P1DT2HX", "P1D2D", "PT1H T2M", "P9999999999999999D"}) {
        IsoDuration d;
        EXPECT_NE(parse_iso_duration(text, d), "") << text;
    }
}

TEST(EventTimeText, DateTimes) {
    IsoDateTime t;
    ASSERT_EQ(parse_iso_datetime("2024-03-01T08:15:00Z", t), "");
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 15);
    EXPECT_EQ(t.zone, TimeZoneKind::Utc);

    ASSERT_EQ(parse_iso_datetime("2024-02-29T23:59:59.1234567-05:30", t), "");
    // Digits after the sixth are cut off here, not rounded as in a duration.
    EXPECT_EQ(t.micro, 123456);
    EXPECT_EQ(t.zone, TimeZoneKind::Offset);
    // The sign covers the minutes as well: -05:30 is -(18000 + 1800) = -19800 seconds.
    EXPECT_EQ(t.offsetSeconds, -(5 * 3600 + 30 * 60));

    ASSERT_EQ(parse_iso_datetime("20240301T081500+0100", t), "");
    EXPECT_EQ(t.offsetSeconds, 3600);
    ASSERT_EQ(parse_iso_datetime("2024-03-01T08:15", t), "");
    // The same object held an offset from the parse before, so this also shows that the zone is
    // set anew.
    EXPECT_EQ(t.zone, TimeZoneKind::None);
    EXPECT_EQ(t.second, 0);

    for (const char *text : {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-03-01T24:00:00",
                             "2024-03-01T08:60:00", "2024-03-01T08:15:00+24:00", "2024-03-01T08:15:00Zx",
                             "2024-03-01 08:15:00", "0000-01-01T00:00:00", "2024-3-1T08:15:00", "T08:15"}) {
        EXPECT_NE(parse_iso_datetime(text, t), "") << text;
    }
}

TEST(EventTimeText, TimesOfDay) {
    IsoDateTime t;
    ASSERT_EQ(parse_iso_time("08:15:00", t), "");
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.zone, TimeZoneKind::None);
    ASSERT_EQ(parse_iso_time("08:15:00.5Z", t), "");
    EXPECT_EQ(t.micro, 500000);
    EXPECT_EQ(t.zone, TimeZoneKind::Utc);
    for (const char *text : {"8:15:00", "08:15:0", "08:15:00 ", "25:00:00", "08:15:61"}) {
        EXPECT_NE(parse_iso_time(text, t), "") << text;
    }
}

TEST(EventTimeText, DayCountForm) {
    int64_t days = 0;
    IsoDateTime t;
    ASSERT_EQ(parse_day_count_time("3:08:15:00.250", days, t), "");
    EXPECT_EQ(days, 3);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 15);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.micro, 250000);
    // The day count may have spaces around it, a sign and single underscores between digits, and
    // hours, minutes and seconds may have one digit.
    ASSERT_EQ(parse_day_count_time(" -1_0 :8:5:9.000001", days, t), "");
    EXPECT_EQ(days, -10);
    EXPECT_EQ(t.micro, 1);
    // This form requires a fraction of one to six digits. Out of range parts, a doubled underscore
    // and a day count beyond 64 bits are errors too.
    for (const char *text : {"3:08:15:00", "x:08:15:00.1", "3:24:00:00.1", "3:08:60:00.1", "3:08:15:00.1234567",
                             "3:08:15:00.", "3:008:15:00.1", ":08:15:00.1", "1__0:08:15:00.1",
                             "3:08:15:60.0", "99999999999999999999:00:00:00.1"}) {
        EXPECT_NE(parse_day_count_time(text, days, t), "") << text;
    }
}

TEST(EventTimeText, CalendarMonthsKeepOrLowerTheDay) {
    int y = 2024, m = 1, d = 31;
    ASSERT_TRUE(add_calendar_months(y, m, d, 1));
    // Packs the date into one number, so a single check covers year, month and day. January 31
    // plus one month is lowered to February 29, as 2024 is a leap year.
    EXPECT_EQ((y * 10000 + m * 100 + d), 20240229);
    y = 2024, m = 12, d = 15;
    ASSERT_TRUE(add_calendar_months(y, m, d, 14));
    // 14 months from December 2024 cross two year ends and arrive in February 2026.
    EXPECT_EQ((y * 10000 + m * 100 + d), 20260215);
    y = 9999, m = 12, d = 1;
    // The result would be in year 10000, past the last accepted year.
    EXPECT_FALSE(add_calendar_months(y, m, d, 1));
}

TEST(EventTimeText, WholeTextByForm) {
    TimeText t;
    ASSERT_EQ(parse_time_text("uptime 42", t), "");
    EXPECT_EQ(t.form, TimeTextForm::Text);
    // The leading P settles the form, so a bad duration is an error and does not fall back to
    // plain text.
    EXPECT_NE(parse_time_text("PT5MT", t), "");
    // A time of day with an offset has three colons and takes the day-count form.
    EXPECT_NE(parse_time_text("08:15:00+01:00", t), "");
}
