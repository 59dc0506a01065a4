#pragma once
// The outcome of a task as a value: its result or the exception it ended
// with. `co_await zk::capture(task)` runs the task and never throws; the
// caller then looks at the outcome with typed checks instead of writing a
// try block around the await and rethrowing to find out what failed.
//
//   zk::Task<zk::Outcome<Entry>> captured = zk::capture(client.item(id));
//   zk::Outcome<Entry> outcome = co_await std::move(captured);
//   if (auto* e = outcome.errorAs<FinderClientError>()) ...;
//   else if (outcome) use(outcome.value());
//
// (Awaiting a named task: g++ 12 mishandles temporaries inside co_await.)

#include <cassert>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Foundation/Error.h"
#include "Tasks/Task.h"

namespace zk {

template <typename T = void>
class Outcome {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  public:
    // A success; for Outcome<void>, Outcome(std::monostate{}).
    explicit Outcome(Stored value) : value_(std::move(value)) {}
    // A failure; `error` must not be null.
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) { assert(error_); }

    bool succeeded() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return succeeded(); }

    // The result; rethrows the failure when there is one.
    template <typename U = T>
    requires(!std::is_void_v<U>) U& value() & {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    template <typename U = T>
    requires(!std::is_void_v<U>) U && value() && {
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }

    // The failure; null on success.
    const std::exception_ptr& error() const noexcept { return error_; }
    // The failure when it is an E (or derived from E), else nullptr.
    template <typename E>
    const E* errorAs() const noexcept {
        return exceptionAs<E>(error_);
    }
    template <typename E>
    bool failedWith() const noexcept {
        return errorAs<E>() != nullptr;
    }

  private:
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

// Runs `task` and gives how it ended; the returned task never throws.
template <typename T>
Task<Outcome<T>> capture(Task<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Outcome<T>(std::monostate{});
        } else {
            T value = co_await std::move(task);
            co_return Outcome<T>(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return Outcome<T>(std::move(error));
}

}  // namespace zk
