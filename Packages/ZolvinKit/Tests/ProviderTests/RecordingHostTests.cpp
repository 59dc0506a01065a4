// The recording host must catch the faults it exists to catch.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FileProvider/FileProviderError.h"
#include "RecordingHost.h"

using zktest::HostEvent;
using zktest::RecordingHost;

// EXPECT_NONFATAL_FAILURE wants exactly one matching failure from its block, raised on the current
// thread, so the handler is called right here. The host's destructor, run at the end of the block,
// must add none: the label has its answer by then.
TEST(RecordingHost, CompletionCalledTwiceFails) {
    EXPECT_NONFATAL_FAILURE(
        {
            RecordingHost host;
            auto done = host.errorCompletion("delete");
            done(std::nullopt);
            done(zk::fp::error(-1004));
        },
        "\"delete\" answered twice");
}

// The failure comes from the host's destructor at the end of the block. The 10 ms timeout bounds
// its wait, which would last 20 seconds with the default.
TEST(RecordingHost, CompletionNeverCalledFails) {
    EXPECT_NONFATAL_FAILURE(
        {
            RecordingHost host(std::chrono::milliseconds(10));
            auto done = host.itemCompletion("lookup");
        },
        "\"lookup\" never answered");
}

// After a finishing call, a plain report and a second finishing call fail with different messages,
// so each gets a block and a host of its own.
TEST(RecordingHost, ObserverReportAfterFinishFails) {
    EXPECT_NONFATAL_FAILURE(
        {
            RecordingHost host;
            auto observer = host.enumerationObserver("items");
            observer->finishEnumeratingUpToPage(std::nullopt);
            observer->didEnumerateItems({});
        },
        "\"items\" reported after its answer");
    EXPECT_NONFATAL_FAILURE(
        {
            RecordingHost host;
            auto observer = host.changeObserver("changes");
            observer->finishEnumeratingChangesUpToSyncAnchor("a", false);
            observer->finishEnumeratingWithError(zk::fp::error(-1002));
        },
        "\"changes\" answered twice");
}

TEST(RecordingHost, RecordsOrderThreadsAndValues) {
    RecordingHost host;
    auto observer = host.changeObserver("changes");
    std::thread other;
    // The reports wait until the host call has returned, so the order of the
    // events is known.
    std::promise<void> returned;
    std::shared_future<void> hasReturned = returned.get_future().share();
    host.call("changes", [&] {
        other = std::thread([observer, hasReturned] {
            hasReturned.wait();
            observer->didDeleteItemsWithIdentifiers({zk::fp::ItemIdentifier("x")});
            observer->finishEnumeratingChangesUpToSyncAnchor("next", false);
        });
    });
    returned.set_value();
    // Both reports have been recorded once the thread is joined, so the wait below finds the
    // answer at once.
    other.join();
    ASSERT_TRUE(host.waitForAnswer("changes"));
    auto events = host.events("changes");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, HostEvent::Kind::returned);
    EXPECT_EQ(events[0].thread, host.hostThread());
    EXPECT_EQ(events[1].kind, HostEvent::Kind::deleted);
    EXPECT_EQ(events[1].identifiers,
              std::vector<zk::fp::ItemIdentifier>{zk::fp::ItemIdentifier("x")});
    // The reports came from a plain std::thread, which is neither the host's thread nor one of the
    // shared pool.
    EXPECT_NE(events[1].thread, host.hostThread());
    EXPECT_FALSE(events[1].onPool);
    EXPECT_EQ(events[2].kind, HostEvent::Kind::changesFinished);
    EXPECT_EQ(events[2].data, std::optional<zk::Data>("next"));
    // A default event has the kind `returned`, for which isAnswer() is false, so a missing answer
    // would fail here too.
    EXPECT_TRUE(host.answer("changes").isAnswer());
}
