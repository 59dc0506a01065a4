/*
 * Checks how progress flows up from a child to its parent and how cancellation flows down. A child
 * added with some pending units fills that share of the parent as it advances. Cancelling runs the
 * current handler once, whether the handler was set before or after and however many threads
 * cancel together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Foundation/Progress.h"

namespace {

// The parent gains pending * childDone / childTotal: with 50 pending units and 5 of 10 done it
// holds 25 of 100, a fraction of 0.25. An unknown child total of -1 contributes nothing.
TEST(Progress, ChildCoversItsPendingUnitsOfTheParent) {
    struct Case {
        std::int64_t parentTotal, pending, childTotal, childDone;
        std::int64_t parentDone;
        double fraction;
    } cases[] = {
        {100, 100, 1000, 0, 0, 0.0},      {100, 100, 1000, 250, 25, 0.25},
        {100, 100, 1000, 1000, 100, 1.0}, {100, 50, 10, 5, 25, 0.25},
        {100, 100, -1, 0, 0, 0.0},  // child's total unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.childDone);
        auto parent = zk::Progress::make(c.parentTotal);
        auto child = zk::Progress::make(c.childTotal);
        parent->addChild(child, c.pending);
        child->setCompletedUnitCount(c.childDone);
        EXPECT_EQ(parent->completedUnitCount(), c.parentDone);
        EXPECT_DOUBLE_EQ(parent->fractionCompleted(), c.fraction);
    }
}

TEST(Progress, CancellationHandlerRunsOnceAndReplacesTheOldOne) {
    auto p = zk::Progress::make(1);
    int first = 0, second = 0;
    p->setCancellationHandler([&] { ++first; });
    p->setCancellationHandler([&] { ++second; });
    p->cancel();
    // The second cancel must not run the handler again.
    p->cancel();
    EXPECT_TRUE(p->isCancelled());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(Progress, HandlerSetAfterCancellationRunsAtOnce) {
    auto p = zk::Progress::make(1);
    p->cancel();
    int calls = 0;
    p->setCancellationHandler([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(Progress, CancellingTheParentCancelsChildrenAddedBeforeAndAfter) {
    auto parent = zk::Progress::make(100);
    auto before = zk::Progress::make(10);
    int calls = 0;
    before->setCancellationHandler([&] { ++calls; });
    parent->addChild(before, 50);
    parent->cancel();
    auto after = zk::Progress::make(10);
    after->setCancellationHandler([&] { ++calls; });
    // Adding to a cancelled parent cancels the child at once, so its handler runs inside this call
    // and brings the count to 2.
    parent->addChild(after, 50);
    EXPECT_TRUE(before->isCancelled());
    EXPECT_TRUE(after->isCancelled());
    EXPECT_EQ(calls, 2);
}

TEST(Progress, ConcurrentCancelCallsTheHandlerExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        auto p = zk::Progress::make(1);
        std::atomic<int> calls{0};
        p->setCancellationHandler([&] { ++calls; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { p->cancel(); });
        // Joining before the check makes the count final and keeps the handler's reference to
        // calls valid for every thread.
        for (auto& t : threads) t.join();
        ASSERT_EQ(calls.load(), 1);
    }
}

}  // namespace
