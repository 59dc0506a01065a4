#pragma once
// A value that any thread may read or replace. Readers get the current value
// and keep it alive while they use it, so they may call it without the lock
// (and it may, in turn, read or replace the slot).

#include <memory>
#include <mutex>
#include <utility>

namespace zk {

template <typename T>
class SharedSlot {
  public:
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Installs next and gives back what it replaced.
    std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(next));
    }

    // For a slot of functions: installs f (an empty one empties the slot) and
    // gives back the one it replaced, or an empty one.
    T replace(T f) {
        auto previous = exchange(f ? std::make_shared<const T>(std::move(f)) : nullptr);
        return previous ? *previous : T{};
    }

  private:
    mutable std::mutex mutex_;  // guards value_
    std::shared_ptr<const T> value_;
};

}  // namespace zk
