/*
 * Checks percent encoding against three sets of bytes that may stay as they are, and decoding as
 * its exact inverse. Tables give the expected text in both directions, and a run over every byte
 * value proves that nothing is lost. Malformed escapes must give no value instead of a partial
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "Foundation/PercentEncoding.h"

namespace {

// Encoding works on UTF-8 bytes, so "é" becomes %C3%A9 under urlUnreserved. The visible set leaves
// those bytes and '/' alone but escapes spaces, control bytes and '%'.
TEST(PercentEncoding, EachSetLeavesItsOwnBytes) {
    using namespace zk::PercentEncoding;
    struct Case {
        std::string text;
        const zk::PercentEncodingSet* set;
        std::string encoded;
    } cases[] = {
        {"a b/é", &urlUnreserved, "a%20b%2F%C3%A9"},
        {"AZaz09-._~", &urlUnreserved, "AZaz09-._~"},
        {"k=v&x+y?#", &urlUnreserved, "k%3Dv%26x%2By%3F%23"},
        {"org.example~1", &fileName, "org.example%7E1"},
        {"..", &fileName, ".."},
        {"a/b", &fileName, "a%2Fb"},
        {"tab\there 100%", &visible, "tab%09here%20100%25"},
        {"né\n\x7f/x", &visible, "né%0A%7F/x"},
        {std::string("\0", 1), &visible, "%00"},
        {"", &urlUnreserved, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zk::percentEncode(c.text, *c.set), c.encoded);
        EXPECT_EQ(zk::percentDecode(c.encoded), c.text);
    }
}

TEST(PercentEncoding, PercentIsAlwaysEncoded) {
    // Even a set that names '%' leaves it out: the result must decode back.
    constexpr auto set = zk::PercentEncodingSet::alphanumericsAnd("%");
    EXPECT_EQ(zk::percentEncode("5%", set), "5%25");
    // Holds each byte from 0 to 255 once, including NUL and bytes that are not valid UTF-8.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    for (const auto* s : {&zk::PercentEncoding::urlUnreserved, &zk::PercentEncoding::fileName,
                          &zk::PercentEncoding::visible})
        EXPECT_EQ(zk::percentDecode(zk::percentEncode(all, *s)), all);
}

// Hex digits are accepted in either case and '+' is not turned into a space. "%%41" fails because
// the first '%' must itself be followed by two hex digits.
TEST(PercentEncoding, DecodeRefusesMalformedEscapes) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"%41%62", "Ab"},     {"%4a%4A", "JJ"},       {"a+b", "a+b"},         {"%", std::nullopt},
        {"%4", std::nullopt}, {"x%G1", std::nullopt}, {"%%41", std::nullopt}, {"ab%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zk::percentDecode(c.text), c.decoded);
    }
}

}  // namespace
