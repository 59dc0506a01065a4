/*
 * Collects log records and holds the shared thread pool still for the tests. Records are appended
 * and copied out under one mutex. A pause posts one blocking task per pool thread and returns once
 * all have started; resuming opens the latch they wait on.
 */
#include "ProviderFixtures.h"

#include <unistd.h>

#include <latch>
#include <random>

#include "Logging/Logger.h"
#include "Tasks/ThreadPool.h"

namespace providertest {

LogCapture::LogCapture()
    : sink_([this](const zk::LogRecord& r) {
          std::lock_guard lock(mutex_);
          records_.push_back(r);
      }) {}

std::vector<zk::LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::providerMessages() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.subsystem == zk::subsystemIdentifier() && r.category == "provider")
            out.push_back(r.message);
    return out;
}

struct PoolPause::Latches {
    explicit Latches(std::ptrdiff_t threads) : started(threads) {}
    std::latch started;
    std::latch released{1};
    bool resumed = false;  // only touched by the pausing thread
};

// Must not run on a pool thread: that thread could not take its own blocking task, and the wait
// would never end.
PoolPause::PoolPause() {
    auto& pool = zk::ThreadPool::shared();
    latches_ = std::make_shared<Latches>(static_cast<std::ptrdiff_t>(pool.size()));
    for (std::size_t i = 0; i < pool.size(); ++i) {
        pool.post(std::function<void()>([latches = latches_] {
            latches->started.count_down();
            latches->released.wait();
        }));
    }
    latches_->started.wait();
}

void PoolPause::resume() {
    // The destructor resumes too, and a latch must not be counted below zero.
    if (latches_->resumed) return;
    latches_->resumed = true;
    latches_->released.count_down();
}

}  // namespace providertest
