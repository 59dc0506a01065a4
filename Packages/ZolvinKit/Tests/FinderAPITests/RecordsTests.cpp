/*
 * Decodes small JSON texts into listings, changes and text objects, and checks both the values
 * that come out and how bad input is refused. Good input is compared field by field, as whole
 * values, or after a trip through toJSON and back. Bad input goes through expectFailure, which
 * checks the kind of the DecodingError and the path of the member at fault.
 */
#include <gtest/gtest.h>

#include "FinderClientError.h"
#include "RecordCoding.h"

using zolvin::JSONDecoder;
using zolvin::PhoneChanges;
using zolvin::PhoneEntry;
using zolvin::PhoneListing;
using Kind = zk::DecodingError::Kind;

namespace {
// Has no modified member and still decodes in the tests below, so that one is optional; size is
// not, as the failure at items[3].size shows.
const char* kEntry =
    R"({"id":"1","parentID":"root","name":"a","isFolder":false,"isStorage":false,"size":3})";
const char* kEntry2 =
    R"({"id":"2","parentID":"f9","name":"b","isFolder":true,"isStorage":false,"size":0,"modified":5})";

// An exception of another type is not caught here and fails the calling test. The EXPECT checks
// report kind and path independently and let the caller go on to its next input.
template <typename T>
void expectFailure(const std::string& json, Kind kind, const std::string& path) {
    SCOPED_TRACE(json);
    try {
        JSONDecoder::shared().decode<T>(json);
        ADD_FAILURE() << "decoded";
    } catch (const zk::DecodingError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.codingPath(), path) << e.what();
    }
}
}  // namespace

TEST(PhoneListing, Reads) {
    auto l = JSONDecoder::shared().decode<PhoneListing>(std::string(R"({"anchor":"a1","items":[)") +
                                                        kEntry + "," + kEntry2 + "]}");
    ASSERT_EQ(l.items.size(), 2u);
    EXPECT_EQ(l.items[0].id, "1");
    EXPECT_EQ(l.items[1].modified, 5.0);
    EXPECT_EQ(l.anchor, "a1");

    // Members may come in any order, and the unknown member more is skipped rather than refused.
    auto empty =
        JSONDecoder::shared().decode<PhoneListing>(R"({"items":[],"anchor":"z","more":1})");
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.anchor, "z");
}

TEST(PhoneListing, Failures) {
    const std::string bad =
        R"({"id":"3","parentID":"root","name":"c","isFolder":false,"isStorage":false})";
    expectFailure<PhoneListing>(R"({"items":[]})", Kind::keyNotFound, "anchor");
    expectFailure<PhoneListing>(R"({"items":null,"anchor":"a"})", Kind::valueNotFound, "items");
    expectFailure<PhoneListing>(R"({"items":{},"anchor":"a"})", Kind::typeMismatch, "items");
    // Three good entries come first, so the one without size sits at index 3, counted from zero.
    expectFailure<PhoneListing>(std::string(R"({"anchor":"a","items":[)") + kEntry + "," + kEntry +
                                    "," + kEntry + "," + bad + "]}",
                                Kind::keyNotFound, "items[3].size");
    expectFailure<PhoneListing>(R"({"items":[],"anchor":"a","anchor":"b"})", Kind::dataCorrupted,
                                "anchor");
}

TEST(PhoneListing, EqualityIsOrdered) {
    auto e1 = JSONDecoder::shared().decode<PhoneEntry>(kEntry);
    auto e2 = JSONDecoder::shared().decode<PhoneEntry>(kEntry2);
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((PhoneListing{{e1, e2}, "a"}), (PhoneListing{{e1, e2}, "a"}));
    EXPECT_NE((PhoneListing{{e1, e2}, "a"}), (PhoneListing{{e2, e1}, "a"}));
    EXPECT_NE((PhoneListing{{e1, e2}, "a"}), (PhoneListing{{e1, e2}, "b"}));
    EXPECT_NE((PhoneListing{{e1, e2}, "a"}), (PhoneListing{{e1}, "a"}));
}

TEST(PhoneChanges, ReadsAndRoundTrips) {
    auto c = JSONDecoder::shared().decode<PhoneChanges>(
        std::string(R"({"updated":[)") + kEntry2 +
        R"(],"deleted":[{"id":"7","parentID":"root","name":"ignored"}],"anchor":"n2"})");
    ASSERT_EQ(c.updated.size(), 1u);
    ASSERT_EQ(c.deleted.size(), 1u);
    EXPECT_EQ(c.deleted[0], (PhoneChanges::Deletion{"7", "root"}));
    EXPECT_EQ(c.anchor, "n2");
    // Compares decoded values rather than text, so the member order and spacing that toJSON
    // chooses do not matter.
    EXPECT_EQ(JSONDecoder::shared().decode<PhoneChanges>(zolvin::toJSON(c)), c);

    auto none =
        JSONDecoder::shared().decode<PhoneChanges>(R"({"updated":[],"deleted":[],"anchor":"n2"})");
    EXPECT_TRUE(none.updated.empty());
    EXPECT_TRUE(none.deleted.empty());
}

TEST(PhoneChanges, Failures) {
    expectFailure<PhoneChanges>(R"({"updated":[],"anchor":"a"})", Kind::keyNotFound, "deleted");
    expectFailure<PhoneChanges>(R"({"updated":[],"deleted":null,"anchor":"a"})",
                                Kind::valueNotFound, "deleted");
    expectFailure<PhoneChanges>(
        R"({"updated":[],"deleted":[{"id":"1","parentID":"r"},{"id":"2"}],"anchor":"a"})",
        Kind::keyNotFound, "deleted[1].parentID");
    expectFailure<PhoneChanges>(R"({"updated":[],"deleted":[],"anchor":7})", Kind::typeMismatch,
                                "anchor");
}

TEST(Deletion, EqualityAndHash) {
    // The bytes C3 A9 are é as one code point, U+00E9; in b a plain e is followed by CC 81, the
    // combining accent U+0301. Equality goes by canonical equivalence, not by bytes, so a equals b
    // while the unaccented c differs.
    PhoneChanges::Deletion a{"x", "caf\xC3\xA9"}, b{"x", "cafe\xCC\x81"}, c{"x", "cafe"};
    EXPECT_EQ(a, b);
    // Equal values must hash alike, or a hashed container could keep both spellings as separate
    // entries.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, c);
}

TEST(TextObject, AllMembersMustBeText) {
    using zolvin::TextObject;
    EXPECT_EQ(JSONDecoder::shared().decode<TextObject>(R"({"anchor":"a","x":"y"})"),
              (TextObject{{"anchor", "a"}, {"x", "y"}}));
    EXPECT_TRUE(JSONDecoder::shared().decode<TextObject>("{}").empty());
    expectFailure<TextObject>(R"({"anchor":"a","n":1})", Kind::typeMismatch, "n");
    expectFailure<TextObject>(R"({"anchor":null})", Kind::valueNotFound, "anchor");
    expectFailure<TextObject>(R"({"a":"1","a":"2"})", Kind::dataCorrupted, "a");
}
