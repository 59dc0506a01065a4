#include "Tasks/ThreadPool.h"

#include "Foundation/Error.h"
#include "Logging/Logger.h"
#include "Tasks/Futex.h"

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
    for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) w->thread = std::thread([this, &self = *w] { run(self); });
}

ThreadPool::~ThreadPool() {
    std::vector<Worker*> sleeping;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        sleeping.swap(parked_);
        for (Worker* w : sleeping) w->wake.store(1, std::memory_order_release);
    }
    for (Worker* w : sleeping) futex::wake(w->wake);
    for (auto& w : workers_) w->thread.join();
    // A post that queued the last work may still be waking its worker.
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
    Worker* chosen = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // A worker is woken only when one sleeps that nobody chose yet: work
        // posted while every worker runs, or is already on its way, costs no
        // system call.
        if (!parked_.empty()) {
            chosen = parked_.back();
            parked_.pop_back();
            chosen->wake.store(1, std::memory_order_release);
            notifying_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!chosen) return;
    // Woken after the lock is released. notifying_ keeps the pool alive
    // meanwhile: once a worker may run the work, the destructor may be under
    // way.
    futex::wake(chosen->wake);
    notifying_.fetch_sub(1, std::memory_order_release);
}

void ThreadPool::run(Worker& self) {
    currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                reportEscapedFailure("pool work", std::current_exception());
            }
            // Destroyed before the lock is taken again: a capture's
            // destructor may post.
            work = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        self.wake.store(0, std::memory_order_relaxed);
        parked_.push_back(&self);
        lock.unlock();
        // Until a post (or the destructor) takes this worker off parked_.
        while (self.wake.load(std::memory_order_acquire) == 0) futex::wait(self.wake, 0);
        lock.lock();
    }
}

}  // namespace zk
