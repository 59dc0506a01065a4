#include "Tasks/ThreadPool.h"

#include "Foundation/Error.h"
#include "Logging/Logger.h"

namespace zk {

namespace {
thread_local ThreadPool* currentPool = nullptr;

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
    // A post that queued the last work may still be notifying.
    while (notifying_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // A worker is woken only when one sleeps and none was woken for work
        // still queued: work posted while every worker runs costs no system
        // call.
        if (sleeping_ > waking_) {
            ++waking_;
            wake = true;
            notifying_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!wake) return;
    // Notified after the lock is released, so the woken worker does not wake
    // into a held mutex. notifying_ keeps the pool alive meanwhile: once a
    // worker may run the work, the destructor may be under way.
    ready_.notify_one();
    notifying_.fetch_sub(1, std::memory_order_release);
}

void ThreadPool::run() {
    currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++sleeping_;
            ready_.wait(lock);
            --sleeping_;
            // Whether notified or woken spuriously, a pending wake-up is
            // counted as taken: a missed one only costs the next post a
            // notify.
            if (waking_ > 0) --waking_;
        }
        if (queue_.empty()) return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            reportEscapedFailure("pool work", std::current_exception());
        }
        // Destroyed before the lock is taken again: a capture's destructor
        // may post.
        work = nullptr;
        lock.lock();
    }
}

}  // namespace zk
