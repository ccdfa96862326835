// Readable names of parameterised cases in test listings and in ctest:
// the case's index and a text of the case, in letters, digits and
// underscores ("3_P1DT2H3M4S", "0_udp_receive_no_timeout").
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

inline std::string case_name(size_t index, std::string_view text) {
    std::string out = std::to_string(index);
    bool gap = true;
    for (char c : text) {
        if (out.size() >= 40) break;
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            gap = true;
            continue;
        }
        if (gap) out += '_';
        out += c;
        gap = false;
    }
    return out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P from a function giving a
// case's text.
template <typename F>
auto named_by(F text) {
    return [text](const auto &info) { return case_name(info.index, text(info.param)); };
}
