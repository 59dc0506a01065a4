#include "Tasks/SerialQueue.h"

#include <exception>
#include <utility>

namespace zk {

void SerialQueue::post(std::function<void()> work) {
    bool startDrain = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        startDrain = !std::exchange(draining_, true);
    }
    if (startDrain) pool_.post([this] { drain(); });
}

void SerialQueue::drain() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                // Notified under the lock: the waiter may destroy the queue
                // as soon as it sees it idle.
                idle_.notify_all();
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // What the handler before handed on with postAfterCurrentWork (a task
        // it resumed) is this worker's next work when the queue ends with it;
        // when another handler runs first, it gets a worker of its own.
        pool_.wakeForDeferredWork();
        try {
            work();
        } catch (...) {
            reportEscapedFailure("serial queue work", std::current_exception());
        }
    }
}

void SerialQueue::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !draining_; });
}

}  // namespace zk
