/*
 * Feeds small Markdown texts to the error list scanner and checks the codes, messages and remarks
 * it returns. Entries count only after the error messages heading. An entry line opens an entry,
 * the lines below it gather into its remark, and an empty line, another entry line or a heading
 * closes it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "families/rest/rest_error_list.hpp"

namespace el = velkor::families::rest::error_list;

namespace {

// Puts the body under the heading the scanner looks for; tests of the section's own limits call
// el::scan with a whole text instead.
std::vector<el::Entry> scan(const std::string &body) { return el::scan("intro\n## Error messages\n" + body); }

}  // namespace

TEST(RestErrorList, EntryLines) {
    struct Case {
        const char *line, *code, *message;
    } cases[] = {
        {"* [101] Port: Device not found", "101", "Device not found"},
        {"* [7]: Timeout", "7", "Timeout"},
        {"* [5] A: B: C", "5", "B: C"},
        {"   * [42] HTTP Status 500: Internal   ", "42", "Internal"},
    };
    for (const Case &c : cases) {
        // The first newline ends the entry line, the second makes the empty line that closes the
        // entry.
        auto got = scan(std::string(c.line) + "\n\n");
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0].code, c.code);
        EXPECT_EQ(got[0].message, c.message);
        EXPECT_EQ(got[0].remark, "");
    }
}

// The remark and the empty line after each candidate would complete an entry opened by mistake, so
// it would show up in the result.
TEST(RestErrorList, LinesThatOpenNothing) {
    // No bracket digits, no ": " after the bracket, a colon without a blank.
    for (const char *line : {"* [] x: y", "* [1x] a: b", "* [9] no colon", "* [9] a:b", "* [9] a:"})
        EXPECT_TRUE(scan(std::string(line) + "\nremark\n\n").empty()) << line;
}

TEST(RestErrorList, Remarks) {
    auto got = scan("* [1] a: m\n- Remark: Check cable\nand power\n\n* [2] a: n\ncontinued\n\n");
    ASSERT_EQ(got.size(), 2u);
    // The remark label is dropped and the next line joined with a blank. Without a label, as in
    // the second entry, the line is still joined to the empty remark, which leaves a leading
    // blank.
    EXPECT_EQ(got[0].remark, "Check cable and power");
    EXPECT_EQ(got[1].remark, " continued");
}

TEST(RestErrorList, SectionBoundaries) {
    EXPECT_TRUE(el::scan("* [1] a: before\n\nno section\n").empty());
    auto got = el::scan("* [1] a: before\n\n## Error messages\n* [2] a: in\n\nversion: 1\n* [3] a: after\n\n");
    // Entry 1 stands before the heading, and entry 3 after a version line that no open entry could
    // absorb, so only entry 2 remains.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, "2");
    // "version:" inside an open entry is remark text and does not end the scan.
    got = scan("* [4] a: m\nversion: 2\n\n* [5] a: n\n\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].remark, " version: 2");
}

TEST(RestErrorList, FoldedEntriesWithoutEmptyLines) {
    // The next entry line or a heading closes the open entry.
    auto got = scan("### General\n* [101] S: one\n* [104] S: two\n  - Remark: r\n\n* [105] S: three\n### Next\n"
                    "* [201] S: four\n- Remark: x\n");
    ASSERT_EQ(got.size(), 4u);  // the last one is still open at the end
    EXPECT_EQ(got[0].code, "101");
    EXPECT_EQ(got[0].remark, "");
    EXPECT_EQ(got[1].code, "104");
    EXPECT_EQ(got[1].remark, "r");
    EXPECT_EQ(got[2].code, "105");
    EXPECT_EQ(got[3].code, "201");
    EXPECT_EQ(got[3].remark, "x");
}

// Neither text ends with a newline. The entry 201 above is also open at the end, but its text does
// end with one, and it is kept.
TEST(RestErrorList, UnterminatedEntryIsDropped) {
    EXPECT_TRUE(scan("* [1] a: m").empty());
    EXPECT_TRUE(scan("* [1] a: m\n- Remark: r").empty());
}
