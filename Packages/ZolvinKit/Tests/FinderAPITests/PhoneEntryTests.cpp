/*
 * Pins the value side of PhoneEntry (version strings, equality, hashing) and its JSON form in both
 * directions. file() builds entries for the value tests, and decodeEntry() sends text through the
 * shared decoder for the rest. Rejected input must surface as a DecodingError; where the tests
 * check its coding path, that names the key at fault, or is empty when the root or the whole
 * document is wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "RecordCoding.h"

using zolvin::JSONDecoder;
using zolvin::PhoneEntry;
using Kind = zk::DecodingError::Kind;

namespace {

// The id and both flags are fixed, so entries built here differ only in the arguments.
PhoneEntry file(std::uint64_t size, std::optional<double> modified, std::string parent = "root",
                std::string name = "a.txt") {
    return PhoneEntry{"f1", std::move(parent), std::move(name), false, false, size, modified};
}

PhoneEntry decodeEntry(std::string_view json) {
    return JSONDecoder::shared().decode<PhoneEntry>(json);
}

}  // namespace

TEST(PhoneEntry, Versions) {
    // The content version is the size, a dash and the date cut toward zero: 300.9 gives 300, -0.5
    // gives 0, and -90.7 gives -90, hence the double dash in "512--90". No date counts as 0.
    // Folders give "folder" whatever their size or date. The metadata version appends the parent
    // and the name as they are, with slashes unescaped.
    struct Case {
        PhoneEntry entry;
        const char* content;
        const char* metadata;
    } cases[] = {
        {file(512, 300.9), "512-300", "512-300/root/a.txt"},
        {file(0, std::nullopt), "0-0", "0-0/root/a.txt"},
        {file(512, -0.5), "512-0", "512-0/root/a.txt"},
        {file(512, -90.7), "512--90", "512--90/root/a.txt"},
        {file(18446744073709551615ull, 1.7e9, "p/q", "a/b é"), "18446744073709551615-1700000000",
         "18446744073709551615-1700000000/p/q/a/b é"},
        {PhoneEntry{"d", "root", "Photos", true, false, 4096, 77.0}, "folder",
         "folder/root/Photos"},
        {PhoneEntry{"d", "root", "Photos", true, true, 0, std::nullopt}, "folder",
         "folder/root/Photos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(c.entry.contentVersion(), c.content);
        EXPECT_EQ(c.entry.metadataVersion(), c.metadata);
    }
}

TEST(PhoneEntry, ContentVersionSurvivesDatesOutsideTheIntegerRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // Casting a double outside the integer's range is undefined in C++, so such dates must be
    // clamped first and NaN mapped to 0. 9223372036854775808.0 is 2^63, one above the largest
    // signed value, and comes out one lower; -2^63 fits exactly.
    struct Case {
        double modified;
        const char* content;
    } cases[] = {
        {inf, "1-9223372036854775807"},
        {-inf, "1--9223372036854775808"},
        {1e300, "1-9223372036854775807"},
        {-1e300, "1--9223372036854775808"},
        {std::nan(""), "1-0"},
        {9223372036854775808.0, "1-9223372036854775807"},
        {-9223372036854775808.0, "1--9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modified);
        EXPECT_EQ(file(1, c.modified).contentVersion(), c.content);
    }
}

TEST(PhoneEntry, VersionChangesFollowWhatChanged) {
    PhoneEntry base = file(10, 100.2);
    // The name is only in the metadata version, so a rename leaves the content version alone.
    PhoneEntry renamed = base;
    renamed.name = "b.txt";
    EXPECT_EQ(renamed.contentVersion(), base.contentVersion());
    EXPECT_NE(renamed.metadataVersion(), base.metadataVersion());

    // The metadata version begins with the content version, so a new size changes both.
    PhoneEntry resized = base;
    resized.size = 11;
    EXPECT_NE(resized.contentVersion(), base.contentVersion());
    EXPECT_NE(resized.metadataVersion(), base.metadataVersion());

    // 100.2 and 100.9 are both cut to 100, so a change within one second shows in neither version.
    PhoneEntry sameSecond = base;
    sameSecond.modified = 100.9;
    EXPECT_EQ(sameSecond.contentVersion(), base.contentVersion());
    EXPECT_EQ(sameSecond.metadataVersion(), base.metadataVersion());
}

TEST(PhoneEntry, EqualityUsesCanonicalEquivalence) {
    PhoneEntry composed = file(1, 2.0, "root", "caf\xC3\xA9");     // é as one code point
    PhoneEntry decomposed = file(1, 2.0, "root", "cafe\xCC\x81");  // e + combining acute
    EXPECT_EQ(composed, decomposed);
    // Equal entries must hash alike, or the unordered_set below could keep both spellings.
    EXPECT_EQ(composed.hash(), decomposed.hash());

    // Canonical equivalence joins different encodings of one character but doesn't fold letter
    // case.
    PhoneEntry upper = file(1, 2.0, "root", "A.TXT");
    EXPECT_NE(file(1, 2.0, "root", "a.txt"), upper);

    // The dates 2.0 and 2.5 give the same content version, yet equality compares them in full.
    struct Case {
        const char* what;
        PhoneEntry other;
    } unequal[] = {
        {"absent date", file(1, std::nullopt, "root", "caf\xC3\xA9")},
        {"other date", file(1, 2.5, "root", "caf\xC3\xA9")},
        {"other size", file(2, 2.0, "root", "caf\xC3\xA9")},
        {"other parent", file(1, 2.0, "p", "caf\xC3\xA9")},
    };
    for (const auto& c : unequal) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(composed, c.other);
    }
    PhoneEntry folder = composed;
    folder.isFolder = true;
    EXPECT_NE(composed, folder);
    PhoneEntry storage = composed;
    storage.isStorage = true;
    EXPECT_NE(composed, storage);

    // Three entries go in and two stay, since the composed and decomposed names count as one.
    std::unordered_set<PhoneEntry> set{composed, decomposed, upper};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PhoneEntry, ReadsTheJSONForm) {
    // The unknown key "extra" must be skipped along with its nested value.
    auto e = decodeEntry(
        R"({"id":"42","parentID":"root","name":"a b.txt","isFolder":false,"isStorage":false,)"
        R"("size":512,"modified":300.9,"extra":{"nested":[1,2]}})");
    EXPECT_EQ(e, (PhoneEntry{"42", "root", "a b.txt", false, false, 512, 300.9}));

    // A missing date and a null one both read as absent. The required keys get no such leniency:
    // null there is an error.
    const char* absent[] = {
        R"({"id":"1","parentID":"r","name":"n","isFolder":true,"isStorage":true,"size":0})",
        R"({"id":"1","parentID":"r","name":"n","isFolder":true,"isStorage":true,"size":0,"modified":null})",
    };
    for (auto json : absent) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(decodeEntry(json).modified.has_value());
    }

    // Key order doesn't matter, and 300 and 300.0 are the same date.
    EXPECT_EQ(
        decodeEntry(
            R"({"id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1,"modified":300})"),
        decodeEntry(
            R"({"isStorage":false,"modified":300.0,"size":1,"isFolder":false,"name":"n","parentID":"r","id":"1"})"));
}

TEST(PhoneEntry, SizeRange) {
    // What counts is the number's value, not its spelling: "1.0" and "1e3" are whole and pass.
    // 9223372036854775808 is too large for a signed 64-bit integer but must still work, while
    // 18446744073709551616 is 2^64, one past the unsigned limit. Strings and booleans are not
    // converted.
    struct Case {
        const char* size;
        std::optional<std::uint64_t> expected;  // none: must fail
    } cases[] = {
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"9223372036854775808", 9223372036854775808ull},
        {"1.0", 1},
        {"1e3", 1000},
        {"18446744073709551616", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"-0.5", std::nullopt},
        {"1e400", std::nullopt},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The size is pasted in as a raw JSON token, so the row with inner quotes becomes a JSON
        // string.
        std::string json =
            std::string(
                R"({"id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":)") +
            c.size + "}";
        if (c.expected) {
            EXPECT_EQ(decodeEntry(json).size, *c.expected);
        } else {
            EXPECT_THROW(decodeEntry(json), zk::DecodingError);
        }
    }
}

TEST(PhoneEntry, FailuresNameTheKey) {
    const std::string good =
        R"("id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1)";
    // A missing key, a null and a wrong type each have their own kind, and a repeated key is
    // dataCorrupted under that key's path. Text that isn't JSON is dataCorrupted with an empty
    // path, whereas "[1]" is valid JSON with the wrong root and so a typeMismatch. In the raw
    // literal, \xFF is a backslash escape that JSON doesn't have, not a single byte.
    struct Case {
        std::string json;
        Kind kind;
        const char* path;
    } cases[] = {
        {R"({"id":"1","parentID":"r","name":"n","isFolder":false,"size":1})", Kind::keyNotFound,
         "isStorage"},
        {R"({"parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1})",
         Kind::keyNotFound, "id"},
        {R"({"id":null,"parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1})",
         Kind::valueNotFound, "id"},
        {R"({"id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":null})",
         Kind::valueNotFound, "size"},
        {R"({"id":"1","parentID":"r","name":"n","isFolder":0,"isStorage":false,"size":1})",
         Kind::typeMismatch, "isFolder"},
        {R"({"id":1,"parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1})",
         Kind::typeMismatch, "id"},
        {"{" + good + R"(,"modified":"300"})", Kind::typeMismatch, "modified"},
        {"{" + good + R"(,"size":2})", Kind::dataCorrupted, "size"},
        {"[" + good + "]", Kind::dataCorrupted, ""},
        {"[1]", Kind::typeMismatch, ""},
        {"{" + good + "}}", Kind::dataCorrupted, ""},
        {"{" + good, Kind::dataCorrupted, ""},
        {"", Kind::dataCorrupted, ""},
        {R"({"id":"\xFF","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1})",
         Kind::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            decodeEntry(c.json);
            // Reached only if decoding succeeded; without it, wrongly accepted input would pass
            // unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const zk::DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.codingPath(), c.path) << e.what();
        }
    }
}

TEST(PhoneEntry, WritesKeysInOrderAndReadsBack) {
    // Each value strains the writer: quotes, a newline and a control byte need escaping, the size
    // is the largest 64-bit value, and 0.1 + 0.2 needs 17 digits to read back as the same double.
    PhoneEntry e{"id \"q\"", "root", "caf\xC3\xA9\n\x01", false, true, 18446744073709551615ull,
                 0.1 + 0.2};
    std::string json = zolvin::toJSON(e);
    // The prefix ends before the value of the name, so its escaped spelling is left open and only
    // the round trip checks it.
    EXPECT_EQ(json.rfind(R"({"id":"id \"q\"","parentID":"root","name":)", 0), 0u) << json;
    EXPECT_NE(
        json.find(R"("isFolder":false,"isStorage":true,"size":18446744073709551615,"modified":)"),
        std::string::npos)
        << json;
    PhoneEntry back = decodeEntry(json);
    EXPECT_EQ(back, e);
    EXPECT_EQ(*back.modified, 0.1 + 0.2);

    // An absent date drops the key altogether instead of writing null.
    e.modified.reset();
    json = zolvin::toJSON(e);
    EXPECT_EQ(json.find("modified"), std::string::npos);
    EXPECT_EQ(decodeEntry(json), e);
}

TEST(PhoneEntry, DeepNestingFailsCleanly) {
    // The brackets balance, so the document is well formed and its depth is what must be refused.
    // The refusal has to be an ordinary DecodingError even though the value sits under a key the
    // record skips.
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    std::string json =
        std::string(
            R"({"id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1,"x":)") +
        deep + "}";
    EXPECT_THROW(decodeEntry(json), zk::DecodingError);
}

// The parser reads lazily; whatever the records skip, or what follows the
// root, must still be valid JSON, and an invalid document is reported as
// such even when a record error comes first.
TEST(PhoneEntry, SkippedAndTrailingBytesAreChecked) {
    const std::string good =
        R"("id":"1","parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1)";
    // Each fragment starts with a comma so that it can follow the good keys. One breaks the known
    // key "modified"; the others sit under an unknown key.
    const char* bad[] = {
        R"(,"x":tru)",        R"(,"x":[1,})",       R"(,"x":{"a" 1})",  R"(,"x":"\q")",
        R"(,"x":12x)",        R"(,"x":01)",         R"(,"x":{"a":1,})", R"(,"x":[1 2])",
        R"(,"x":{1:2})",      R"(,"x":nul)",        R"(,"x":-)",        R"(,"x":"\uD800\u")",
        R"(,"modified":nul)", R"(,"x":[[[[[[[[[[)",
    };
    for (const char* extra : bad) {
        // Tries each fragment after the good keys and then before them, where extra + 1 drops its
        // leading comma. The first order catches a decoder that stops once it has every key it
        // needs.
        for (const std::string& json :
             {"{" + good + extra + "}", "{" + std::string(extra + 1) + "," + good + "}"}) {
            SCOPED_TRACE(json);
            try {
                decodeEntry(json);
                ADD_FAILURE() << "decoded";
            } catch (const zk::DecodingError& e) {
                EXPECT_EQ(e.kind(), Kind::dataCorrupted) << e.what();
                // The path stays empty even for the broken "modified", because the document is at
                // fault and not the key.
                EXPECT_EQ(e.codingPath(), "") << e.what();
            }
        }
    }
    // The root object is complete here, so only a check of what follows it can reject these.
    for (const char* tail : {"}", ",", " x", "{}", "[]", "\"a\""}) {
        std::string json = "{" + good + "}" + tail;
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeEntry(json), zk::DecodingError);
    }
    // A record error in a document that is not JSON reports the document.
    try {
        // The numeric id alone would be a typeMismatch, but the unclosed array further on must
        // win.
        decodeEntry(
            R"({"id":1,"parentID":"r","name":"n","isFolder":false,"isStorage":false,"size":1,"x":[})");
        ADD_FAILURE() << "decoded";
    } catch (const zk::DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted) << e.what();
    }
    // Valid values under unknown keys, and whitespace around the root, are fine.
    PhoneEntry e = decodeEntry(
        " {" + good + R"(,"x":{"a":[1,-2.5e3,true,false,null,"\u00e9\n",{}],"b":[]}} )" + "\n");
    EXPECT_EQ(e.size, 1u);
}

TEST(PhoneEntry, EscapedKeysAreTheSameKeys) {
    PhoneEntry e = decodeEntry(
        R"({"i\u0064":"1","parent\u0049D":"r","name":"n","isFolder":true,"is\u0053torage":false,"size":7})");
    EXPECT_EQ(e.id, "1");
    EXPECT_EQ(e.parentID, "r");
    EXPECT_TRUE(e.isFolder);
    EXPECT_EQ(e.size, 7u);
    try {
        // Both spellings resolve to "id", so this is a repeated key, and the error reports it in
        // its plain form.
        decodeEntry(
            R"({"id":"1","i\u0064":"2","parentID":"r","name":"n","isFolder":true,"isStorage":false,"size":7})");
        ADD_FAILURE() << "decoded";
    } catch (const zk::DecodingError& e2) {
        EXPECT_EQ(e2.kind(), Kind::dataCorrupted);
        EXPECT_EQ(e2.codingPath(), "id");
    }
}
