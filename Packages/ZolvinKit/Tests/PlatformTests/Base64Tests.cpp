/*
 * Checks zk::base64Encode and zk::base64Decode against known pairs, against each other over all
 * byte values, and with malformed text. Decoding yields an optional, so bad input is told apart
 * from an empty result: "" decodes to empty data, while a malformed text gives nullopt.
 */
#include <gtest/gtest.h>

#include "Foundation/Base64.h"

namespace {

TEST(Base64, EncodesAndDecodesTheRFC4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(zk::base64Encode(c.plain), c.encoded);
        EXPECT_EQ(zk::base64Decode(c.encoded), std::optional<zk::Data>(c.plain));
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The three lengths leave different remainders modulo 3, so each padding form occurs: 256
    // bytes leave 1 and end in "==", 255 leave 0 and need none, 254 leave 2 and end in "=".
    for (std::size_t cut : {all.size(), all.size() - 1, all.size() - 2}) {
        SCOPED_TRACE(cut);
        auto bytes = all.substr(0, cut);
        auto encoded = zk::base64Encode(bytes);
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(zk::base64Decode(encoded), std::optional<zk::Data>(bytes));
    }
    // Worked by hand: "+" is 62 and "/" is 63, so the bits 111110 111111 111110 111111 regroup
    // into the bytes fb ff bf.
    EXPECT_EQ(zk::base64Decode("+/+/"), std::optional<zk::Data>("\xfb\xff\xbf"));
}

TEST(Base64, StrictDecodingRejectsAnythingElse) {
    const char* cases[] = {
        "Zm9vYg",        // padding left out
        "Zm9vYg=",       // padding cut short
        "Zm9v\nYmFy",    // line break
        "Zm9v YmFy",     // blank
        " Zm9vYmFy",     // leading blank
        "Zm9vYmFy\r\n",  // trailing line break
        "Zm9v\tYmFy",    // tab
        "Zm=vYmFy",      // padding inside
        "Zg==Zg==",      // padding before the end
        "Zm9vYmF-",      // URL-safe alphabet
        "Zm9vYmF_",      // URL-safe alphabet
        "Z===",          // three padding characters
        "====",          // only padding
        "Zm9vYmFy=",     // length not a multiple of four
        "not base64!",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zk::base64Decode(text), std::nullopt);
    }
    // The explicit length carries the NUL into the decoder. With 8 characters the length is a
    // multiple of four, so only the NUL itself can cause the refusal.
    EXPECT_EQ(zk::base64Decode(std::string_view("Zm9v\0YmF", 8)), std::nullopt);
}

}  // namespace
