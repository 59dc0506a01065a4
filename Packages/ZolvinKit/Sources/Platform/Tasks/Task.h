#pragma once
// Asynchronous tasks as C++20 coroutines.
//
// Task<T> is lazy and move-only: it starts when it is awaited, owns its
// frame, and stores its result or exception, which co_await returns or
// rethrows (Outcome.h captures it as a value instead). spawn() starts a
// detached task on a pool; blockOn() is for hosts and tests that must wait
// for a result on a thread of their own. suspendUntilResumed<T>() and its
// Resumer<T> are the one-shot point through which a completion that arrives
// on another thread (a URL session's own thread) resumes a suspended task by
// posting it back to the pool, never inline. Resumed from work on a worker of
// that pool (a URL session handler), the task is that worker's next work once
// the present work returns, and no other worker is woken for it.

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Tasks/ThreadPool.h"

namespace zk {

template <typename T>
class Task;

namespace detail {

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) const noexcept {
        if (auto c = h.promise().continuation) return c;
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

  private:
    Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that nobody awaits: it frees its own frame when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        // A detached task should handle its own failures; one that escapes is
        // reported to the log and the process goes on.
        void unhandled_exception() const noexcept {
            reportEscapedFailure("a detached task", std::current_exception());
        }
    };
};

inline Detached runDetached(ThreadPool& pool, Task<void> task) {
    co_await pool.schedule();
    co_await std::move(task);
}
}  // namespace detail

// Starts the task on the pool and returns at once; nothing keeps its handle.
// A failure that escapes the task is logged (reportEscapedFailure).
inline void spawn(Task<void> task, ThreadPool& pool = ThreadPool::shared()) {
    detail::runDetached(pool, std::move(task));
}

// Runs the task on the pool and blocks the calling thread until it ends.
// Only for hosts and tests: never call it from a pool thread.
template <typename T>
T blockOn(Task<T> task, ThreadPool& pool = ThreadPool::shared()) {
    assert(ThreadPool::current() == nullptr && "blockOn on a pool thread");
    using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Handover {
        std::mutex mutex;  // guards everything below
        std::condition_variable done;
        bool finished = false;
        std::optional<Result> value;
        std::exception_ptr error;
    };
    auto handover = std::make_shared<Handover>();
    spawn(
        [](Task<T> inner, std::shared_ptr<Handover> out) -> Task<void> {
            std::optional<Result> value;
            std::exception_ptr error;
            {
                // The task's frames are gone before the result is handed
                // over: nothing on this thread touches the exception after
                // the waiting thread may have it.
                Task<T> running = std::move(inner);
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await std::move(running);
                        value.emplace();
                    } else {
                        value.emplace(co_await std::move(running));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            std::lock_guard lock(out->mutex);
            out->value = std::move(value);
            out->error = std::move(error);
            out->finished = true;
            out->done.notify_all();
        }(std::move(task), handover),
        pool);
    std::unique_lock lock(handover->mutex);
    handover->done.wait(lock, [&] { return handover->finished; });
    if (handover->error) std::rethrow_exception(std::exchange(handover->error, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*handover->value);
}

// A one-shot resumption point. `co_await suspendUntilResumed<T>(start)`
// suspends the calling task, then calls start(resumer) with a resumer that
// may be used from any thread, exactly once, to resume the task on its pool
// with a value or an error.
template <typename T>
class Resumer {
  public:
    struct State {
        std::coroutine_handle<> handle;
        ThreadPool* pool = nullptr;
        std::optional<T> value;
        std::exception_ptr error;
        std::atomic<bool> used{false};
    };

    explicit Resumer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void resume(T value) const {
        if (state_->used.exchange(true)) {
            assert(false && "resumed twice");
            return;
        }
        state_->value.emplace(std::move(value));
        state_->pool->postAfterCurrentWork(state_->handle);
    }
    void fail(std::exception_ptr error) const {
        if (state_->used.exchange(true)) {
            assert(false && "resumed twice");
            return;
        }
        state_->error = std::move(error);
        state_->pool->postAfterCurrentWork(state_->handle);
    }

  private:
    std::shared_ptr<State> state_;
};

template <typename T, typename Start>
auto suspendUntilResumed(Start start) {
    struct Awaiter {
        Start start;
        std::shared_ptr<typename Resumer<T>::State> state =
            std::make_shared<typename Resumer<T>::State>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            state->handle = h;
            state->pool = ThreadPool::current() ? ThreadPool::current() : &ThreadPool::shared();
            // Once start() runs, the resumer may resume us on another thread
            // and this awaiter may be gone: work on locals only.
            auto begin = std::move(start);
            begin(Resumer<T>(state));
        }
        T await_resume() {
            if (state->error) std::rethrow_exception(state->error);
            return std::move(*state->value);
        }
    };
    return Awaiter{std::move(start)};
}

}  // namespace zk
