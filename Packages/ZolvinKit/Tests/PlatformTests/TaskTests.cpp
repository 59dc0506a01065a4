/*
 * Checks the coroutine tasks: values and exceptions pass through co_await, a task does nothing
 * until it is run, and a suspended one gives its thread back. blockOn runs a task to its end and
 * hands over its result, while spawn starts one on a pool without waiting. suspendUntilResumed
 * hands out a Resumer that other code calls later, and the waiting task then continues on the
 * pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "Foundation/Error.h"
#include "Tasks/Task.h"

namespace {

zk::Task<int> answer(int x) {
    co_return x * 2;
}

zk::Task<int> failing() {
    throw std::runtime_error("boom");
    co_return 0;
}

// answer(1) gives 2 and answer(2) gives 4, so the sum is 6.
zk::Task<int> chain() {
    int a = co_await answer(1);
    int b = co_await answer(a);
    co_return a + b;
}

// Resumes the awaiting task from a thread that is not part of the pool, as
// a network completion does.
zk::Task<std::thread::id> resumedFromForeignThread(std::thread::id* completionThread) {
    co_return co_await zk::suspendUntilResumed<std::thread::id>(
        [completionThread](zk::Resumer<std::thread::id> r) {
            // The resumer is copied into the thread because the enclosing callback returns while
            // the thread may still be running.
            std::thread([r, completionThread] {
                *completionThread = std::this_thread::get_id();
                // This comes after the write above, since the waiting test may read
                // *completionThread as soon as the task goes on.
                r.resume(std::this_thread::get_id());
            }).detach();
        });
}

// The thread is read after the await has finished, so it shows where the continuation runs and not
// where the resumer was called.
zk::Task<std::thread::id> threadAfterResume(std::thread::id* completionThread) {
    (void)co_await resumedFromForeignThread(completionThread);
    co_return std::this_thread::get_id();
}

}  // namespace

TEST(Task, ValuesAndExceptionsTravelThroughAwait) {
    EXPECT_EQ(zk::blockOn(chain()), 6);
    EXPECT_THROW(zk::blockOn(failing()), std::runtime_error);
    EXPECT_THROW(zk::blockOn([]() -> zk::Task<void> {
                     throw zk::CancellationError();
                     co_return;
                 }()),
                 zk::CancellationError);
}

TEST(Task, IsLazy) {
    std::atomic<bool> ran{false};
    {
        // The flag is passed as an argument, which the coroutine frame keeps. A capture would live
        // in the lambda object, which is gone at the end of this statement.
        auto t = [](std::atomic<bool>* flag) -> zk::Task<void> {
            flag->store(true);
            co_return;
        }(&ran);
    }
    EXPECT_FALSE(ran.load());
}

TEST(Task, ForeignCompletionResumesOnThePoolNotInline) {
    zk::ThreadPool pool(2);
    std::thread::id completion;
    auto resumed = zk::blockOn(threadAfterResume(&completion), pool);
    EXPECT_NE(resumed, completion);
    // The task must not run on the thread blocked in blockOn either, which leaves only the pool's
    // workers.
    EXPECT_NE(resumed, std::this_thread::get_id());
}

TEST(Task, SuspendedTasksDoNotHoldPoolThreads) {
    // One worker, many tasks waiting at once: each must release the thread
    // while it waits, or the later ones could never start.
    zk::ThreadPool pool(1);
    constexpr int n = 200;
    std::vector<zk::Resumer<int>> waiting;
    std::mutex m;
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < n; ++i) {
        zk::spawn(
            [](std::vector<zk::Resumer<int>>* w, std::mutex* mu, std::atomic<int>* s,
               std::atomic<int>* f) -> zk::Task<void> {
                s->fetch_add(1);
                int v = co_await zk::suspendUntilResumed<int>([w, mu](zk::Resumer<int> r) {
                    std::lock_guard lock(*mu);
                    w->push_back(r);
                });
                // Each task is resumed with 1, so the sum counts the finished tasks.
                f->fetch_add(v);
            }(&waiting, &m, &started, &finished),
            pool);
    }
    // Polls for up to about five seconds, so a task that never starts fails the test instead of
    // hanging it.
    for (int i = 0; i < 500 && started.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started.load(), n);
    {
        std::lock_guard lock(m);
        for (auto& r : waiting) r.resume(1);
    }
    for (int i = 0; i < 500 && finished.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), n);
}
