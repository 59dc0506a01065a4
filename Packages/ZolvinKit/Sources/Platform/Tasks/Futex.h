#pragma once
// Sleeping on a 32-bit word with Linux futexes: what the pool and the URL
// session's thread sleep on. A waiter sleeps only while the word holds the
// value it expects; a waker changes the word first, then wakes. Unlike a
// condition variable, neither side takes a mutex on the way, so a wake-up
// costs the waker one system call and the sleeper none beyond its wait.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace zk::futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, at most `timeout` (none: no limit).
// May return early (a signal, a wake-up meant for an earlier value): callers
// check the word again.
inline void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero()) {
    timespec limit{};
    timespec* limitPointer = nullptr;
    if (timeout > std::chrono::nanoseconds::zero()) {
        limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        limitPointer = &limit;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              limitPointer, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`.
inline void wake(std::atomic<std::uint32_t>& word, int count = 1) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
              nullptr, nullptr, 0);
}

}  // namespace zk::futex
