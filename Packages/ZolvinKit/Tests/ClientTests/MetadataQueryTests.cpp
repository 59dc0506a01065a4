// The five metadata queries: their requests on the wire, the records they
// return, and how they fail.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "ClientTestSupport.h"

namespace zolvin::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture object from gtest, so routes and recorded requests do not carry
// over from one test to the next. The order of the members matters: the client takes the server's
// port, and the listing and the changes copy the two entries, so each must come after what it is
// built from.
class MetadataQuery : public ::testing::Test {
  protected:
    TestServer server;
    FinderClient client{server.port(), "s3cret", FinderClient::sharedSession()};

    PhoneEntry file = sampleEntry("42", "a b.txt");
    // Has no modification date, so a listing that holds it also checks that an absent optional
    // comes back as absent.
    PhoneEntry folder{"7", "root", "Photos", true, false, 0, std::nullopt};
    PhoneListing listing{{file, folder}, "anchor-1"};
    PhoneChanges changes{{file}, {{"9", "7"}}, "anchor-2"};
};

TEST_F(MetadataQuery, SendsEachRequestAndReturnsTheRecordAsReceived) {
    server.route("/fp/item", Reply{.body = toJSON(file)});
    server.route("/fp/list", Reply{.body = toJSON(listing)});
    server.route("/fp/workingset", Reply{.body = toJSON(listing)});
    server.route("/fp/anchor", Reply{.body = R"({"anchor":"anchor-3"})"});
    server.route("/fp/changes", Reply{.body = toJSON(changes)});
    // Queries are expected in their encoded form. "x/y z" must arrive as "x%2Fy%20z", with the
    // blank as %20 and not as a plus, and the two UTF-8 bytes C3 A9 as "%C3%A9". An unescaped & or
    // = inside an id would split it into further keys.
    struct Case {
        const char* name;
        std::function<bool()> run;  // true when the result is the one served
        const char* path;
        // No query and an empty value are different things: changes("") must still send "anchor=",
        // while workingSet() and anchor() send no query.
        std::optional<std::string> query;
    } cases[] = {
        {"item", [&] { return zk::blockOn(client.item("x/y z")) == file; }, "/fp/item",
         "id=x%2Fy%20z"},
        {"list", [&] { return zk::blockOn(client.list("root")) == listing; }, "/fp/list",
         "id=root"},
        {"list of an id with &, = and non-ASCII letters",
         [&] { return zk::blockOn(client.list("a&b=c\xC3\xA9")) == listing; }, "/fp/list",
         "id=a%26b%3Dc%C3%A9"},
        {"working set", [&] { return zk::blockOn(client.workingSet()) == listing; },
         "/fp/workingset", std::nullopt},
        {"anchor", [&] { return zk::blockOn(client.anchor()) == "anchor-3"; }, "/fp/anchor",
         std::nullopt},
        {"changes", [&] { return zk::blockOn(client.changes("anchor-1")) == changes; },
         "/fp/changes", "anchor=anchor-1"},
        {"changes since the empty anchor",
         [&] { return zk::blockOn(client.changes("")) == changes; }, "/fp/changes", "anchor="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run());
        // blockOn has returned with the answer by now, so the last request recorded is the one
        // this case made.
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.query, c.query);  // none: no question mark at all
        EXPECT_EQ(seen.header("X-Zolvin-Token"), "s3cret");
        EXPECT_EQ(seen.bodySize, 0u);
    }
}

// The answer is read as an object whose values are all strings. A missing "anchor" gives the empty
// string, but a number, null or object under any key fails the whole answer, even when the anchor
// itself is good: {"anchor":"a1","count":3} is an error.
TEST_F(MetadataQuery, AnchorAnswers) {
    struct Case {
        const char* body;
        std::optional<std::string> expected;  // none: the decoder's error
    } cases[] = {
        {R"({"anchor":"a1"})", "a1"},
        {R"({})", ""},
        {R"({"anchor":"a1","other":"text"})", "a1"},
        {R"({"other":"text"})", ""},
        {R"({"anchor":"a1","count":3})", std::nullopt},
        {R"({"anchor":"a1","other":null})", std::nullopt},
        {R"({"anchor":"a1","other":{}})", std::nullopt},
        {R"({"anchor":5})", std::nullopt},
        {R"(["anchor"])", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The same path gets a new reply in each round, before the call that fetches it.
        server.route("/fp/anchor", Reply{.body = c.body});
        if (c.expected) {
            EXPECT_EQ(zk::blockOn(client.anchor()), *c.expected);
        } else {
            // The failure arrives as an exception_ptr; rethrowing it lets EXPECT_THROW check the
            // type.
            EXPECT_THROW(std::rethrow_exception(failureOf(client.anchor())), zk::DecodingError);
        }
    }
}

// Covers text that is no JSON, a missing key, a value of the wrong type, null in place of an
// array, and an empty body. A listing without its anchor is an error, unlike the answer of
// anchor(), where a missing one reads as empty.
TEST_F(MetadataQuery, BodiesThatDoNotDecodeFailWithTheDecodersError) {
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        // Returning the exception rather than the result lets calls with different result types
        // share one table.
        std::function<std::exception_ptr()> run;
    } cases[] = {
        {"item: not JSON", "/fp/item", "<html>", [&] { return failureOf(client.item("1")); }},
        {"item: size missing", "/fp/item",
         R"({"id":"1","parentID":"root","name":"n","isFolder":false,"isStorage":false})",
         [&] { return failureOf(client.item("1")); }},
        {"item: date as a string", "/fp/item",
         R"({"id":"1","parentID":"root","name":"n","isFolder":false,"isStorage":false,"size":1,"modified":"0"})",
         [&] { return failureOf(client.item("1")); }},
        {"list: anchor missing", "/fp/list", R"({"items":[]})",
         [&] { return failureOf(client.list("1")); }},
        {"working set: empty body", "/fp/workingset", "",
         [&] { return failureOf(client.workingSet()); }},
        {"changes: deleted null", "/fp/changes", R"({"updated":[],"deleted":null,"anchor":"a"})",
         [&] { return failureOf(client.changes("a")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 200 gets the reply past the status check, so that only the decoding can fail.
        server.route(c.path, Reply{.status = 200, .body = c.body});
        EXPECT_THROW(std::rethrow_exception(c.run()), zk::DecodingError);
    }
}

// The number is taken over as it stands, with fraction and sign, and null means no date. Exact
// comparison of doubles works because both sides come from the same decimal text.
TEST_F(MetadataQuery, DatesAreSecondsSince1970) {
    struct Case {
        const char* modified;
        std::optional<double> expected;
    } cases[] = {{"0", 0.0}, {"1.5", 1.5}, {"null", std::nullopt}, {"-90.7", -90.7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modified);
        // The value is put in without quotes, so it is a JSON number or null: "1.5" makes the body
        // end in "modified":1.5}.
        server.route("/fp/item",
                     Reply{.body = std::string(R"({"id":"1","parentID":"root","name":"n",)") +
                                   R"("isFolder":false,"isStorage":false,"size":3,"modified":)" +
                                   c.modified + "}"});
        EXPECT_EQ(zk::blockOn(client.item("1")).modified, c.expected);
    }
}

// A folder without entries is a proper answer, and its anchor must survive because changes() needs
// one to start from.
TEST_F(MetadataQuery, EmptyListingKeepsItsAnchor) {
    server.route("/fp/list", Reply{.body = R"({"items":[],"anchor":"a9"})"});
    auto result = zk::blockOn(client.list("7"));
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.anchor, "a9");
}

// Ties each status to its error: 404 to notFound, 410 to anchorExpired and 401 to unreachable.
TEST_F(MetadataQuery, ErrorStatusIsCheckedBeforeAnyDecoding) {
    struct Case {
        const char* name;
        const char* path;
        int status;
        std::function<std::optional<FinderClientError>()> run;
        FinderClientError expected;
    } cases[] = {
        {"item 404 with an entry body", "/fp/item", 404,
         [&] { return clientErrorOf(client.item("1")); }, FinderClientError::notFound()},
        {"list 404", "/fp/list", 404, [&] { return clientErrorOf(client.list("1")); },
         FinderClientError::notFound()},
        {"changes 410", "/fp/changes", 410, [&] { return clientErrorOf(client.changes("old")); },
         FinderClientError::anchorExpired()},
        {"working set 410", "/fp/workingset", 410,
         [&] { return clientErrorOf(client.workingSet()); }, FinderClientError::anchorExpired()},
        {"anchor 401", "/fp/anchor", 401, [&] { return clientErrorOf(client.anchor()); },
         FinderClientError::unreachable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sends a valid entry as its body. If decoding came first, the item call would
        // succeed in spite of its 404, and the list call would fail with the decoder's error
        // instead of notFound.
        server.route(c.path, Reply{.status = c.status, .body = toJSON(file)});
        auto error = c.run();
        // An assertion and not an expectation, because the next line dereferences the optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected) << error->text();
    }
}

// Whether the connection is refused, breaks off or speaks something other than HTTP, the caller
// sees the same error.
TEST_F(MetadataQuery, TransportFailuresAreUnreachable) {
    ClosedPort closed;
    FinderClient nowhere(closed.port(), "t", FinderClient::sharedSession());
    // Ten bytes are not a whole entry. The cut must be reported as a failure of the transfer, not
    // as a body that does not decode.
    server.route("/fp/item", Reply{.body = toJSON(file), .cutAfter = 10});
    server.route("/fp/list", Reply{.raw = "garbage\r\n\r\n"});
    struct Case {
        const char* name;
        std::function<std::optional<FinderClientError>()> run;
    } cases[] = {
        {"refused: item", [&] { return clientErrorOf(nowhere.item("1")); }},
        {"refused: list", [&] { return clientErrorOf(nowhere.list("1")); }},
        {"refused: working set", [&] { return clientErrorOf(nowhere.workingSet()); }},
        {"refused: anchor", [&] { return clientErrorOf(nowhere.anchor()); }},
        {"refused: changes", [&] { return clientErrorOf(nowhere.changes("a")); }},
        {"body cut off", [&] { return clientErrorOf(client.item("1")); }},
        {"not HTTP", [&] { return clientErrorOf(client.list("1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = c.run();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, FinderClientError::unreachable()) << error->text();
    }
}

// A cancellation is passed on as the session's own error and not turned into unreachable, so a
// caller can tell it from a lost connection.
TEST_F(MetadataQuery, CancelledRequestKeepsTheCancelledURLError) {
    server.route("/fp/item", Reply{.body = toJSON(file), .holdFor = 30s});
    // A session of its own, because cancelAllTasks() on the shared one would reach requests made
    // by others.
    zk::URLSession session;
    FinderClient own(server.port(), "t", session);
    auto pending = std::async(std::launch::async, [&] { return urlErrorOf(own.item("1")); });
    // Cancelling before the request is under way could find no task to cancel, and the call would
    // then wait out the 30 seconds.
    ASSERT_TRUE(server.waitForStarted(1));
    session.cancelAllTasks();
    auto error = pending.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSURLErrorDomain");
    EXPECT_EQ(error->code(), zk::URLError::cancelled);
}

TEST_F(MetadataQuery, AnAnswerTooLargeToHoldIsUnreachable) {
    // The session's limit on what one answer may hold, made small here; the
    // shared session's is large enough for a listing of a million entries.
    zk::URLSession session(zk::URLSessionConfiguration{.maximumBodyInMemory = 1 << 20});
    FinderClient bounded(server.port(), "t", session);
    // The limit is 1 MiB, which 16 pieces of 65536 bytes fill. This body never ends by itself, so
    // the call can return only if the session gives up on it.
    server.route("/fp/list", Reply{.body = R"({"items":[)", .dripBytes = 65536, .endless = true});
    // Blanks before a JSON value are legal, so this body would decode if it were read whole. Only
    // its length, 2 MiB against a limit of 1 MiB, makes it fail.
    server.route("/fp/changes", Reply{.body = std::string(2 << 20, ' ') + toJSON(changes)});
    struct Case {
        const char* name;
        std::function<std::optional<FinderClientError>()> run;
    } cases[] = {
        {"an endless listing", [&] { return clientErrorOf(bounded.list("1")); }},
        {"changes longer than the limit", [&] { return clientErrorOf(bounded.changes("a")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = c.run();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, FinderClientError::unreachable()) << error->text();
    }
}

// The id and the promise are taken by value and so live in the coroutine's frame across the wait.
// The client is only referred to and must outlive the task.
zk::Task<void> fetchInto(const FinderClient& client, std::string id,
                         std::shared_ptr<std::promise<std::string>> out) {
    try {
        out->set_value((co_await client.item(std::move(id))).id);
    } catch (...) {
        // A failure must reach the promise too; the test then sees it rethrown by get() on the
        // matching future.
        out->set_exception(std::current_exception());
    }
}

TEST_F(MetadataQuery, ManyQueriesWaitAtOnceOnAPoolOfTwoThreads) {
    // Every answer is held far longer than it takes to send all requests. If
    // waiting held a pool thread, at most two requests could be in flight and
    // the server would never see them all before the first answer.
    server.route("/fp/item", [](const RecordedRequest& r) {
        // The query is "id=17" for entry 17, and substr(3) drops the "id=". The answer thus
        // carries the id that was asked for, which lets the test match each answer to its request.
        return Reply{.body = toJSON(sampleEntry(r.query->substr(3))), .holdFor = 3s};
    });
    zk::ThreadPool pool(2);
    constexpr int kCount = 200;
    std::vector<std::future<std::string>> ids;
    for (int i = 0; i < kCount; ++i) {
        // Shared, because the task goes on using the promise after this round of the loop has
        // ended.
        auto p = std::make_shared<std::promise<std::string>>();
        ids.push_back(p->get_future());
        zk::spawn(fetchInto(client, std::to_string(i), p), pool);
    }
    // The limit lies below the 3 seconds each answer is held, so all 200 requests must have
    // arrived before the first answer leaves. Two blocked threads would get through only two
    // requests every 3 seconds, about 300 seconds in all.
    EXPECT_TRUE(server.waitForStarted(kCount, 2500ms));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(ids[i].get(), std::to_string(i));
}

}  // namespace
}  // namespace zolvin::test
