/*
 * Pins how check() turns an HTTP response and an optional body into either success or a
 * FinderClientError, and how such errors compare, print and convert. The responses are built in
 * memory, and judge() turns a throw into an optional, so one table can hold accepted and rejected
 * rows alike. The tests move from the status code alone to the header and body of a 409, then to
 * the message of a server error, and end with error values built directly.
 */
#include <gtest/gtest.h>

#include "FinderClientError.h"
#include "RecordCoding.h"

using zolvin::check;
using zolvin::FinderClientError;
using zolvin::PhoneEntry;
using Case = FinderClientError::Case;

namespace {

zk::HTTPURLResponse response(long status,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return zk::HTTPURLResponse{"http://127.0.0.1/fp/x", status, std::move(headers)};
}

// An empty result means the response was accepted. A null body stands for no body at all, which
// differs from a pointer to an empty string. Other exception types pass through and fail the test.
std::optional<FinderClientError> judge(const zk::HTTPURLResponse& r, const std::string* body) {
    try {
        check(r, body);
        return std::nullopt;
    } catch (const FinderClientError& e) {
        return e;
    }
}

// Serves both as the JSON body of a conflict and as the entry the resulting error must carry.
const PhoneEntry kExisting{"9", "root", "a.txt", false, false, 4, 1.0};

}  // namespace

TEST(Check, StatusTable) {
    // Success is 200 to 299, with 199 and 300 just outside. Codes without a case of their own,
    // even 0 and -1, become server errors, while 401, 423 and 503 share unreachable.
    struct Row {
        long status;
        std::optional<Case> expected;
    } rows[] = {
        {200, std::nullopt},      {201, std::nullopt},        {204, std::nullopt},
        {299, std::nullopt},      {100, Case::server},        {199, Case::server},
        {300, Case::server},      {302, Case::server},        {400, Case::server},
        {401, Case::unreachable}, {402, Case::server},        {403, Case::notAllowed},
        {404, Case::notFound},    {405, Case::server},        {408, Case::server},
        {409, Case::collision},   {410, Case::anchorExpired}, {422, Case::server},
        {423, Case::unreachable}, {424, Case::server},        {500, Case::server},
        {502, Case::server},      {503, Case::unreachable},   {504, Case::server},
        {506, Case::server},      {507, Case::noSpace},       {508, Case::server},
        {599, Case::server},      {0, Case::server},          {-1, Case::server},
    };
    const std::string body = "oops";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        auto e = judge(response(row.status), &body);
        // ASSERT leaves the test on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(e.has_value(), row.expected.has_value());
        if (!e) continue;
        EXPECT_EQ(e->kind(), *row.expected);
        // The status and the body text are checked just for the server case, which is built from
        // both.
        if (*row.expected == Case::server) {
            EXPECT_EQ(e->status(), row.status);
            EXPECT_EQ(e->message(), "oops");
        }
    }
}

TEST(Check, ConflictReasonAndBody) {
    const std::string entryBody = zolvin::toJSON(kExisting);
    const std::string junk = "{not json";
    const std::string empty;
    // The header name matches in any letter case, but its value must be exactly "not-empty":
    // "Not-Empty" and a trailing blank both fall back to a collision. The collision carries the
    // entry if the body decodes, and nothing if the body is empty, malformed or absent, so a bad
    // body never replaces the conflict with a decoding error.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        const std::string* body;
        FinderClientError expected;
    } rows[] = {
        {"reason not-empty",
         {{"X-Zolvin-Reason", "not-empty"}},
         &entryBody,
         FinderClientError::notEmpty()},
        {"reason header case-insensitive name",
         {{"x-zolvin-reason", "not-empty"}},
         nullptr,
         FinderClientError::notEmpty()},
        {"reason value case-sensitive",
         {{"X-Zolvin-Reason", "Not-Empty"}},
         &entryBody,
         FinderClientError::collision(kExisting)},
        {"reason with blank",
         {{"X-Zolvin-Reason", "not-empty "}},
         nullptr,
         FinderClientError::collision(std::nullopt)},
        {"entry body", {}, &entryBody, FinderClientError::collision(kExisting)},
        {"empty body", {}, &empty, FinderClientError::collision(std::nullopt)},
        {"malformed body", {}, &junk, FinderClientError::collision(std::nullopt)},
        {"no body (download)", {}, nullptr, FinderClientError::collision(std::nullopt)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto e = judge(response(409, row.headers), row.body);
        ASSERT_TRUE(e.has_value());
        // Equality covers the carried entry as well as the case, so a lost or altered entry fails
        // here.
        EXPECT_EQ(*e, row.expected) << e->text();
    }
}

// The same body that gives a 409 its entry must leave a 404 unchanged.
TEST(Check, NotFoundIgnoresAnEntryBody) {
    const std::string entryBody = zolvin::toJSON(kExisting);
    EXPECT_EQ(*judge(response(404), &entryBody), FinderClientError::notFound());
}

TEST(Check, ServerMessageIsTheFirst200BytesAsText) {
    std::string thousand(1000, 'x');
    std::string short150(150, 'y');
    // The 200th byte is the first half of a two-byte é. The cut leaves a lone C3, which becomes
    // U+FFFD (EF BF BD), so the message is 202 bytes long: the limit counts bytes of the body, not
    // of the result.
    std::string cut = std::string(199, 'a') + "\xC3\xA9" + "tail";
    // FF can't occur in UTF-8. It is replaced on its own, and the text around it stays.
    std::string invalid = "bad \xFF byte";
    struct Row {
        const char* what;
        long status;
        const std::string* body;
        std::string message;
    } rows[] = {
        {"long body", 500, &thousand, std::string(200, 'x')},
        {"short body", 500, &short150, short150},
        {"no body", 500, nullptr, ""},
        {"character cut at 200", 400, &cut, std::string(199, 'a') + "\xEF\xBF\xBD"},
        {"ill-formed byte", 500, &invalid, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto e = judge(response(row.status), row.body);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), Case::server);
        EXPECT_EQ(e->status(), row.status);
        EXPECT_EQ(e->message(), row.message);
    }
}

TEST(FinderClientErrorValue, EqualityTextAndIdentity) {
    // Two errors are equal only if the case and its payload match: here the status, the message or
    // the entry.
    EXPECT_EQ(FinderClientError::server(500, "x"), FinderClientError::server(500, "x"));
    EXPECT_NE(FinderClientError::server(500, "x"), FinderClientError::server(501, "x"));
    EXPECT_NE(FinderClientError::server(500, "x"), FinderClientError::server(500, "y"));
    EXPECT_NE(FinderClientError::collision(std::nullopt), FinderClientError::collision(kExisting));
    EXPECT_EQ(FinderClientError::collision(kExisting), FinderClientError::collision(kExisting));
    EXPECT_NE(FinderClientError::notFound(), FinderClientError::notEmpty());

    EXPECT_EQ(FinderClientError::notFound().text(), "notFound");
    EXPECT_EQ(FinderClientError::server(500, "disk busy").text(), "server(500, disk busy)");
    // Only the opening is fixed, which leaves the wording of the payload free to change.
    EXPECT_EQ(FinderClientError::collision(std::nullopt).text().rfind("collision(", 0), 0u);
    EXPECT_EQ(std::string(FinderClientError::anchorExpired().what()), "anchorExpired");

    // The domain and these codes are pinned as literals, so renumbering any of the three cases
    // fails here.
    auto p = FinderClientError::noSpace().platformError();
    EXPECT_EQ(p.domain(), "ZolvinFinderAPI.FinderClientError");
    EXPECT_EQ(p.code(), 6);
    EXPECT_EQ(FinderClientError::collision(std::nullopt).platformError().code(), 0);
    EXPECT_EQ(FinderClientError::notAllowed().platformError().code(), 7);
}
