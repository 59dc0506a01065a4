#pragma once
// A serial queue on a thread pool: work posted to it runs one piece at a
// time, in the order posted, on whichever worker of the pool is free. It
// holds no thread of its own; while it has work, one piece of pool work
// drains it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "Tasks/ThreadPool.h"

namespace zk {

class SerialQueue {
  public:
    explicit SerialQueue(ThreadPool& pool = ThreadPool::shared()) : pool_(pool) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Waits until everything posted has run. Must not be called from work of
    // this queue.
    ~SerialQueue() { waitUntilIdle(); }

    // From any thread. A piece of work that throws is reported to the log
    // and counts as done; the queue goes on with the next.
    void post(std::function<void()> work);
    // Blocks until nothing is queued or running. Not from work of this queue.
    void waitUntilIdle();

  private:
    void drain();

    ThreadPool& pool_;
    std::mutex mutex_;  // guards queue_ and draining_
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    // True from the moment a drain is posted to the pool until it finds the
    // queue empty.
    bool draining_ = false;
};

}  // namespace zk
