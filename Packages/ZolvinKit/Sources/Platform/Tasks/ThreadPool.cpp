#include "Tasks/ThreadPool.h"

#include <chrono>

#include "Tasks/SpinWait.h"

namespace zk {

namespace {
thread_local ThreadPool* currentPool = nullptr;

// How long an idle worker stays awake for the next piece of work before it
// sleeps. A task that sent a request is usually resumed within a loopback
// round trip; catching that awake spares a sleep and a wake-up per request.
constexpr auto kWorkSpin = std::chrono::microseconds(100);
}  // namespace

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
    ready_.notify_one();
}

void ThreadPool::run() {
    currentPool = this;
    for (;;) {
        std::function<void()> work;
        awaitWorkBriefly();
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            hasWork_.store(!queue_.empty(), std::memory_order_relaxed);
        }
        work();
    }
}

void ThreadPool::awaitWorkBriefly() {
    // One spinner at a time: a second one would only take a core from the
    // threads producing the work.
    if (spinning_.exchange(true, std::memory_order_acquire)) return;
    spinUntil(kWorkSpin, [this] { return hasWork_.load(std::memory_order_acquire); });
    spinning_.store(false, std::memory_order_release);
}

}  // namespace zk
