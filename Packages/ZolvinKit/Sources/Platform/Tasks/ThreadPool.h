#pragma once
// The shared concurrent pool on which asynchronous tasks run.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zk {

// Writes a failure that escaped a piece of work nobody awaits (pool work, a
// detached task, a URL session handler) to the log, as a fault. The process
// goes on: the work counts as done.
void reportEscapedFailure(std::string_view what, std::exception_ptr error) noexcept;

class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs what is queued, then joins the workers.
    ~ThreadPool();

    // The process-wide pool: one thread per core, created on first use and
    // kept until the process ends.
    static ThreadPool& shared();
    // The pool whose worker runs the calling thread, or null.
    static ThreadPool* current();

    // Work that throws is reported with reportEscapedFailure; the worker
    // goes on with the next.
    void post(std::coroutine_handle<> handle);
    void post(std::function<void()> work);
    std::size_t size() const { return workers_.size(); }

    // Awaiting this moves the awaiting coroutine onto a worker of the pool.
    auto schedule() {
        struct Awaiter {
            ThreadPool* pool;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) const { pool->post(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

  private:
    struct Worker {
        // Set to 1 (under mutex_) by whoever takes the worker off parked_
        // to wake it; the worker sleeps on it while it is 0.
        std::atomic<std::uint32_t> wake{0};
        std::thread thread;
    };
    void run(Worker& self);

    // Workers sleep as soon as the queue is empty: a short spin for the next
    // piece of work costs more CPU time than the sleep and wake-up it saves
    // whenever the work does not come within the spin, and it takes a core
    // from the threads producing the work. Each sleeps on a futex word of its
    // own, so a post wakes exactly the worker it chose, with one system call
    // and no mutex for the woken worker to wake into.
    std::mutex mutex_;  // guards queue_, stopping_ and parked_
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Sleeping workers nobody has chosen to wake yet; the one that went to
    // sleep last (its cache the warmest) is woken first.
    std::vector<Worker*> parked_;
    // Posts between releasing the lock and returning from their wake-up.
    std::atomic<int> notifying_{0};
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace zk
