#pragma once
// The shared concurrent pool on which asynchronous tasks run.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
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
    void run();

    // Spins for a few microseconds until work is queued.
    void awaitWorkBriefly();

    std::mutex mutex_;  // guards queue_, sleeping_ and stopping_
    std::condition_variable ready_;
    // Set with queue_ under mutex_; read without it only as a hint.
    std::atomic<bool> hasWork_{false};
    // True while a worker spins for work and nobody has claimed it yet; idle
    // workers beyond it sleep. post() claims the spinner (sets it false under
    // mutex_) instead of waking a sleeper: the spinner takes that work.
    std::atomic<bool> spinning_{false};
    std::deque<std::function<void()>> queue_;
    std::size_t sleeping_ = 0;  // workers waiting on ready_
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zk
