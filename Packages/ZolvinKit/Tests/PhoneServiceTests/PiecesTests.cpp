// The service's small pieces on their own: query decoding, names, base64,
// token comparison and the change history.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ChangeLog.h"
#include "Foundation/Base64.h"
#include "Harness.h"
#include "Names.h"
#include "Query.h"
#include "Token.h"

namespace zolvin::service::testing {
namespace {

// Keys and values are percent-decoded, "+" stays a plus, empty pieces between "&" are skipped, and
// a key without "=" gets an empty value. Duplicates are looked for after decoding: "%61" is "a",
// so "a=1&%61=2" fails just as "a=1&a=2" does.
TEST(QueryParsing, Table) {
    struct Case {
        const char* text;
        bool ok;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"", true, {}},
        {"id=42", true, {{"id", "42"}}},
        {"name=a%20b%2Fc&parent=7", true, {{"name", "a b/c"}, {"parent", "7"}}},
        {"name=%C3%A9", true, {{"name", "\xC3\xA9"}}},
        {"name=a+b", true, {{"name", "a+b"}}},
        {"anchor=", true, {{"anchor", ""}}},
        {"anchor", true, {{"anchor", ""}}},
        {"a=1&&b=2&", true, {{"a", "1"}, {"b", "2"}}},
        {"name=%00", true, {{"name", std::string("\0", 1)}}},
        {"x=%2", false, {}},
        {"x=%g0", false, {}},
        {"x=%", false, {}},
        {"=v", false, {}},
        {"a=1&a=2", false, {}},
        {"a=1&%61=2", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = parseQuery(c.text);
        ASSERT_EQ(q.has_value(), c.ok);
        // A refused query has no value, so q must not be dereferenced below.
        if (!c.ok) continue;
        // Copied into a std::map so that the comparison doesn't depend on the order in which the
        // parser keeps its pairs.
        std::map<std::string, std::string> values(q->values.begin(), q->values.end());
        EXPECT_EQ(values, c.values);
    }
}

// The length limit counts bytes: 255 pass and 256 don't. Multi-byte UTF-8 is fine, but a sequence
// cut short ("\xC3") is refused. Dots alone are refused only as "." and "..", so "..." is an
// ordinary name.
TEST(EntryNames, Table) {
    struct Case {
        // A std::string, not a char pointer, so that "a\0b" keeps its NUL; read as a C string it
        // would end after "a".
        std::string name;
        bool acceptable;
    } cases[] = {
        {"photo.jpg", true},
        {".profile", true},
        {"...", true},
        {"a b", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},
        {std::string(255, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'x'), false},
        {"\xC3", false},
        {"\xED\xA0\x80", false},  // a UTF-16 surrogate
        {".zolvin-partial-", false},
        {".zolvin-partial-abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(isAcceptableName(c.name), c.acceptable);
    }
}

// "\xFB\xFF\xBF" splits into the six-bit values 62, 63, 62, 63, which reaches the last two
// characters of the alphabet: "+/+/". Four zero bytes are 32 bits, so six characters and two "="
// of padding.
TEST(Base64, MatchesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zk::base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

// The wrong tokens differ from "secret" in the first byte, in the last byte or in length, so
// neither a matching prefix nor a matching tail is enough.
TEST(TokenComparison, Table) {
    struct Case {
        const char* given;
        bool equal;
    } cases[] = {
        {"secret", true}, {"Secret", false}, {"secre", false},  {"secrets", false},
        {"", false},      {"xecret", false}, {"secreT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(constantTimeEquals(c.given, "secret"), c.equal);
    }
    EXPECT_NE(randomToken(), randomToken());
    EXPECT_EQ(randomToken().size(), 64u);
}

// The file's token wins over the one passed as the second argument, and the line break at its end
// is dropped. A read bit for group or others brings a warning but doesn't stop the file from being
// used.
TEST(TokenFile, OneOthersCanReadIsUsedWithAWarning) {
    ScratchDir scratch;
    const fs::path file = scratch.path() / "token";
    const std::string secret = "token-0123456789abcdef";
    struct Case {
        mode_t mode;
        bool warned;
    } cases[] = {
        {0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}, {0660, true},
    };
    for (const auto& c : cases) {
        // The trace prints the mode in decimal: 0640 shows as 416.
        SCOPED_TRACE(c.mode);
        writeFile(file, secret + "\n");
        // Set explicitly, because the umask can remove bits from the mode a file is created with.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        TokenChoice choice = chooseToken(file, "from-the-environment", scratch.path() / "other");
        EXPECT_EQ(choice.token, secret);
        EXPECT_EQ(!choice.warning.empty(), c.warned) << choice.warning;
        EXPECT_EQ(choice.warning.find(secret), std::string::npos) << "the token is never shown";
        if (c.warned) {
            EXPECT_NE(choice.warning.find(file.string()), std::string::npos);
        }
    }
}

// An id is reported once, in the place of its latest change. "b" was updated and then deleted, so
// it appears only among the deleted; "a" was updated twice and is listed once, before "c".
TEST(ChangeHistory, KeepsTheLatestChangeOfEachId) {
    ChangeLog log("run", 100);
    const std::string start = log.anchor();
    log.updated("a");
    log.updated("b");
    log.updated("a");
    log.deleted("b", "folder");
    log.updated("c");
    auto since = log.since(start);
    ASSERT_TRUE(since.has_value());
    EXPECT_EQ(since->updated, (std::vector<std::string>{"a", "c"}));
    ASSERT_EQ(since->deleted.size(), 1u);
    EXPECT_EQ(since->deleted[0].id, "b");
    EXPECT_EQ(since->deleted[0].parentID, "folder");
    // Nothing has happened since the newest anchor. That is a value with two empty lists, unlike
    // the missing value for an anchor that is too old.
    auto later = log.since(log.anchor());
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->updated.empty());
    EXPECT_TRUE(later->deleted.empty());
}

// With room for two ids, "c" pushes out "a". The first anchor was taken before "a", so its answer
// would have a gap and there is none. The second was taken after "a", so "b" and "c" still answer
// it in full.
TEST(ChangeHistory, ForgetsTheOldestBeyondItsLimit) {
    ChangeLog log("run", 2);
    const std::string first = log.anchor();
    log.updated("a");
    const std::string second = log.anchor();
    log.updated("b");
    log.updated("c");  // "a" falls out
    EXPECT_FALSE(log.since(first).has_value());
    auto since = log.since(second);
    ASSERT_TRUE(since.has_value());
    EXPECT_EQ(since->updated, (std::vector<std::string>{"b", "c"}));
    log.updated("b");  // a repeat does not push anything out
    EXPECT_TRUE(log.since(second).has_value());
}

}  // namespace
}  // namespace zolvin::service::testing
