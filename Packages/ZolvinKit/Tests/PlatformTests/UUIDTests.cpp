/*
 * Checks that random UUID strings have the right form and do not repeat within a thousand draws.
 */
#include <gtest/gtest.h>

#include <set>

#include "Foundation/UUID.h"

namespace {

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool hasUUIDForm(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both for a hyphen in a wrong place and for another character where a hyphen
        // belongs.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    // Index 14 is the version digit. The variant fixes the top two bits of the digit at index 19
    // to 10, which leaves 8, 9, A and B.
    return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

TEST(UUID, RandomTextIsUpperCaseVersion4InGroupsOf8_4_4_4_12) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto text = zk::randomUUIDString();
        ASSERT_TRUE(hasUUIDForm(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
