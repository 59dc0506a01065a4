/*
 * Checks the text functions and the JSON writer that must cope with bad UTF-8. Lossy decoding
 * turns ill-formed bytes into U+FFFD and leaves valid text as it is. Canonical comparison treats
 * composed and decomposed letters as equal, and the hash must follow it.
 */
#include <gtest/gtest.h>

#include "Foundation/Text.h"
#include "JSON/JSONWriter.h"

// A cut-off but so far valid prefix such as E2 82 becomes one replacement. Bytes that cannot form
// a prefix are replaced singly, so the overlong C0 AF gives two and the surrogate ED A0 80 gives
// three.
TEST(Text, LossyUTF8ReplacesEachBadSequence) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "abc", "abc"},
        {"valid multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"lone continuation",
         "a\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"invalid lead", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
        {"truncated before ascii", "\xE2\x82z", "\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zk::decodeUTF8Lossy(c.in), c.out);
        EXPECT_TRUE(zk::isValidUTF8(zk::decodeUTF8Lossy(c.in)));
    }
}

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(zk::canonicallyEqual("\xC3\x85ngstr\xC3\xB6m", "A\xCC\x8Angstro\xCC\x88m"));
    // Equal texts need equal hashes, or a hashed container would miss one spelling of the same
    // name.
    EXPECT_EQ(zk::canonicalHash("\xC3\x85"), zk::canonicalHash("A\xCC\x8A"));
    EXPECT_FALSE(zk::canonicallyEqual("a", "A"));
    EXPECT_FALSE(zk::canonicallyEqual("\xC3\xA9", "e"));
    // Compatibility equivalents are not canonical ones: the "fi" ligature stays.
    EXPECT_FALSE(zk::canonicallyEqual("\xEF\xAC\x81", "fi"));
}

TEST(JSONWriter, EscapesAndNumbers) {
    zk::JSONWriter w;
    w.beginObject()
        .key("s")
        .value("q\"\\\n\t\x01 \xC3\xA9 \xFF")
        .key("a")
        .beginArray()
        .value(true)
        .null()
        .value(std::int64_t{-5})
        .value(std::uint64_t{18446744073709551615ull})
        .endArray()
        .key("d")
        .value(0.1)
        .key("inf")
        .value(1.0 / 0.0)
        .endObject();
    // The stray FF byte comes out as U+FFFD, and infinity becomes null because JSON has no such
    // number. The largest unsigned 64-bit value keeps all its digits, which a detour through
    // double would lose.
    EXPECT_EQ(w.str(),
              "{\"s\":\"q\\\"\\\\\\n\\t\\u0001 \xC3\xA9 "
              "\xEF\xBF\xBD\",\"a\":[true,null,-5,18446744073709551615],"
              "\"d\":0.1,\"inf\":null}");
}
