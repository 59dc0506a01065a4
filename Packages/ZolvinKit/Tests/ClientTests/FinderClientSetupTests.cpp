// Building a client, building its requests, and judging the service's
// answers, seen on the wire of the real test server.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ClientTestSupport.h"
#include "FinderConstants.h"

namespace zolvin::test {
namespace {

// A client is made only when the port is a whole number from 0 to 65535 and the token is text,
// which may be empty. Numbers are accepted by value, so 8080.0 gives port 8080 while 80.5 and
// infinity give no client; text and booleans are not converted. The range has to be checked before
// any narrowing: the low 32 bits of 2^40 are all zero, so a port cut down first would pass as port
// 0.
TEST(FinderClientSetup, FromUserInfo) {
    struct Case {
        const char* name;
        std::optional<zk::Dictionary> userInfo;
        std::optional<std::string> base;  // none: no client
        std::string token;
    } cases[] = {
        {"port and token", zk::Dictionary{{"port", 80}, {"token", "t"}}, "http://127.0.0.1:80/fp/",
         "t"},
        {"whole number held as a double", zk::Dictionary{{"port", 8080.0}, {"token", "t"}},
         "http://127.0.0.1:8080/fp/", "t"},
        {"empty token", zk::Dictionary{{"port", 1}, {"token", ""}}, "http://127.0.0.1:1/fp/", ""},
        {"other keys are ignored", zk::Dictionary{{"port", 65535}, {"token", "x"}, {"extra", true}},
         "http://127.0.0.1:65535/fp/", "x"},
        {"port zero", zk::Dictionary{{"port", 0}, {"token", "x"}}, "http://127.0.0.1:0/fp/", "x"},
        {"absent", std::nullopt, std::nullopt, ""},
        {"empty", zk::Dictionary{}, std::nullopt, ""},
        {"no port", zk::Dictionary{{"token", "t"}}, std::nullopt, ""},
        {"no token", zk::Dictionary{{"port", 80}}, std::nullopt, ""},
        {"port as text", zk::Dictionary{{"port", "80"}, {"token", "t"}}, std::nullopt, ""},
        {"port fractional", zk::Dictionary{{"port", 80.5}, {"token", "t"}}, std::nullopt, ""},
        {"port boolean", zk::Dictionary{{"port", true}, {"token", "t"}}, std::nullopt, ""},
        {"port null", zk::Dictionary{{"port", nullptr}, {"token", "t"}}, std::nullopt, ""},
        {"port not finite",
         zk::Dictionary{{"port", std::numeric_limits<double>::infinity()}, {"token", "t"}},
         std::nullopt, ""},
        {"token as number", zk::Dictionary{{"port", 80}, {"token", 12}}, std::nullopt, ""},
        {"negative port", zk::Dictionary{{"port", -1}, {"token", "t"}}, std::nullopt, ""},
        {"port above 65535", zk::Dictionary{{"port", 65536}, {"token", "t"}}, std::nullopt, ""},
        {"huge port", zk::Dictionary{{"port", std::int64_t{1} << 40}, {"token", "t"}}, std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = FinderClient::fromUserInfo(c.userInfo, FinderClient::sharedSession());
        // Compares presence first and stops on a mismatch, so a client that exists below implies
        // an expected base to compare it with.
        ASSERT_EQ(client.has_value(), c.base.has_value());
        if (!client) continue;
        EXPECT_EQ(client->base(), *c.base);
        EXPECT_EQ(client->token(), c.token);
        // Compares addresses: the client must refer to the very session it was given, not to a
        // copy.
        EXPECT_EQ(&client->session(), &FinderClient::sharedSession());
    }
}

// The constructor has the same port range as fromUserInfo but reports a bad port by throwing,
// where fromUserInfo returns no client.
TEST(FinderClientSetup, PortConstructorFormsTheBaseOrRejectsThePort) {
    zk::URLSession& session = FinderClient::sharedSession();
    // The port is written out even when it is 80, the default for http.
    EXPECT_EQ(FinderClient(80, "t", session).base(), "http://127.0.0.1:80/fp/");
    EXPECT_EQ(FinderClient(0, "t", session).base(), "http://127.0.0.1:0/fp/");
    EXPECT_EQ(FinderClient(65535, "t", session).base(), "http://127.0.0.1:65535/fp/");
    // The values just outside both ends of the range, and the smallest 64-bit number. Narrowing to
    // 16 bits before the check would turn them into 65535, 0 and 0, all of them accepted ports.
    for (std::int64_t port :
         {std::int64_t{-1}, std::int64_t{65536}, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(FinderClient(port, "t", session), std::invalid_argument);
    }
    // Copies share the session object.
    FinderClient a(80, "t", session);
    FinderClient b = a;
    EXPECT_EQ(&a.session(), &b.session());
}

// Fixes how a URL is put together. Letters, digits and - _ . ~ stay as they are; every other byte
// in these values becomes % and two upper-case hex digits, so a space is %20 and not +. Escaping
// works on bytes, not characters, so a lone FF, which is not valid UTF-8, still gives %FF. An
// empty query adds no question mark, but an empty value keeps its key, as in anchor=.
TEST(FinderClientSetup, RequestBuilder) {
    // The space in the token shows that the header value is sent raw, unlike query values.
    FinderClient client(80, "tok en", FinderClient::sharedSession());
    struct Case {
        const char* method;
        const char* path;
        // The map sorts its keys, which makes the expected URL independent of the order written
        // here: parent then name still gives name=y&parent=x.
        std::map<std::string, std::string> query;
        const char* url;
    } cases[] = {
        {"GET", "workingset", {}, "http://127.0.0.1:80/fp/workingset"},
        {"GET", "item", {{"id", "x/y z"}}, "http://127.0.0.1:80/fp/item?id=x%2Fy%20z"},
        {"POST",
         "folder",
         {{"parent", "x"}, {"name", "y"}},
         "http://127.0.0.1:80/fp/folder?name=y&parent=x"},
        {"POST",
         "move",
         {{"parent", "7"}, {"id", "42"}, {"name", "a b.txt"}},
         "http://127.0.0.1:80/fp/move?id=42&name=a%20b.txt&parent=7"},
        {"GET", "item", {{"id", "a/b c&d=e"}}, "http://127.0.0.1:80/fp/item?id=a%2Fb%20c%26d%3De"},
        {"GET", "item", {{"id", "A-z_0.9~"}}, "http://127.0.0.1:80/fp/item?id=A-z_0.9~"},
        {"GET", "item", {{"id", "\xC3\xA9"}}, "http://127.0.0.1:80/fp/item?id=%C3%A9"},
        {"GET",
         "item",
         {{"id", "+?#%:@!$'()*,;[]"}},
         "http://127.0.0.1:80/fp/item?id=%2B%3F%23%25%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D"},
        {"GET",
         "item",
         {{"id", std::string("\x01\x7f\xff", 3)}},
         "http://127.0.0.1:80/fp/item?id=%01%7F%FF"},
        {"GET", "changes", {{"anchor", ""}}, "http://127.0.0.1:80/fp/changes?anchor="},
        {"DELETE",
         "item",
         {{"recursive", "1"}, {"id", "9"}},
         "http://127.0.0.1:80/fp/item?id=9&recursive=1"},
        {"PUT", "content", {{"id", "5"}}, "http://127.0.0.1:80/fp/content?id=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = client.request(c.method, c.path, c.query);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.httpMethod, c.method);
        EXPECT_EQ(r.timeoutInterval, 60);
        EXPECT_EQ(static_cast<int>(r.cachePolicy), 0);
        // Exactly one header: the token, unchanged.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "X-Zolvin-Token");
        EXPECT_EQ(r.headers[0].second, "tok en");
    }
}

// Every answer goes through check(); an item() request shows how each is judged.
class ResponseCheck : public ::testing::Test {
  protected:
    // Declared before client, whose initialiser needs the port.
    TestServer server;
    FinderClient client{server.port(), "token", FinderClient::sharedSession()};
};

// Walks through the status mapping. Any status from 200 to 299 is a success; 401, 423 and 503 all
// count as unreachable; 403, 404, 410 and 507 have errors of their own whatever the body; the
// remaining ones become a server error with the status and the start of the body. For 409 the
// reason header wins over the body. Its name matches in any letter case, its value only exactly,
// so "Not-Empty" falls through to a collision.
TEST_F(ResponseCheck, JudgesEveryStatusOfTheTable) {
    const PhoneEntry entry = sampleEntry();
    const std::string entryJSON = toJSON(entry);
    std::string ascii199(199, 'a');
    // Server errors keep the first 200 bytes of the body. Here these are 199 letters and C3, the
    // first half of a two-byte character, so the cut leaves an incomplete sequence. It is decoded
    // to the replacement character, EF BF BD, which makes the kept text 202 bytes long.
    std::string cutCharacter = ascii199 + "\xC3\xA9" + "tail";
    struct Case {
        const char* name;
        Reply reply;
        // For a collision the entry is part of the expected value: a 409 body that is empty,
        // malformed or lacks a key must give a collision without an entry, not a decoding error.
        std::optional<FinderClientError> expected;  // none: success
    } cases[] = {
        {"200", {.status = 200, .body = entryJSON}, std::nullopt},
        {"201", {.status = 201, .body = entryJSON}, std::nullopt},
        {"299", {.status = 299, .body = entryJSON}, std::nullopt},
        {"300", {.status = 300, .body = "x"}, FinderClientError::server(300, "x")},
        {"304 is not followed", {.status = 304}, FinderClientError::server(304, "")},
        {"302 is not followed",
         {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/fp/item"}}, .body = "moved"},
         FinderClientError::server(302, "moved")},
        {"401", {.status = 401, .body = entryJSON}, FinderClientError::unreachable()},
        {"423", {.status = 423}, FinderClientError::unreachable()},
        {"503", {.status = 503}, FinderClientError::unreachable()},
        {"403", {.status = 403}, FinderClientError::notAllowed()},
        {"404 even with an entry",
         {.status = 404, .body = entryJSON},
         FinderClientError::notFound()},
        {"410", {.status = 410}, FinderClientError::anchorExpired()},
        {"507", {.status = 507}, FinderClientError::noSpace()},
        {"409 not-empty whatever the body",
         {.status = 409, .headers = {{"X-Zolvin-Reason", "not-empty"}}, .body = entryJSON},
         FinderClientError::notEmpty()},
        {"409 reason name in another case",
         {.status = 409, .headers = {{"x-zolvin-reason", "not-empty"}}},
         FinderClientError::notEmpty()},
        {"409 reason value in another case",
         {.status = 409, .headers = {{"X-Zolvin-Reason", "Not-Empty"}}},
         FinderClientError::collision(std::nullopt)},
        {"409 other reason with an entry",
         {.status = 409, .headers = {{"X-Zolvin-Reason", "exists"}}, .body = entryJSON},
         FinderClientError::collision(entry)},
        {"409 with an entry",
         {.status = 409, .body = entryJSON},
         FinderClientError::collision(entry)},
        {"409 empty body", {.status = 409}, FinderClientError::collision(std::nullopt)},
        {"409 malformed body",
         {.status = 409, .body = "{\"id\":"},
         FinderClientError::collision(std::nullopt)},
        {"409 entry lacking a key",
         {.status = 409, .body = R"({"id":"1","parentID":"root","name":"n"})"},
         FinderClientError::collision(std::nullopt)},
        {"500 with text",
         {.status = 500, .body = "disk busy"},
         FinderClientError::server(500, "disk busy")},
        {"502",
         {.status = 502, .body = "bad gateway"},
         FinderClientError::server(502, "bad gateway")},
        {"504", {.status = 504, .body = "late"}, FinderClientError::server(504, "late")},
        {"400 with a reason header that is ignored",
         {.status = 400, .headers = {{"X-Zolvin-Reason", "not-empty"}}, .body = "bad"},
         FinderClientError::server(400, "bad")},
        {"500 of 1000 bytes keeps 200",
         {.status = 500, .body = std::string(1000, 'x')},
         FinderClientError::server(500, std::string(200, 'x'))},
        {"500 of 150 bytes keeps all",
         {.status = 500, .body = std::string(150, 'y')},
         FinderClientError::server(500, std::string(150, 'y'))},
        {"400 cutting a character at byte 200",
         {.status = 400, .body = cutCharacter},
         FinderClientError::server(400, ascii199 + "\xEF\xBF\xBD")},
        {"418 ill-formed bytes",
         {.status = 418,
          .body = "a\xFF"
                  "b"},
         FinderClientError::server(418,
                                   "a\xEF\xBF\xBD"
                                   "b")},
        {"599", {.status = 599, .body = "?"}, FinderClientError::server(599, "?")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use one path, so each replaces the reply of the case before. The redirect case
        // relies on the session handing back the 302 itself: following its Location would lose the
        // expected status and body.
        server.route("/fp/item", c.reply);
        if (!c.expected) {
            // blockOn is enough here since no failure is expected; the cases that throw go through
            // clientErrorOf.
            EXPECT_EQ(zk::blockOn(client.item("42")), entry);
            continue;
        }
        auto error = clientErrorOf(client.item("42"));
        // Guards the dereference below. clientErrorOf has by then already recorded what came
        // instead of a client error.
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, *c.expected) << error->text() << " vs " << c.expected->text();
    }
}

// A 1xx status is interim on the wire (the client waits for the final one),
// so statuses below 200 are judged directly.
TEST(ResponseCheckBelow200, IsAServerError) {
    // 199 is the value just below the success range. Zero and -1 are not HTTP statuses at all, but
    // must still be refused and not taken for a success.
    for (long status : {199L, 100L, 0L, -1L}) {
        SCOPED_TRACE(status);
        // Built by hand, so no server or session takes part.
        zk::HTTPURLResponse response{
            .url = "http://127.0.0.1:1/fp/item", .statusCode = status, .headers = {}};
        try {
            // check reports a bad status by throwing, so reaching the next line means that the
            // status was accepted.
            check(response, std::string("body"));
            ADD_FAILURE() << "no error";
        } catch (const FinderClientError& e) {
            EXPECT_EQ(e, FinderClientError::server(status, "body"));
        }
    }
}

// Fixes the text, the platform error and the equality of each kind of error. The code depends on
// the kind alone: a collision is 0 with or without an entry. The domain and the codes are written
// as literals, so renumbering the kinds makes this test fail.
TEST(FinderClientErrorForm, TextIdentityAndEquality) {
    auto entry = sampleEntry();
    struct Case {
        FinderClientError error;
        // Only the start of the text is compared. For a collision it stops at the parenthesis,
        // which leaves the wording of the entry open.
        const char* leading;
        int code;
    } cases[] = {
        {FinderClientError::collision(std::nullopt), "collision(", 0},
        {FinderClientError::collision(entry), "collision(", 0},
        {FinderClientError::server(500, "disk busy"), "server(500, disk busy)", 1},
        {FinderClientError::unreachable(), "unreachable", 2},
        {FinderClientError::notFound(), "notFound", 3},
        {FinderClientError::notEmpty(), "notEmpty", 4},
        {FinderClientError::anchorExpired(), "anchorExpired", 5},
        {FinderClientError::noSpace(), "noSpace", 6},
        {FinderClientError::notAllowed(), "notAllowed", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leading);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with the expected piece.
        EXPECT_EQ(c.error.text().rfind(c.leading, 0), 0u) << c.error.text();
        auto platform = c.error.platformError();
        EXPECT_EQ(platform.domain(), "ZolvinFinderAPI.FinderClientError");
        EXPECT_EQ(platform.code(), c.code);
        EXPECT_EQ(c.error, c.error);
    }
    // Equality covers the kind and what it carries: two server errors differ if either the status
    // or the text differs, and a collision with an entry is not equal to one without.
    EXPECT_EQ(FinderClientError::server(500, "a"), FinderClientError::server(500, "a"));
    EXPECT_FALSE(FinderClientError::server(500, "a") == FinderClientError::server(501, "a"));
    EXPECT_FALSE(FinderClientError::server(500, "a") == FinderClientError::server(500, "b"));
    EXPECT_FALSE(FinderClientError::collision(std::nullopt) == FinderClientError::collision(entry));
    EXPECT_EQ(FinderClientError::collision(entry), FinderClientError::collision(entry));
    EXPECT_FALSE(FinderClientError::notFound() == FinderClientError::notEmpty());
}

}  // namespace
}  // namespace zolvin::test
