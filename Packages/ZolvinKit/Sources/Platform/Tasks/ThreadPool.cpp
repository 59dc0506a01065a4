#include "Tasks/ThreadPool.h"

#include <chrono>
#include <cstdlib>

#include "Foundation/Error.h"
#include "Logging/Logger.h"
#include "Tasks/SpinWait.h"

namespace zk {

namespace {
thread_local ThreadPool* currentPool = nullptr;

// How long an idle worker stays awake for the next piece of work before it
// sleeps. A task that sent a request is usually resumed within a loopback
// round trip; catching that awake spares a sleep and a wake-up per request.
std::chrono::microseconds workSpin() {
    static const auto spin = std::chrono::microseconds(
        std::getenv("ZK_POOL_SPIN") ? std::atoi(std::getenv("ZK_POOL_SPIN")) : 100);
    return spin;
}

const Logger& tasksLog() {
    static const Logger logger(std::string(subsystemIdentifier()), "tasks");
    return logger;
}
}  // namespace

void reportEscapedFailure(std::string_view what, std::exception_ptr error) noexcept {
    try {
        tasksLog().fault("%{public}s ended with a failure nobody handled: %{public}s",
                         std::string(what), describe(error));
    } catch (...) {
        // Nothing is left to report to.
    }
}

ThreadPool::ThreadPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: detached tasks may still be queued when the process
    // exits, and their frames must not be resumed on a dead pool.
    static ThreadPool* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

ThreadPool* ThreadPool::current() {
    return currentPool;
}

void ThreadPool::post(std::coroutine_handle<> handle) {
    post(std::function<void()>([handle] { handle.resume(); }));
}

void ThreadPool::post(std::function<void()> work) {
    // Notified under the lock: once a worker may run the work, the pool may
    // be destroyed, so nothing of it is touched after the lock is released.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    hasWork_.store(true, std::memory_order_release);
    // A spinning worker takes this work: it is claimed, so that the next post
    // wakes a sleeper. Without a spinner, a sleeper is woken, if any.
    if (spinning_.exchange(false, std::memory_order_acq_rel)) return;
    if (sleeping_ > 0) ready_.notify_one();
}

void ThreadPool::run() {
    currentPool = this;
    for (;;) {
        std::function<void()> work;
        awaitWorkBriefly();
        {
            std::unique_lock lock(mutex_);
            if (queue_.empty() && !stopping_) {
                ++sleeping_;
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                --sleeping_;
            }
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            hasWork_.store(!queue_.empty(), std::memory_order_relaxed);
        }
        try {
            work();
        } catch (...) {
            reportEscapedFailure("pool work", std::current_exception());
        }
    }
}

void ThreadPool::awaitWorkBriefly() {
    if (workSpin().count() == 0) return;
    // One spinner at a time: a second one would only take a core from the
    // threads producing the work.
    {
        std::lock_guard lock(mutex_);
        if (spinning_.load(std::memory_order_relaxed) || !queue_.empty()) return;
        spinning_.store(true, std::memory_order_relaxed);
    }
    // Ends when post() claimed the spinner (the work is then queued) or when
    // the limit passes; either way the caller looks at the queue under the
    // lock next.
    spinUntil(workSpin(), [this] { return !spinning_.load(std::memory_order_acquire); });
    std::lock_guard lock(mutex_);
    spinning_.store(false, std::memory_order_relaxed);
}

}  // namespace zk
