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
    ready_.notify_one();
}

void ThreadPool::run() {
    currentPool = this;
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            work();
        } catch (...) {
            reportEscapedFailure("pool work", std::current_exception());
        }
    }
}

}  // namespace zk
