// The URL session against the real test server: what goes on the wire, what
// comes back, how each failure is reported, and the transfer tasks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "ClientTestSupport.h"
#include "Foundation/Progress.h"
#include "Logging/Logger.h"
#include "Tasks/Task.h"
#include "URLLoading/URLSession.h"

namespace zolvin::test {
namespace {

using namespace std::chrono_literals;

// Leaves the method at the request's own default; tests that upload or try other methods set
// httpMethod on the returned copy. The 60-second default is far above what the scripted replies
// take, so an idle limit matters just where a test passes its own.
zk::URLRequest get(const std::string& url, double timeout = 60) {
    zk::URLRequest r;
    r.url = url;
    r.timeoutInterval = timeout;
    return r;
}

// What one task handler received, handed to the test thread.
struct Ending {
    std::optional<std::string> value{};  // body, or the location's contents for a download
    std::optional<zk::HTTPURLResponse> response{};
    std::optional<zk::URLError> error{};
    // Filled in by downloadInto() alone. Endings built by the other handlers leave this and the
    // next flag false, so a false there says nothing about the task.
    bool onSharedPool = false;
    bool locationExistedWithMode0600 = false;
    // Just the path. By the time the test thread looks, the session may have removed the file,
    // which is why downloadInto() reads the contents into value while the handler still runs.
    std::optional<std::string> location{};
};

// Each test gets a fresh server, so its request and connection counts start from zero, while most
// tests go through the same URLSession::shared(). Tests that cancel everything, destroy the
// session or need their own limits make a session of their own.
class URLSessionTest : public ::testing::Test {
  protected:
    TestServer server;
    ScratchFolder scratch;
};

TEST_F(URLSessionTest, DeliversStatusHeadersAndBodyOfAnyStatus) {
    // Every case puts the header under test first in its list, since the expected value is taken
    // from headers.at(0). Its spelling changes from case to case while the lookup below stays the
    // same.
    struct Case {
        const char* name;
        Reply reply;
    } cases[] = {
        {"ok", {.status = 200, .headers = {{"X-Custom", "one"}}, .body = "hello"}},
        {"not found with body",
         {.status = 404, .headers = {{"x-custom", "two"}}, .body = "missing"}},
        {"server error, empty", {.status = 500, .headers = {{"X-CUSTOM", "three"}}}},
        {"no content", {.status = 204, .headers = {{"X-Custom", " padded "}}}},
        {"binary body",
         {.status = 200, .headers = {{"X-Custom", "b"}}, .body = std::string("\0\xff\x01", 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/r", c.reply);
        auto [body, response] = zk::blockOn(zk::URLSession::shared().data(get(server.url("/r"))));
        EXPECT_EQ(response.statusCode, c.reply.status);
        // Compares whole strings with their lengths, so the binary case, built with an explicit
        // length of 3 because it starts with a zero byte, is checked to its last byte.
        EXPECT_EQ(body, c.reply.body);
        // Looked up without regard to case; surrounding blanks are not part of a value.
        auto expected = c.reply.headers.at(0).second;
        // Trims the scripted value in two steps: " padded " first becomes "padded ", then the last
        // non-blank is at index 5 and erasing from 6 leaves "padded". The order of the two does
        // not matter, but both are needed for that case.
        expected.erase(0, expected.find_first_not_of(' '));
        expected.erase(expected.find_last_not_of(' ') + 1);
        EXPECT_EQ(response.value("x-Custom"), expected);
        EXPECT_EQ(response.value("X-Absent"), std::nullopt);
    }
}

TEST_F(URLSessionTest, SendsMethodAndHeadersWithoutBodyOrExpect) {
    // PUT and POST are in the list because they are the methods for which an HTTP client is likely
    // to add a body, a Content-Type or an Expect header unasked.
    for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = get(server.url("/m?a=1"));
        r.httpMethod = method;
        r.setValue("secret-token", "X-Zolvin-Token");
        auto [body, response] = zk::blockOn(zk::URLSession::shared().data(r));
        EXPECT_EQ(response.statusCode, 404);  // unscripted path
        // blockOn() returns after the answer has come, and nothing else talks to this server, so
        // the last recorded request is the one just made.
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, "/m?a=1");
        EXPECT_EQ(seen.header("x-zolvin-token"), "secret-token");
        EXPECT_EQ(seen.bodySize, 0u);
        EXPECT_EQ(seen.header("Expect"), std::nullopt);
        EXPECT_EQ(seen.header("Cookie"), std::nullopt);
        EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
    }
}

TEST_F(URLSessionTest, ReusesOneConnectionForSequentialRequests) {
    server.route("/r", Reply{.body = "x"});
    // Each request is finished before the next starts, so there is an idle connection to take up
    // again. Requests that overlap need one each, as HoldsHundredsOfRequestsAtOnce shows.
    for (int i = 0; i < 20; ++i) zk::blockOn(zk::URLSession::shared().data(get(server.url("/r"))));
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST_F(URLSessionTest, FollowsNoRedirect) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.route("/from",
                     Reply{.status = status, .headers = {{"Location", server.url("/to")}}});
        // Counted afresh in every round because the server keeps the requests of earlier statuses.
        // A followed redirect would show twice: as a second new request and as an entry for "/to".
        auto before = server.requests().size();
        auto [body, response] =
            zk::blockOn(zk::URLSession::shared().data(get(server.url("/from"))));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.value("Location"), server.url("/to"));
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_TRUE(server.requests("/to").empty());
    }
}

TEST_F(URLSessionTest, ReportsEachFailureWithItsURLErrorCode) {
    ClosedPort closed;
    std::string closedURL = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
    // Held for 3 s, longer than both limits used against it (1 s and 0.3 s), so the limit runs out
    // before the first byte.
    server.route("/held", Reply{.body = "late", .holdFor = 3s});
    // The body is a hundred times longer than the cut, so the connection closes well inside it and
    // not at its end.
    server.route("/cut", Reply{.body = std::string(100000, 'a'), .cutAfter = 1000});
    server.route("/garbage", Reply{.raw = "this is not HTTP\r\n\r\n"});
    server.route("/nothing", Reply{.raw = ""});
    // Where libcurl itself saw the failure, its own words come along.
    const bool curlSaysWhy = true;
    // withCurlsText stays false for the timeouts and the refused schemes; for those the test makes
    // no demand on the debug text.
    struct Case {
        const char* name;
        std::string url;
        double timeout;
        zk::URLError::Code expected;
        bool withCurlsText = false;
    } cases[] = {
        {"nothing listening", closedURL, 60, zk::URLError::cannotConnectToHost, curlSaysWhy},
        {"no byte within the idle limit", server.url("/held"), 1, zk::URLError::timedOut},
        {"a limit below one second", server.url("/held"), 0.3, zk::URLError::timedOut},
        {"body cut by a closed connection", server.url("/cut"), 60,
         zk::URLError::networkConnectionLost, curlSaysWhy},
        {"not HTTP", server.url("/garbage"), 60, zk::URLError::badServerResponse, curlSaysWhy},
        {"closed without an answer", server.url("/nothing"), 60,
         zk::URLError::networkConnectionLost, curlSaysWhy},
        {"another scheme", "file:///etc/hostname", 60, zk::URLError::unsupportedURL},
        {"https is not spoken", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", 60,
         zk::URLError::unsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request that succeeds first: the failure comes on a kept handle.
        zk::blockOn(zk::URLSession::shared().data(get(server.url("/none"))));
        // The https case points at the port of the running server, so its unsupportedURL cannot be
        // mistaken for a refused connection: the scheme alone has to decide.
        auto error = urlErrorOf(zk::URLSession::shared().data(get(c.url, c.timeout)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSURLErrorDomain");
        EXPECT_EQ(error->code(), c.expected);
        if (c.withCurlsText) {
            auto it = error->userInfo().find("NSDebugDescription");
            // These three are checked in order, each guarding the next: the iterator is
            // dereferenced just after it is known to be valid, and the text just after it is known
            // to exist.
            ASSERT_NE(it, error->userInfo().end());
            ASSERT_TRUE(it->second.text());
            EXPECT_FALSE(it->second.text()->empty());
        }
    }
}

TEST_F(URLSessionTest, TimeoutIsAnIdleLimitNotALimitOnTheWholeTransfer) {
    // 10 pieces 300 ms apart: 3 s in all, never 1 s without a byte.
    server.route("/slow", Reply{.body = "0123456789", .dripBytes = 1, .dripEvery = 300ms});
    // The limit of 1 s is above the 0.3 s gap but below the 3 s total, so a limit on the whole
    // transfer would cut the body after a few digits.
    auto [body, response] = zk::blockOn(zk::URLSession::shared().data(get(server.url("/slow"), 1)));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body, "0123456789");
}

TEST_F(URLSessionTest, RefusesAHeaderThatCarriesALineBreak) {
    // The three ways to break a line: CR LF, LF alone and CR alone. The first would put a header
    // of its own on the wire if it were passed on as it is.
    for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
        SCOPED_TRACE(value);
        auto r = get(server.url("/r"));
        r.setValue(value, "X-Zolvin-Token");
        auto error = urlErrorOf(zk::URLSession::shared().data(r));
        ASSERT_TRUE(error);
        // The exact code is left open; the one thing ruled out is cancelled, which would make a
        // refused request look like one that the caller gave up.
        EXPECT_NE(error->code(), zk::URLError::cancelled);
    }
    // Looked at after the loop, so it covers all three values: not one request may have reached
    // the server, not even with the value cut short.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, ResumesTheAwaitingTaskOnItsPool) {
    server.route("/r", Reply{.body = "x"});
    zk::ThreadPool pool(2);
    // The URL and the pool go in as parameters, which a coroutine copies into its own frame.
    // Captures would stay in the lambda object and be valid just as long as that object is.
    auto where = zk::blockOn(
        [](std::string url, zk::ThreadPool* expected) -> zk::Task<bool> {
            auto result = co_await zk::URLSession::shared().data(get(url));
            // Evaluated after the co_await, so current() names the pool the coroutine was resumed
            // on, not the one it started on. The body is checked too, so that a wrong answer
            // cannot pass.
            co_return zk::ThreadPool::current() == expected&& result.first == "x";
        }(server.url("/r"), &pool),
        pool);
    EXPECT_TRUE(where);
}

TEST_F(URLSessionTest, HoldsHundredsOfRequestsAtOnce) {
    // Echoes the query, so every answer can be matched to its request, and holds it for a second,
    // which gives the loop below time to put all the requests on the wire before the first is
    // answered.
    server.route("/held", [](const RecordedRequest& r) {
        return Reply{.body = r.query.value_or(""), .holdFor = 1s};
    });
    constexpr int kCount = 300;
    std::vector<std::future<std::string>> answers;
    std::vector<std::shared_ptr<std::promise<std::string>>> promises;
    for (int i = 0; i < kCount; ++i) {
        // Shared between this loop and the handler, since the handler runs after the loop has
        // moved on to the next request.
        auto p = std::make_shared<std::promise<std::string>>();
        answers.push_back(p->get_future());
        auto task = zk::URLSession::shared().dataTask(
            get(server.url("/held?" + std::to_string(i))),
            [p](std::optional<zk::Data> body, std::optional<zk::HTTPURLResponse>,
                std::optional<zk::URLError> e) {
                // A failure becomes text such as "error 5", which cannot equal a bare number. It
                // therefore shows up as a mismatch in the test thread, and the promise is still
                // kept, so that no get() waits for ever.
                p->set_value(body ? *body : "error " + std::to_string(e ? e->code() : 0));
            });
        task->resume();
    }
    // Taken in the order of sending, whatever the order of the answers: get() blocks until that
    // one handler has run.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(answers[i].get(), std::to_string(i));
    // They were all open together: one connection each, none waited for another.
    EXPECT_EQ(server.connectionsAccepted(), static_cast<std::size_t>(kCount));
}

// Runs a task made with the given handler and waits for the handler's call.
template <typename Make>
Ending run(Make make) {
    // The handler must keep the promise exactly once. Without a call, get() below does not return;
    // a second call would make set_value throw. The task is local here, so a caller that wants its
    // progress afterwards keeps a copy from inside make.
    auto done = std::make_shared<std::promise<Ending>>();
    auto future = done->get_future();
    auto task = make(done);
    task->resume();
    return future.get();
}

std::shared_ptr<zk::URLSessionTask> downloadInto(zk::URLSession& session, zk::URLRequest r,
                                                 std::shared_ptr<std::promise<Ending>> done) {
    // All that needs the file or the handler's thread is gathered inside the handler, and the
    // promise is kept last. Once the test thread wakes, the file may be gone and current() would
    // describe another thread.
    return session.downloadTask(
        r, [done](std::optional<std::string> location, std::optional<zk::HTTPURLResponse> response,
                  std::optional<zk::URLError> error) {
            Ending e;
            e.location = location;
            if (location) {
                struct stat st {};
                // Masks out everything but the permission bits, so 0600 means read and write for
                // the owner and nothing for others; a mode of 0644 fails. S_ISREG excludes a
                // folder or a link target of another kind.
                e.locationExistedWithMode0600 = ::stat(location->c_str(), &st) == 0 &&
                                                (st.st_mode & 0777) == 0600 && S_ISREG(st.st_mode);
                e.value = readFile(*location);
            }
            e.response = response;
            e.error = error;
            e.onSharedPool = zk::ThreadPool::current() == &zk::ThreadPool::shared();
            done->set_value(std::move(e));
        });
}

TEST_F(URLSessionTest, DownloadStreamsIntoAPrivateFileRemovedAfterTheHandler) {
    // A folder apart from scratch, which holds the big source file. With the override in place,
    // whatever is listed here was put there during this test, so an empty listing means that
    // nothing was left behind.
    ScratchFolder temporary;
    TemporaryDirectoryOverride override(temporary.path());
    // 3 MiB and 7 bytes, 3145735 in all: an odd size, so the last piece does not fill a buffer of
    // even size.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers of a power
    // of two. A piece that was lost, repeated or swapped would change the contents.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    std::string bigFile = scratch.write("big", big);
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"small", {.body = "contents"}, "contents"},
        {"empty", {}, ""},
        {"error status still has its body",
         {.status = 404, .body = "no such file"},
         "no such file"},
        {"streamed from a file", {.bodyFile = bigFile}, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/d", c.reply);
        std::shared_ptr<zk::URLSessionTask> task;
        // Keeps the task beyond run(), which holds it just until the handler has been called; the
        // progress is read from it further down.
        auto ending = run([&](auto done) {
            task = downloadInto(zk::URLSession::shared(), get(server.url("/d")), done);
            return task;
        });
        ASSERT_FALSE(ending.error) << ending.error->localizedDescription();
        ASSERT_TRUE(ending.location);
        EXPECT_TRUE(ending.locationExistedWithMode0600);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data,
        // as EXPECT_EQ would.
        EXPECT_TRUE(ending.value == c.expected);
        EXPECT_EQ(ending.response->statusCode, c.reply.status);
        EXPECT_EQ(std::filesystem::path(*ending.location).parent_path(), temporary.path());
        // On the session's callback queue, a serial queue on the shared pool.
        EXPECT_TRUE(ending.onSharedPool);
        auto progress = task->progress();
        // Holds for the empty body as well, where there are no bytes to form a fraction from.
        EXPECT_EQ(progress->fractionCompleted(), 1.0);
        // The handler has returned, so the session has removed its file.
        syncWithSession(server);
        EXPECT_TRUE(temporary.names().empty());
    }
}

TEST_F(URLSessionTest, FailedDownloadHandsOverNoFileAndLeavesNone) {
    ScratchFolder temporary;
    TemporaryDirectoryOverride override(temporary.path());
    // 1 MiB, cut after 4096 bytes, so the failure comes once the body has begun and there may be a
    // part of a file to remove.
    server.route("/cut", Reply{.body = std::string(1 << 20, 'a'), .cutAfter = 4096});
    auto ending = run([&](auto done) {
        return downloadInto(zk::URLSession::shared(), get(server.url("/cut")), done);
    });
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->code(), zk::URLError::networkConnectionLost);
    EXPECT_FALSE(ending.location);
    // A further round trip through the same session before the folder is listed. The handler's
    // call alone does not say that the clean-up behind it is over.
    zk::blockOn(zk::URLSession::shared().data(get(server.url("/none"))));
    EXPECT_TRUE(temporary.names().empty());
}

TEST_F(URLSessionTest, CancelEndsATaskWithTheCancelledError) {
    ScratchFolder temporary;
    TemporaryDirectoryOverride override(temporary.path());
    server.route("/endless",
                 Reply{.body = "start", .dripBytes = 1024, .dripEvery = 10ms, .endless = true});
    server.route("/held", Reply{.holdFor = 30s});
    // The cases differ in the moment of the cancel: while body bytes flow, before any answer, and
    // before the task has started at all. The last expects the same single call of the handler as
    // the others.
    struct Case {
        const char* name;
        const char* path;
        bool download;
        bool beforeResume;
    } cases[] = {
        {"download in the middle of an endless body", "/endless", true, false},
        {"data task waiting for its answer", "/held", false, false},
        {"download cancelled before it was resumed", "/endless", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's list grows over the cases, so the wait below is relative. The first case
        // waits for request 1; with its closing request to "/none" the count is 2, and the second
        // waits for the third.
        auto before = server.requests().size();
        // Despite its name it carries the ending, not the start.
        auto started = std::make_shared<std::promise<Ending>>();
        auto future = started->get_future();
        std::shared_ptr<zk::URLSessionTask> task;
        if (c.download) {
            task = downloadInto(zk::URLSession::shared(), get(server.url(c.path)), started);
        } else {
            task = zk::URLSession::shared().dataTask(
                get(server.url(c.path)),
                [started](std::optional<zk::Data>, std::optional<zk::HTTPURLResponse> response,
                          std::optional<zk::URLError> error) {
                    started->set_value(Ending{.response = response, .error = error});
                });
        }
        if (c.beforeResume) {
            // The resume() after it is part of the case: a task cancelled while suspended must
            // still report its ending, or future.get() below would wait for ever.
            task->cancel();
            task->resume();
        } else {
            task->resume();
            // Without this wait the cancel could overtake the request, and the case would test the
            // same thing as the one cancelled before its resume.
            ASSERT_TRUE(server.waitForStarted(before + 1));
            // Cancelled from a thread of its own: any thread may.
            std::thread([task] { task->cancel(); }).join();
        }
        auto ending = future.get();
        ASSERT_TRUE(ending.error);
        EXPECT_EQ(ending.error->code(), zk::URLError::cancelled);
        EXPECT_FALSE(ending.location);
        // Were the handler called again, its set_value would throw, because the promise has been
        // kept already.
        task->cancel();  // after the end: nothing happens
        zk::blockOn(zk::URLSession::shared().data(get(server.url("/none"))));
        EXPECT_TRUE(temporary.names().empty());
    }
}

TEST_F(URLSessionTest, CancellingTheTaskProgressCancelsTheTask) {
    server.route("/held", Reply{.holdFor = 30s});
    auto done = std::make_shared<std::promise<Ending>>();
    auto future = done->get_future();
    auto task = zk::URLSession::shared().dataTask(
        get(server.url("/held")),
        [done](std::optional<zk::Data>, std::optional<zk::HTTPURLResponse>,
               std::optional<zk::URLError> e) { done->set_value(Ending{.error = e}); });
    task->resume();
    ASSERT_TRUE(server.waitForStarted(1));
    // The task itself is not touched from here on; the ending can come only from the cancel passed
    // on by its progress object.
    task->progress()->cancel();
    auto ending = future.get();
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->code(), zk::URLError::cancelled);
}

TEST_F(URLSessionTest, CancelAllTasksEndsAwaitingRequestsWithTheCancelledError) {
    server.route("/held", Reply{.holdFor = 30s});
    // A session of its own, since cancelAllTasks() on the shared one would reach beyond this test.
    zk::URLSession session;
    // The helper waits for the request to end, so it needs a thread of its own. The lambda refers
    // to locals of the test, which is fine because pending.get() returns before they go.
    auto pending = std::async(std::launch::async,
                              [&] { return urlErrorOf(session.data(get(server.url("/held")))); });
    // The request must be under way first: cancelAllTasks() called too early could find nothing to
    // cancel, and the request would then be held for 30 s.
    ASSERT_TRUE(server.waitForStarted(1));
    session.cancelAllTasks();
    auto error = pending.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), zk::URLError::cancelled);
}

TEST_F(URLSessionTest, UploadStreamsTheFileWithItsLengthAnnounced) {
    // 5 MiB and 3 bytes, so that the file is sent in several pieces and the last one is not full.
    std::string big(5 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
    // Lets the server keep the largest upload whole, so that the comparison with seen.body covers
    // every byte and not just the size.
    server.setBodyKeepLimit(big.size());
    server.route("/u", [](const RecordedRequest& r) {
        return Reply{.status = 201, .body = std::to_string(r.bodySize)};
    });
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {{"empty", ""}, {"small", "hello"}, {"several buffers", big}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same name, so each upload must take its length from the file as
        // it is now: 0, then 5, then 5242883 bytes.
        std::string file = scratch.write("up", c.contents);
        auto r = get(server.url("/u?name=x"));
        r.httpMethod = "PUT";
        std::shared_ptr<zk::URLSessionTask> task;
        auto ending = run([&](auto done) {
            task = zk::URLSession::shared().uploadTask(
                r, file,
                [done](std::optional<zk::Data> body, std::optional<zk::HTTPURLResponse> response,
                       std::optional<zk::URLError> error) {
                    done->set_value(Ending{.value = body, .response = response, .error = error});
                });
            return task;
        });
        ASSERT_FALSE(ending.error) << ending.error->localizedDescription();
        EXPECT_EQ(ending.response->statusCode, 201);
        EXPECT_EQ(ending.value, std::to_string(c.contents.size()));
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, "PUT");
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.contents.size()));
        EXPECT_EQ(seen.header("Expect"), std::nullopt);
        EXPECT_EQ(seen.bodySize, c.contents.size());
        EXPECT_TRUE(seen.body == c.contents);
        // An empty file counts as one unit, since with a total of 0 there would be no fraction to
        // complete. "hello" has a total of 5.
        EXPECT_EQ(task->progress()->totalUnitCount(), std::max<std::int64_t>(c.contents.size(), 1));
        EXPECT_EQ(task->progress()->fractionCompleted(), 1.0);
        // The source belongs to the caller and is left as it was.
        EXPECT_TRUE(readFile(file) == c.contents);
    }
}

TEST_F(URLSessionTest, UploadOfAFileThatCannotBeOpenedSendsNothing) {
    // Makes the target of the second case: a path that exists and yet cannot be sent as a file, to
    // be told apart from one that does not exist.
    std::filesystem::create_directory(scratch.file("folder"));
    struct Case {
        const char* name;
        std::string file;
        zk::URLError::Code expected;
    } cases[] = {
        {"missing", scratch.file("missing"), zk::URLError::fileDoesNotExist},
        {"a folder", scratch.file("folder"), zk::URLError::fileIsDirectory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get(server.url("/u"));
        r.httpMethod = "PUT";
        auto ending = run([&](auto done) {
            return zk::URLSession::shared().uploadTask(
                r, c.file,
                [done](std::optional<zk::Data> body, std::optional<zk::HTTPURLResponse> response,
                       std::optional<zk::URLError> error) {
                    done->set_value(Ending{.value = body, .response = response, .error = error});
                });
        });
        ASSERT_TRUE(ending.error);
        EXPECT_EQ(ending.error->code(), c.expected);
        EXPECT_FALSE(ending.value);
        EXPECT_FALSE(ending.response);
    }
    // Both files fail before anything goes on the wire, so the server has seen no request from
    // either case.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, DestroyingASessionCancelsItsTasks) {
    server.route("/held", Reply{.holdFor = 30s});
    auto done = std::make_shared<std::promise<Ending>>();
    auto future = done->get_future();
    {
        // The block exists to end the session's life while its request is still held. The task
        // pointer, declared later, goes first, so the handler's call is owed to the session's
        // destructor. The promise and future live outside and outlast both.
        zk::URLSession session;
        auto task = session.dataTask(
            get(server.url("/held")),
            [done](std::optional<zk::Data>, std::optional<zk::HTTPURLResponse>,
                   std::optional<zk::URLError> e) { done->set_value(Ending{.error = e}); });
        task->resume();
        ASSERT_TRUE(server.waitForStarted(1));
    }
    auto ending = future.get();
    ASSERT_TRUE(ending.error);
    EXPECT_EQ(ending.error->code(), zk::URLError::cancelled);
}

// A data or upload task's handler that hands the ending to the test thread.
zk::DataTaskHandler handingOver(std::shared_ptr<std::promise<Ending>> done) {
    // Holds the promise by shared pointer, so the handler may outlive the test's own pointer. It
    // keeps the promise on every call and is thus good for one task.
    return [done](std::optional<zk::Data> body, std::optional<zk::HTTPURLResponse> response,
                  std::optional<zk::URLError> error) {
        done->set_value(Ending{.value = body, .response = response, .error = error});
    };
}

TEST_F(URLSessionTest, ASlowHandlerHoldsUpNoTransfer) {
    server.route("/first", Reply{.body = "a"});
    server.route("/second", Reply{.body = "b"});
    std::promise<void> entered, release;
    // A plain future can be moved but not copied. The shared one can be copied into the handler,
    // which then does not depend on the test's variable.
    auto released = release.get_future().share();
    auto first = zk::URLSession::shared().dataTask(get(server.url("/first")),
                                                   [&entered, released](auto&&...) {
                                                       entered.set_value();
                                                       // Bounded, so that the handler gives its thread back
                                                       // even if the test stops before the release. It must
                                                       // be longer than the 10 s wait below, or the second
                                                       // request could be answered after the handler has
                                                       // ended and prove nothing.
                                                       released.wait_for(20s);
                                                   });
    first->resume();
    entered.get_future().wait();
    // While that handler runs, a request with a short idle limit is answered
    // (awaited on a pool of its own: the handler holds a worker of the
    // shared one).
    zk::ThreadPool pool(1);
    // On a thread of its own because blockOn() blocks; the test thread stays free to time the wait
    // and to release the handler.
    auto second = std::async(std::launch::async, [&] {
        return zk::blockOn(zk::URLSession::shared().data(get(server.url("/second"), 1)), pool);
    });
    // Remembered here and checked after the release. If the second request does hang on the
    // handler, it can then still finish, and second.get() returns.
    bool answered = second.wait_for(10s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered);
    try {
        // get() rethrows what the request threw. Catching it here turns a failed request into a
        // readable test failure with its description.
        EXPECT_EQ(second.get().first, "b");
    } catch (const zk::URLError& e) {
        ADD_FAILURE() << "the second request failed: " << e.localizedDescription();
    }
}

// A small ext4 file system in an image of its own, mounted through a loop
// device for the test's life, that can be frozen: while frozen, every write
// to it blocks until it is thawed. Root only; mounted() says whether it is.
class FreezableDisk {
  public:
    // Gives up quietly at the first step that does not work and leaves mounted_ false, so the test
    // can skip instead of failing. Without root nothing but the mount point's folder is made.
    explicit FreezableDisk(const std::filesystem::path& under)
        : image_(under / "disk.img"), at_(under / "disk") {
        std::filesystem::create_directories(at_);
        if (::geteuid() != 0) return;
        {
            int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            // Sets the length without writing data: 64 << 20 is 67108864 bytes, room enough for
            // the 24 MiB that the test downloads onto it.
            if (fd < 0 || ::ftruncate(fd, off_t{64} << 20) != 0) return;
            ::close(fd);
        }
        // The second command runs only if the first succeeded, so an image without a file system
        // is not mounted.
        mounted_ = run("mkfs.ext4 -q -F '" + image_.string() + "'") &&
                   run("mount -o loop '" + image_.string() + "' '" + at_.string() + "'");
    }
    // A copy would thaw and unmount the same disk a second time.
    FreezableDisk(const FreezableDisk&) = delete;
    FreezableDisk& operator=(const FreezableDisk&) = delete;
    ~FreezableDisk() {
        // Must come before the unmount: writes that the freeze blocks have to be able to finish,
        // and they hold the file system busy until then.
        thaw();
        // A file the test left open must not keep the image mounted.
        if (mounted_ && !run("umount '" + at_.string() + "'")) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return at_; }
    // Stores the outcome and returns it, so a freeze that did not happen is not thawed later.
    bool freeze() { return frozen_ = run("fsfreeze -f '" + at_.string() + "'"); }
    void thaw() {
        // Clears the flag while reading it, so the destructor's call after an explicit thaw does
        // nothing.
        if (std::exchange(frozen_, false)) run("fsfreeze -u '" + at_.string() + "'");
    }

  private:
    static bool run(const std::string& command) {
        // True only if the shell could be started and the command ended with status 0; its output
        // is dropped to keep the test log readable.
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::filesystem::path image_, at_;
    bool mounted_ = false;
    bool frozen_ = false;
};

TEST_F(URLSessionTest, ADownloadOntoAStalledDiskHoldsUpNoOtherTransfer) {
    FreezableDisk disk(scratch.path());
    if (!disk.mounted()) GTEST_SKIP() << "needs root, a loop device and mkfs.ext4";
    // 24 << 20 is 25165824 bytes, or 96 pieces of 256 KiB. At one piece every 10 ms that takes
    // about a second, long enough for the freeze to fall inside the transfer.
    std::string body(24 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
    // Dripped, so that most of it comes after the disk stalls.
    server.route("/big", Reply{.body = body, .dripBytes = 256 << 10, .dripEvery = 10ms});
    server.route("/small", Reply{.body = "s"});
    auto done = std::make_shared<std::promise<Ending>>();
    auto ending = done->get_future();
    // The folder argument puts the download on the freezable disk, while the rest of the test
    // stays on ordinary storage.
    auto download = zk::URLSession::shared().downloadTask(
        get(server.url("/big")), disk.path().string(),
        [done](std::optional<std::string> location, std::optional<zk::HTTPURLResponse>,
               std::optional<zk::URLError> error) {
            Ending e;
            if (location) e.value = readFile(*location);
            e.error = error;
            done->set_value(std::move(e));
        });
    download->resume();
    // The file is made before the request goes out; from here on, writing
    // its bytes blocks until the thaw.
    ASSERT_TRUE(server.waitForRequests("/big", 1));
    ASSERT_TRUE(disk.freeze());
    // Meanwhile, short requests with a short idle limit are answered, one
    // after the other (awaited on a pool of their own: a worker of the shared
    // pool may be the one waiting for the disk).
    zk::ThreadPool pool(1);
    auto shortOnes = std::async(std::launch::async, [&] {
        int answered = 0;
        // Five in a row rather than one, so that a request slipping through just before the first
        // write blocks does not decide the test.
        for (int i = 0; i < 5; ++i)
            answered +=
                zk::blockOn(zk::URLSession::shared().data(get(server.url("/small"), 5)), pool)
                    .first == "s";
        return answered;
    });
    bool inTime = shortOnes.wait_for(20s) == std::future_status::ready;
    // A wait of zero only asks whether the ending is there. If it were, the disk had not stalled
    // the download and the short requests would prove nothing.
    EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout) << "the download ended early";
    // Before any get(): if the short requests do hang on the disk, they can finish only now. That
    // is why inTime is taken before the thaw and checked after it.
    disk.thaw();
    EXPECT_TRUE(inTime) << "short requests waited for the stalled disk";
    try {
        EXPECT_EQ(shortOnes.get(), 5);
    } catch (const zk::URLError& e) {
        ADD_FAILURE() << "a short request failed: " << e.localizedDescription();
    }
    // Once thawed, the download ends whole.
    ASSERT_EQ(ending.wait_for(60s), std::future_status::ready);
    Ending e = ending.get();
    ASSERT_FALSE(e.error) << e.error->localizedDescription();
    EXPECT_TRUE(e.value == body);
}

// A small tmpfs mounted for the test's life (root only); mounted() says
// whether it is.
class TmpfsMount {
  public:
    explicit TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        // Needs no tool or image, only the right to mount; when the call is refused, mounted()
        // stays false and the test skips.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() {
        // Whatever the test left mounted goes, even while still busy.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return at_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// When a download's handler runs, nothing of the session's holds its file
// open any more: the handler can unmount the file system the file is on.
TEST_F(URLSessionTest, ADownloadsFileIsClosedBeforeItsHandlerRuns) {
    // 8 MiB, which fits the 64 MiB tmpfs. The endless body is cancelled a little after 3 MiB, so
    // it does not fill the disk either.
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 241);
    server.route("/whole", Reply{.bodyFile = scratch.write("whole", body)});
    server.route("/endless",
                 Reply{.body = "start", .dripBytes = 256 << 10, .dripEvery = 5ms, .endless = true});
    struct Case {
        const char* name;
        const char* path;
        bool placed;
        bool cancelled;
    } cases[] = {
        {"download", "/whole", false, false},
        {"placed download", "/whole", true, false},
        {"download cancelled in the middle of its body", "/endless", false, true},
        {"placed download cancelled in the middle of its body", "/endless", true, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mount point for every round (disk0, disk1 and so on), so a file system that one
        // case could not unmount does not get in the way of the next.
        TmpfsMount disk(scratch.path() / ("disk" + std::to_string(round++)));
        if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        struct Seen {
            std::optional<zk::URLError> error;
            std::optional<std::string> contents;  // of a whole download
            // Starts at -1, which is neither success nor an errno value.
            int unmountError = -1;                // 0: the handler could unmount
        };
        auto done = std::make_shared<std::promise<Seen>>();
        auto seen = done->get_future();
        const std::string placedPath = (disk.path() / "placed").string();
        // Reads what landed, then unmounts the file system it is on.
        auto finish = [done, at = disk.path()](std::optional<std::string> file,
                                               std::optional<zk::URLError> error) {
            Seen s;
            s.error = error;
            // Has to come before the unmount, after which the path leads nowhere. After a failure
            // there is no whole file to read, so contents stays empty.
            if (!error && file) s.contents = readFile(*file);
            // Without flags an unmount fails with EBUSY while a file on it is open, so the result
            // itself tells whether a descriptor is left. A lazy unmount, as in the destructor,
            // would succeed regardless. errno is saved before another call can change it.
            s.unmountError = ::umount2(at.c_str(), 0) == 0 ? 0 : errno;
            done->set_value(std::move(s));
        };
        std::shared_ptr<zk::URLSessionTask> task;
        if (c.placed) {
            // The test's own descriptor would keep the file system busy just as the session's
            // would, so it is closed right after the task is made and before it is resumed.
            int fd = ::open(placedPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            task = zk::URLSession::shared().placedDownloadTask(
                get(server.url(c.path)), fd,
                [](const zk::HTTPURLResponse&) {
                    return zk::BodyPlacement{.kind = zk::BodyPlacement::Kind::file};
                },
                nullptr,
                [finish, placedPath](std::optional<zk::Data>, std::optional<zk::HTTPURLResponse>,
                                     std::optional<zk::URLError> error) {
                    // A placed download's handler is given no location, so the path the test
                    // opened itself is passed on.
                    finish(placedPath, error);
                });
            // The caller's own descriptor may go at once.
            ::close(fd);
        } else {
            task = zk::URLSession::shared().downloadTask(
                get(server.url(c.path)), disk.path().string(),
                [finish](std::optional<std::string> location, std::optional<zk::HTTPURLResponse>,
                         std::optional<zk::URLError> error) { finish(location, error); });
        }
        task->resume();
        if (c.cancelled) {
            // Cancelled once several chunks went to the file, with more
            // still coming.
            for (int i = 0; i < 2000 && task->progress()->completedUnitCount() < (3 << 20); ++i)
                std::this_thread::sleep_for(5ms);
            // The loop above gives up after 2000 rounds of 5 ms, about 10 s, so it may end without
            // the bytes; this line tells the two apart. 3 << 20 is 3145728 bytes, or 12 chunks of
            // 256 KiB.
            ASSERT_GE(task->progress()->completedUnitCount(), 3 << 20);
            task->cancel();
        }
        ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
        Seen s = seen.get();
        if (c.cancelled) {
            ASSERT_TRUE(s.error);
            EXPECT_EQ(s.error->code(), zk::URLError::cancelled);
        } else {
            ASSERT_FALSE(s.error) << s.error->localizedDescription();
            // Shows that closing the file early did not cost any bytes: all 8 MiB were readable in
            // the handler, before the unmount.
            EXPECT_TRUE(s.contents == body);
        }
        EXPECT_EQ(s.unmountError, 0)
            << "unmounting in the handler: " << std::strerror(s.unmountError);
    }
}

TEST_F(URLSessionTest, AnUploadFromAFIFOIsRefusedWithoutHoldingUpTheNetworkThread) {
    std::string fifo = scratch.file("fifo");
    // Opening a FIFO for reading blocks until somebody opens it for writing, and here nobody does.
    // An upload that simply opened its file would stop the thread it does that on.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    server.route("/r", Reply{.body = "x"});
    auto r = get(server.url("/u"));
    r.httpMethod = "PUT";
    auto done = std::make_shared<std::promise<Ending>>();
    auto ending = done->get_future();
    auto upload = zk::URLSession::shared().uploadTask(r, fifo, handingOver(done));
    upload->resume();
    // An ordinary request started while the upload is being dealt with. Its idle limit of 5 s is
    // below the 10 s wait, so a stuck session would show as a failure or as a request that has not
    // ended.
    auto other = std::async(std::launch::async, [&] {
        return failureOf(zk::URLSession::shared().data(get(server.url("/r"), 5)));
    });
    bool otherEnded = other.wait_for(10s) == std::future_status::ready;
    bool uploadEnded = ending.wait_for(10s) == std::future_status::ready;
    if (!uploadEnded) {
        // Releases an open that waits for a writer, so that the test can end.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // With O_NONBLOCK the open fails at once when no reader is waiting, so this way out cannot
        // block either.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(otherEnded);
    // A null failure means that the request succeeded, which is more than having ended.
    EXPECT_EQ(other.get(), nullptr);
    ASSERT_TRUE(uploadEnded);
    auto e = ending.get();
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->code(), zk::URLError::cannotOpenFile);
    EXPECT_TRUE(server.requests("/u").empty());
}

TEST_F(URLSessionTest, AnUploadWhoseFileShrinksWhileSentFailsAtOnce) {
    // A sparse file far larger than what moves before it is cut short.
    std::string file = scratch.file("shrinking");
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 16 << 30 is 17179869184 bytes of length with hardly any disk space behind it, so the
        // upload is still far from its end when the file is cut.
        ASSERT_EQ(::ftruncate(fd, off_t(16) << 30), 0);
        ::close(fd);
    }
    server.route("/u", Reply{.status = 201});
    // An idle limit of an hour, far beyond the wait of 20 s, so an ending within that wait cannot
    // come from the limit.
    auto r = get(server.url("/u"), 3600);
    r.httpMethod = "PUT";
    auto done = std::make_shared<std::promise<Ending>>();
    auto ending = done->get_future();
    auto upload = zk::URLSession::shared().uploadTask(r, file, handingOver(done));
    upload->resume();
    // The length has been announced by now. Cutting the file earlier would give an upload of 1000
    // bytes with nothing wrong about it.
    ASSERT_TRUE(server.waitForStarted(1));
    ASSERT_EQ(::truncate(file.c_str(), 1000), 0);
    // Ends now, not when the idle limit of an hour passes.
    bool ended = ending.wait_for(20s) == std::future_status::ready;
    // Stops the transfer before the assertion leaves the test, so that it does not run on into the
    // following tests.
    if (!ended) upload->cancel();
    ASSERT_TRUE(ended);
    auto e = ending.get();
    ASSERT_TRUE(e.error);
    // The fault lies with the file, so it is reported by a file code and not as a lost connection.
    EXPECT_EQ(e.error->code(), zk::URLError::cannotOpenFile);
}

TEST_F(URLSessionTest, AnAnswerBeyondWhatMemoryMayHoldFailsAsABadAnswer) {
    constexpr std::size_t kLimit = 64 * 1024;
    zk::URLSession session(zk::URLSessionConfiguration{.maximumBodyInMemory = kLimit});
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // Each line adds 10 + 1000 + 2 = 1012 bytes until twice the allowed size is reached. No blank
    // line follows, so the headers do not end within what is sent.
    while (manyHeaders.size() < 2 * zk::URLSession::kMaximumHeaderBytes)
        manyHeaders += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    struct Case {
        const char* name;
        Reply reply;
        // Empty for the case that must succeed. Together the first two cases pin the edge: 65536
        // bytes pass and 65537 do not.
        std::optional<zk::URLError::Code> expected;
    } cases[] = {
        {"a body of exactly the limit", {.body = std::string(kLimit, 'a')}, std::nullopt},
        {"an announced length above the limit",
         {.body = std::string(kLimit + 1, 'a')},
         zk::URLError::badServerResponse},
        {"an endless body",
         {.body = "x", .dripBytes = 16384, .endless = true},
         zk::URLError::badServerResponse},
        {"endless headers", {.raw = manyHeaders}, zk::URLError::badServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/big", c.reply);
        auto ending = run([&](auto done) {
            // The endless replies keep sending, so an idle limit would not stop them; the size
            // limit has to.
            return session.dataTask(get(server.url("/big"), 10), handingOver(done));
        });
        if (!c.expected) {
            ASSERT_FALSE(ending.error) << ending.error->localizedDescription();
            EXPECT_EQ(ending.value->size(), kLimit);
            continue;
        }
        ASSERT_TRUE(ending.error);
        EXPECT_EQ(ending.error->code(), *c.expected) << ending.error->localizedDescription();
        // What had arrived before the limit was passed is not handed over as if it were the body.
        EXPECT_FALSE(ending.value);
    }
}

TEST_F(URLSessionTest, IdleLimitsTooLargeForTheClockMeanNoLimit) {
    server.route("/held", Reply{.body = "late", .holdFor = 300ms});
    // In nanoseconds 1e10 s is 1e19, already above the largest signed 64-bit number, about 9.2e18.
    // 1e19 does not fit even as seconds, and the last two are far beyond that. A deadline that
    // overflowed could lie in the past and end the request before its 300 ms are over.
    for (double limit : {1e10, 1e19, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(limit);
        auto failure = failureOf(zk::URLSession::shared().data(get(server.url("/held"), limit)));
        EXPECT_EQ(failure, nullptr) << describeFailure(failure);
    }
}

// Collects log lines of the fault level, for tests that expect one.
class FaultLog {
  public:
    FaultLog()
        : sink_([this](const zk::LogRecord& record) {
              // Other levels are dropped before the lock is taken. The sink may be called on
              // whatever thread logs, hence the mutex around the list.
              if (record.level != zk::LogLevel::fault) return;
              std::lock_guard lock(mutex_);
              lines_.push_back(record.message);
              added_.notify_all();
          }) {}
    // Waits until a line containing the text has come.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so a line that came before this call is
        // found as well. Lines are kept after a match, so several texts can be awaited in any
        // order. False after 10 s without one.
        return added_.wait_for(lock, 10s, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        });
    }

  private:
    std::mutex mutex_;  // guards lines_
    std::condition_variable added_;
    std::vector<std::string> lines_;
    // Must stay the last member: it is then made after the mutex, the condition and the list that
    // its callback uses, and destroyed before them.
    zk::ScopedLogSink sink_;
};

TEST_F(URLSessionTest, AFailureEscapingAHandlerOrADetachedTaskIsLoggedAndTheProcessGoesOn) {
    // Installed before the first task starts, so that no fault can be logged before somebody
    // listens.
    FaultLog faults;
    server.route("/r", Reply{.body = "x"});
    auto throwing = zk::URLSession::shared().dataTask(
        get(server.url("/r")), [](auto&&...) { throw std::runtime_error("handler broke"); });
    throwing->resume();
    zk::spawn([]() -> zk::Task<void> {
        throw std::runtime_error("detached task broke");
        // Not reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave the call itself, in the test thread, and spawn() would not get a task.
        co_return;
    }());
    EXPECT_TRUE(faults.waitFor("handler broke"));
    EXPECT_TRUE(faults.waitFor("detached task broke"));
    // The callback queue and the pool still work.
    auto ending = run([&](auto done) {
        return zk::URLSession::shared().dataTask(get(server.url("/r")), handingOver(done));
    });
    EXPECT_EQ(ending.value, "x");
}

}  // namespace
}  // namespace zolvin::test
