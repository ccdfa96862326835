/*
 * Renders the fields of a recording as one line, separated by TABs and ended by CR LF, and
 * compares it with the expected text. A field holding a TAB, a quote or a line break is put in
 * quotes, with inner quotes doubled; others pass unchanged. No fields at all still give a line
 * end.
 */
#include "proto/recording_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "case_names.hpp"

using velkor::proto::recording_line;

// The fields are views that own no text, so what they point to must outlive the case; string
// literals do.
struct LineCase {
    std::vector<std::string_view> fields;
    std::string line;
};

class RecordingLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RecordingLine, Renders) { EXPECT_EQ(recording_line(GetParam().fields), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingLine,
    ::testing::Values(
        LineCase{{"time", "PD (bytes)"}, "time\tPD (bytes)\r\n"},
        LineCase{{"12:00:00.000001", "01 A0 FF"}, "12:00:00.000001\t01 A0 FF\r\n"},
        LineCase{{"", "1e-05", "True", ""}, "\t1e-05\tTrue\t\r\n"},            // empty time, None
        LineCase{{"a\tb"}, "\"a\tb\"\r\n"},                                     // TAB inside
        LineCase{{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},                     // quotes doubled
        LineCase{{"x\ry", "x\ny"}, "\"x\ry\"\t\"x\ny\"\r\n"},                  // line breaks
        LineCase{{"a,b;c 'd'"}, "a,b;c 'd'\r\n"},                              // no quoting needed
        LineCase{{"\xc3\xa4\xc3\xb6"}, "\xc3\xa4\xc3\xb6\r\n"},                // UTF-8 passes
        LineCase{{}, "\r\n"}),
    named_by([](const LineCase &c) {
        std::string text;
        for (std::string_view f : c.fields) (text += ' ') += f;
        return text;
    }));
