// Content fetch and thumbnails against the test server, with real files.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "Foundation/Base64.h"
#include "ServiceFixture.h"

using namespace providertest;
using zk::fp::ItemIdentifier;
using zktest::HostEvent;

namespace {

using FetchTest = ServiceTest;
using ThumbnailTest = ServiceTest;

// Builds a successful content answer: the bytes travel in the body, while the entry describing
// them travels as base64-encoded JSON in the X-Zolvin-Entry header. A fetch needs both parts, as
// the "no entry header" failure case shows.
zolvin::test::Reply download(const zolvin::PhoneEntry& e, std::string body) {
    return zolvin::test::Reply{.status = 200,
                               .headers = {{"X-Zolvin-Entry", zk::base64Encode(zolvin::toJSON(e))}},
                               .body = std::move(body)};
}

}  // namespace

// Neither the version the host passes nor the identifier it asks for shapes the result. Known,
// outdated and missing versions send the same request, and even the fetch of the root, sent as
// id=root, comes back as item f1 because the header says so.
TEST_F(FetchTest, DownloadsIntoTheTemporaryDirectory) {
    // The service's entry wins over whatever the host last knew.
    auto served = entry("f1", "root", "renamed.txt", false, 11, 1234.5);
    server.route("/fp/content", download(served, "hello world"));
    struct Case {
        ItemIdentifier id;
        std::optional<zk::fp::ItemVersion> version;
        const char* target;
    } cases[] = {
        {ItemIdentifier("f1"), std::nullopt, "GET /fp/content?id=f1"},
        {ItemIdentifier("f1"), zk::fp::ItemVersion{"1-1", "old"}, "GET /fp/content?id=f1"},
        {ItemIdentifier("f1"), zk::fp::ItemVersion{"other", "x"}, "GET /fp/content?id=f1"},
        {ItemIdentifier::rootContainer(), std::nullopt, "GET /fp/content?id=root"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The label ties the call, its completion and its answer together in the host, so it has
        // to differ between cases.
        std::string label = "fetch " + std::to_string(i);
        SCOPED_TRACE(label);
        auto progress = host.call(label, [&] {
            return provider->fetchContents(c.id, c.version, {},
                                           host.fetchContentsCompletion(label));
        });
        // The total is fixed at 100 units and doesn't depend on the 11 bytes of the body.
        EXPECT_EQ(progress->totalUnitCount(), 100);
        auto answer = host.answer(label);
        EXPECT_EQ(targets().back(), c.target);
        EXPECT_FALSE(answer.error.has_value());
        ASSERT_TRUE(answer.location.has_value());
        // The file must lie directly in the temporary directory, not in a folder below it.
        EXPECT_EQ(std::filesystem::path(*answer.location).parent_path(), scratch.path());
        EXPECT_EQ(readFile(*answer.location), "hello world");
        ASSERT_NE(answer.item, nullptr);
        EXPECT_EQ(answer.item->itemIdentifier(), ItemIdentifier("f1"));
        EXPECT_EQ(answer.item->filename(), "renamed.txt");
        EXPECT_EQ(answer.item->documentSize(), std::optional<std::uint64_t>(11));
        // The content version is the size and the modification time cut to whole seconds: 11 bytes
        // at 1234.5 give "11-1234". The metadata version appends the parent and the name, so a
        // rename changes it while the content version stays.
        EXPECT_EQ(answer.item->itemVersion(),
                  (zk::fp::ItemVersion{"11-1234", "11-1234/root/renamed.txt"}));
        EXPECT_TRUE(answer.onPool);
        // Whatever the transfer reported, all of it by the end.
        EXPECT_EQ(progress->completedUnitCount(), 100);
    }
    // Every call got a file of its own; the host owns them now.
    EXPECT_EQ(scratch.names().size(), std::size(cases));
    // The one message is the start message from building the provider; successful downloads log
    // nothing.
    EXPECT_EQ(logs.providerMessages().size(), 1u);
}

// Each failure must reach three places: the host gets the translated error, the log gets one line
// with the client's own wording, and the directory stays empty. In the "body cut off" case the
// status and the header are fine but the connection ends after 100 of 4096 bytes, which counts as
// unreachable and not as a short file.
TEST_F(FetchTest, FailuresAreLoggedTranslatedAndLeaveNoFile) {
    FailureCase cases[] = {
        {"unknown item", status(404), kFP, -1005, "download failed: notFound"},
        {"unreachable", status(503), kFP, -1004, "download failed: unreachable"},
        {"no entry header", zolvin::test::Reply{.status = 200, .body = "bytes"}, kCocoa, 512,
         "download failed: server(200, no entry header)"},
        {"body cut off",
         zolvin::test::Reply{.status = 200,
                             .headers = {{"X-Zolvin-Entry", zk::base64Encode(zolvin::toJSON(
                                                                entry("f", "root", "f")))}},
                             .body = std::string(4096, 'x'),
                             .cutAfter = 100},
         kFP, -1004, "download failed: unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/content", c.reply);
        // The log already holds the start message and the lines of earlier cases, so only the
        // growth by one is checked.
        auto before = logs.providerMessages().size();
        host.call(c.what, [&] {
            return provider->fetchContents(ItemIdentifier("f"), std::nullopt, {},
                                           host.fetchContentsCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        EXPECT_FALSE(answer.location.has_value());
        EXPECT_EQ(answer.item, nullptr);
        expectError(answer.error, c.domain, c.code);
        auto messages = logs.providerMessages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back(), c.line);
        // Checked inside the loop, so a leftover file is blamed on the case that made it.
        EXPECT_TRUE(scratch.names().empty());
    }
    // The level is checked once at the end, over the records of all the cases together.
    for (const auto& r : logs.records())
        if (r.message.starts_with("download failed")) {
            EXPECT_EQ(r.level, zk::LogLevel::error);
        }
}

// The directory is needed before the request goes out. If it can't be had, the fetch fails with
// -2001, even though the route would have answered properly.
TEST_F(FetchTest, WithoutATemporaryDirectoryNothingIsSent) {
    server.route("/fp/content", download(entry("f1", "root", "a"), "x"));
    struct Case {
        const char* what;
        bool managerFails;  // a manager whose request fails, or no manager
    } cases[] = {{"no manager", false}, {"failing manager", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both scopes are optionals declared outside the branch so that the chosen one lasts until
        // the end of the loop body. Created inside the if, it would end before the fetch is made.
        std::optional<NoManagerScope> none;
        std::optional<ManagerScope> failing;
        if (c.managerFails) {
            // A manager exists here but has no directory to give, which must look the same to the
            // host as having no manager at all.
            failing.emplace(std::nullopt);
        } else {
            none.emplace();
        }
        auto before = logs.providerMessages().size();
        auto progress = host.call(c.what, [&] {
            return provider->fetchContents(ItemIdentifier("f1"), std::nullopt, {},
                                           host.fetchContentsCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        expectError(answer.error, kFP, -2001);
        EXPECT_TRUE(answer.error->userInfo().empty());
        // The host gets a progress with the usual total even though the call is bound to fail.
        EXPECT_EQ(progress->totalUnitCount(), 100);
        auto messages = logs.providerMessages();
        ASSERT_EQ(messages.size(), before + 1);
        // Finding the text at position 0 means the line starts with it; the rest of the wording is
        // left open.
        EXPECT_EQ(messages.back().rfind("download failed: ", 0), 0u);
    }
    // Covers both cases: a request sent before the directory was known would be recorded here.
    EXPECT_TRUE(server.requests().empty());
}

// Cancelling the progress must stop the transfer itself, end the call with the cancellation error
// and leave no partial file behind.
TEST_F(FetchTest, CancellingTheProgressCancelsTheDownload) {
    auto reply =
        download(entry("big", "root", "big.bin", false, 1 << 20), std::string(1 << 20, 'b'));
    // One MiB in pieces of 1024 bytes is 1024 pieces, and at 20 ms each the whole body takes about
    // 20 seconds. The cancel therefore lands well inside the transfer.
    reply.dripBytes = 1024;
    reply.dripEvery = std::chrono::milliseconds(20);
    server.route("/fp/content", reply);
    auto progress = host.call("fetch", [&] {
        return provider->fetchContents(ItemIdentifier("big"), std::nullopt, {},
                                       host.fetchContentsCompletion("fetch"));
    });
    // Waits until the server has the request, so that a running download is cancelled and not one
    // that hasn't been sent yet.
    ASSERT_TRUE(server.waitForStarted(1));
    progress->cancel();
    auto answer = host.answer("fetch");
    expectError(answer.error, kCocoa, 3072);
    EXPECT_FALSE(answer.location.has_value());
    auto messages = logs.providerMessages();
    // The start message comes first and the failure second: a cancelled download is logged like
    // other failed ones.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("download failed: ", 0), 0u);
    EXPECT_TRUE(scratch.names().empty());
}

// The directory is settled when fetchContents is called. Changing the manager while the download
// runs must not move the file elsewhere.
TEST_F(FetchTest, DirectoryIsTheOneGivenWhenTheCallArrived) {
    ScratchFolder later;
    Gate swapped;
    server.route("/fp/content", [&](const zolvin::test::RecordedRequest&) {
        // Holds the answer back until the manager has been swapped. Without the gate the download
        // could finish first and the test would prove nothing.
        swapped.wait();
        return download(entry("f1", "root", "a"), "x");
    });
    host.call("fetch", [&] {
        return provider->fetchContents(ItemIdentifier("f1"), std::nullopt, {},
                                       host.fetchContentsCompletion("fetch"));
    });
    {
        ManagerScope other(later.path().string());
        // Shows that the swap has taken effect: the provider now reports the new directory, so a
        // file in the old one can only come from a value read earlier.
        EXPECT_EQ(provider->temporaryDirectory(), later.path().string());
        swapped.open();
        // The answer has to arrive inside this block, while the other manager is still in place.
        auto answer = host.answer("fetch");
        ASSERT_TRUE(answer.location.has_value());
        EXPECT_EQ(std::filesystem::path(*answer.location).parent_path(), scratch.path());
    }
    EXPECT_TRUE(later.names().empty());
}

// A thumbnail that can't be had is reported with no data and no error, and the batch goes on.
// Neither the 404 nor the 500 reaches the final completion or the log.
TEST_F(ThumbnailTest, OneAfterTheOtherBestEffort) {
    server.route("/fp/thumb", [](const zolvin::test::RecordedRequest& r) {
        if (r.query == "id=none") return status(404);
        if (r.query == "id=broken") return status(500, {}, "x");
        return zolvin::test::Reply{.status = 200, .body = "img:" + r.query.value_or("")};
    });
    // "a" appears twice on purpose: duplicates are requested and delivered again, not merged.
    std::vector<ItemIdentifier> ids = {ItemIdentifier("a"), ItemIdentifier("none"),
                                       ItemIdentifier::rootContainer(), ItemIdentifier("broken"),
                                       ItemIdentifier("a")};
    std::vector<std::optional<std::string>> images = {"img:id=a", std::nullopt, "img:id=root",
                                                      std::nullopt, "img:id=a"};
    auto progress = host.call("thumbs", [&] {
        return provider->fetchThumbnails(ids, {16, 16}, host.perThumbnailCompletion("thumbs"),
                                         host.errorCompletion("thumbs"));
    });
    EXPECT_EQ(progress->totalUnitCount(), 5);
    ASSERT_TRUE(host.waitForAnswer("thumbs"));
    auto events = reports("thumbs");
    // One report per identifier plus the final completion, so five identifiers give six events.
    ASSERT_EQ(events.size(), ids.size() + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, HostEvent::Kind::thumbnail);
        // The reports come in the order of the identifiers passed in, which lets position i be
        // compared directly.
        EXPECT_EQ(events[i].identifiers, std::vector<ItemIdentifier>{ids[i]});
        EXPECT_EQ(events[i].data, images[i]);
        EXPECT_FALSE(events[i].error.has_value());
    }
    EXPECT_EQ(events.back().kind, HostEvent::Kind::error);
    EXPECT_FALSE(events.back().error.has_value());
    // Thumbnails without an image count as completed units too.
    EXPECT_EQ(progress->completedUnitCount(), 5);
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "GET /fp/thumb?id=a", "GET /fp/thumb?id=none", "GET /fp/thumb?id=root",
                             "GET /fp/thumb?id=broken", "GET /fp/thumb?id=a"}));
    EXPECT_EQ(logs.providerMessages().size(), 1u);  // nothing but the start
}

TEST_F(ThumbnailTest, EachRequestWaitsForThePreviousAnswer) {
    // Every answer is held for 50 ms; a request sent before the previous
    // answer arrived would start less than that after it.
    std::mutex mutex;
    // The handler runs while the test thread goes on, so the times are guarded by the mutex both
    // here and when they are read.
    std::vector<std::chrono::steady_clock::time_point> started;
    server.route("/fp/thumb", [&](const zolvin::test::RecordedRequest&) {
        {
            std::lock_guard lock(mutex);
            // The time is taken before the 50 ms hold begins. Requests sent strictly one after
            // another are therefore at least 50 ms apart, while overlapping ones would lie closer
            // together.
            started.push_back(std::chrono::steady_clock::now());
        }
        auto r = zolvin::test::Reply{.status = 200, .body = "i"};
        r.holdFor = std::chrono::milliseconds(50);
        return r;
    });
    host.call("thumbs", [&] {
        return provider->fetchThumbnails(
            {ItemIdentifier("a"), ItemIdentifier("b"), ItemIdentifier("c")}, {},
            host.perThumbnailCompletion("thumbs"), host.errorCompletion("thumbs"));
    });
    ASSERT_TRUE(host.waitForAnswer("thumbs"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), 3u);
    for (std::size_t i = 1; i < started.size(); ++i)
        EXPECT_GE(started[i] - started[i - 1], std::chrono::milliseconds(50)) << i;
}

// A cancel doesn't break off the request in flight: its image is still delivered, no further
// request is sent, and the final completion reports the cancellation. This holds even during the
// last request, where all three images arrive and the call still ends with the cancellation error.
TEST_F(ThumbnailTest, CancellationIsCooperative) {
    struct Case {
        const char* what;
        int heldRequest;  // the request in flight when the host cancels
        std::size_t delivered;
    } cases[] = {{"during the first", 0, 1}, {"during the last", 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler captures this counter by reference, so it must outlive the requests of its
        // case. The next case starts at zero with a handler of its own.
        std::atomic<int> seen{0};
        server.route("/fp/thumb",
                     [&seen, held = c.heldRequest](const zolvin::test::RecordedRequest&) {
                         auto r = zolvin::test::Reply{.status = 200, .body = "img"};
                         // The comparison uses the value before the increment, so held 0 delays
                         // the first request and held 2 the third.
                         if (seen++ == held) r.holdFor = std::chrono::milliseconds(300);
                         return r;
                     });
        std::size_t before = server.requests().size();
        auto progress = host.call(c.what, [&] {
            return provider->fetchThumbnails(
                {ItemIdentifier("a"), ItemIdentifier("b"), ItemIdentifier("c")}, {},
                host.perThumbnailCompletion(c.what), host.errorCompletion(c.what));
        });
        // The server counts requests over the whole test. The first case waits for 0 + 0 + 1 = 1;
        // it leaves one request behind, so the second waits for 1 + 2 + 1 = 4.
        ASSERT_TRUE(server.waitForStarted(before + static_cast<std::size_t>(c.heldRequest) + 1));
        progress->cancel();
        auto answer = host.answer(c.what);
        expectError(answer.error, kCocoa, 3072);
        EXPECT_TRUE(answer.error->userInfo().empty());
        auto events = reports(c.what);
        ASSERT_EQ(events.size(), c.delivered + 1);
        for (std::size_t i = 0; i < c.delivered; ++i) EXPECT_EQ(events[i].data, "img");
        EXPECT_EQ(progress->completedUnitCount(), static_cast<std::int64_t>(c.delivered));
        // Proves that nothing was sent after the cancel: the first case adds one request, although
        // three identifiers were passed.
        EXPECT_EQ(server.requests().size(), before + c.delivered);
    }
}
