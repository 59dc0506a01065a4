// Folder, move and delete requests, and thumbnails.

#include <gtest/gtest.h>

#include <functional>

#include "ClientTestSupport.h"

namespace zolvin::test {
namespace {

// Gives each test a fresh server and a client aimed at it.
class ChangeRequests : public ::testing::Test {
  protected:
    // Must stay declared before client: members are initialised in declaration order, and client
    // reads server.port().
    TestServer server;
    FinderClient client{server.port(), "tok", FinderClient::sharedSession()};
    // A canned answer for folder and move requests. Its name need not match the one asked for: the
    // rename to b.txt still expects this entry back, which shows that the result comes from the
    // answer and not from the arguments.
    PhoneEntry folder{"8", "7", "New folder", true, false, 0, std::nullopt};
};

// Pins the exact request line of each change request. Query keys appear in alphabetical order
// whatever the argument order, and values are escaped byte by byte: the two bytes C3 A9 become
// %C3%A9, and the identifier 4/2 becomes 4%2F2, so its slash cannot be read as part of a path. The
// recursive flag is sent as 1 or 0 and is not left out when false.
TEST_F(ChangeRequests, WireForms) {
    server.route("/fp/folder", Reply{.status = 201, .body = toJSON(folder)});
    server.route("/fp/move", Reply{.body = toJSON(folder)});
    server.route("/fp/item", Reply{.status = 204});
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* line;
    } cases[] = {
        {"make folder",
         [&] { EXPECT_EQ(zk::blockOn(client.makeFolder("7", "New folder")), folder); },
         "POST /fp/folder?name=New%20folder&parent=7"},
        {"make folder, non-ASCII name",
         [&] { zk::blockOn(client.makeFolder("root", "Fotos \xC3\xA9t\xC3\xA9")); },
         "POST /fp/folder?name=Fotos%20%C3%A9t%C3%A9&parent=root"},
        {"rename", [&] { EXPECT_EQ(zk::blockOn(client.move("42", "7", "b.txt")), folder); },
         "POST /fp/move?id=42&name=b.txt&parent=7"},
        {"move with a name needing escapes",
         [&] { zk::blockOn(client.move("4/2", "root", "a&b=c")); },
         "POST /fp/move?id=4%2F2&name=a%26b%3Dc&parent=root"},
        {"delete recursively", [&] { zk::blockOn(client.delete_("9", true)); },
         "DELETE /fp/item?id=9&recursive=1"},
        {"delete alone", [&] { zk::blockOn(client.delete_("9", false)); },
         "DELETE /fp/item?id=9&recursive=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // Each case sends one request and waits for its end, so the last recorded request belongs
        // to this case.
        auto seen = server.requests().back();
        EXPECT_EQ(requestLine(seen), c.line);
        EXPECT_EQ(seen.header("X-Zolvin-Token"), "tok");
        // All arguments travel in the query, so even the POST requests carry no body.
        EXPECT_EQ(seen.bodySize, 0u);
    }
}

// A delete is judged by its status alone. If it tried to decode an entry as makeFolder and move
// do, the empty and non-JSON bodies here would turn a finished delete into a failure.
TEST_F(ChangeRequests, DeleteIgnoresWhateverBodyASuccessCarries) {
    for (Reply reply : {Reply{.status = 200}, Reply{.status = 200, .body = "not json at all"},
                        Reply{.status = 200, .body = toJSON(folder)}, Reply{.status = 204}}) {
        SCOPED_TRACE(reply.body);
        // Routing the same path again replaces the previous reply.
        server.route("/fp/item", reply);
        // failureOf gives a null pointer when the task ended without throwing.
        EXPECT_EQ(failureOf(client.delete_("9", false)), nullptr);
    }
}

// Shows how refusals reach the caller of each change request. A 409 has three outcomes: notEmpty
// when the reason header says so, a collision carrying the entry when the body decodes to one, and
// otherwise a collision without an entry. A success status whose body is not an entry fails with
// the decoder's own error and not with a client error.
TEST_F(ChangeRequests, Failures) {
    PhoneEntry existing = sampleEntry("5", "New folder");
    ClosedPort closed;
    // Requests through this client never reach the test server, so the empty replies in its cases
    // are routed but not used.
    FinderClient nowhere(closed.port(), "t", FinderClient::sharedSession());
    struct Case {
        const char* name;
        const char* path;
        Reply reply;
        std::function<std::exception_ptr()> run;
        std::optional<FinderClientError> expected;  // none: the decoder's error
    } cases[] = {
        {"delete of a folder that is not empty",
         "/fp/item",
         {.status = 409, .headers = {{"X-Zolvin-Reason", "not-empty"}}},
         [&] { return failureOf(client.delete_("9", false)); },
         FinderClientError::notEmpty()},
        {"delete 409 without the reason",
         "/fp/item",
         {.status = 409},
         [&] { return failureOf(client.delete_("9", false)); },
         FinderClientError::collision(std::nullopt)},
        {"delete of an entry that is gone",
         "/fp/item",
         {.status = 404},
         [&] { return failureOf(client.delete_("9", true)); },
         FinderClientError::notFound()},
        {"folder name taken",
         "/fp/folder",
         {.status = 409, .body = toJSON(existing)},
         [&] { return failureOf(client.makeFolder("7", "New folder")); },
         FinderClientError::collision(existing)},
        {"move target taken",
         "/fp/move",
         {.status = 409, .body = toJSON(existing)},
         [&] { return failureOf(client.move("1", "7", "New folder")); },
         FinderClientError::collision(existing)},
        {"folder: success that is not an entry",
         "/fp/folder",
         {.status = 201, .body = "created"},
         [&] { return failureOf(client.makeFolder("7", "x")); },
         std::nullopt},
        {"move: success that is not an entry",
         "/fp/move",
         {.status = 200, .body = "{}"},
         [&] { return failureOf(client.move("1", "7", "x")); },
         std::nullopt},
        {"move forbidden",
         "/fp/move",
         {.status = 403},
         [&] { return failureOf(client.move("1", "7", "x")); },
         FinderClientError::notAllowed()},
        {"delete: nothing listening",
         "/fp/item",
         {},
         [&] { return failureOf(nowhere.delete_("9", true)); },
         FinderClientError::unreachable()},
        {"folder: nothing listening",
         "/fp/folder",
         {},
         [&] { return failureOf(nowhere.makeFolder("7", "x")); },
         FinderClientError::unreachable()},
        {"move: nothing listening",
         "/fp/move",
         {},
         [&] { return failureOf(nowhere.move("1", "7", "x")); },
         FinderClientError::unreachable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a path, so the reply has to be set just before the case runs.
        server.route(c.path, c.reply);
        auto failure = c.run();
        // Must come before expectFailure, which rethrows the pointer: rethrowing a null
        // exception_ptr is undefined behaviour. A failed assertion here also ends the test, so
        // later cases do not run.
        ASSERT_TRUE(failure);
        expectFailure(failure, c.expected);
    }
}

// Keeps "no thumbnail" apart from "empty thumbnail": a 404 gives no value, while a 200 without a
// body gives an empty string. Other error statuses still throw. The image bytes are built with an
// explicit length of 10 because they contain a zero byte, at which a plain C string would end
// after 8.
TEST_F(ChangeRequests, Thumbnails) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> expected;       // the bytes, or none
        std::optional<FinderClientError> error{};  // when it fails
    } cases[] = {
        {"404 with a body is no thumbnail", {.status = 404, .body = "not here"}, std::nullopt},
        {"404 without a body", {.status = 404}, std::nullopt},
        {"empty image is not none", {.status = 200}, std::string()},
        {"bytes unchanged",
         {.status = 200, .body = std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
         std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
        {"not an image, still unchanged",
         {.status = 200, .body = "{\"json\":true}"},
         "{\"json\":true}"},
        {"410 fails", {.status = 410}, std::nullopt, FinderClientError::anchorExpired()},
        {"500 fails",
         {.status = 500, .body = "x"},
         std::nullopt,
         FinderClientError::server(500, "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/fp/thumb", c.reply);
        // When an error is expected, the expected bytes are not looked at.
        if (c.error) {
            auto error = clientErrorOf(client.thumbnail("42"));
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, *c.error);
        } else {
            // Compares optionals, so a missing value and an empty string count as different.
            EXPECT_EQ(zk::blockOn(client.thumbnail("42")), c.expected);
        }
        // Checked after both branches: the request is the same whether the answer is an image,
        // none or a failure.
        EXPECT_EQ(requestLine(server.requests().back()), "GET /fp/thumb?id=42");
    }
    // Only a 404 answer means "no thumbnail"; getting no answer at all must still surface as an
    // error.
    ClosedPort closed;
    FinderClient nowhere(closed.port(), "t", FinderClient::sharedSession());
    auto error = clientErrorOf(nowhere.thumbnail("42"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FinderClientError::unreachable());
}

}  // namespace
}  // namespace zolvin::test
