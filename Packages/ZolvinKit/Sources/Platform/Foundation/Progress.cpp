/*
 * Tracks work as unit counts over a tree of objects. Progress is computed on each read by walking
 * down the children, while cancellation is pushed down to them. Each object has its own mutex, and
 * handlers and child cancellations run after it is released, so a handler may call back into the
 * same object.
 */
#include "Foundation/Progress.h"

#include <algorithm>

namespace zk {

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    return std::make_shared<Progress>(totalUnitCount);
}

Progress::Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    std::int64_t sum = completed_;
    for (const auto& c : children_) {
        double f = c.progress->fractionCompleted();
        // Truncation is per child: two children of 3 units at one half add 1 each, so 2 here,
        // while fractionCompleted counts the full 3.
        sum += static_cast<std::int64_t>(static_cast<double>(c.pending) * f);
    }
    return sum;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // Avoids dividing by zero; an object with no positive total reports 0 even when units are
    // completed.
    if (total_ <= 0) return 0.0;
    double done = static_cast<double>(completed_);
    for (const auto& c : children_)
        done += static_cast<double>(c.pending) * c.progress->fractionCompleted();
    return std::clamp(done / static_cast<double>(total_), 0.0, 1.0);
}

void Progress::addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount) {
    bool cancelChild;
    {
        std::lock_guard lock(mutex_);
        children_.push_back({child, pendingUnitCount});
        // Read under the same lock as the insertion, so a concurrent cancel() either finds the
        // child in the list or has already set the flag seen here.
        cancelChild = cancelled_;
    }
    if (cancelChild) child->cancel();
}

void Progress::cancel() {
    std::function<void()> handler;
    std::vector<std::shared_ptr<Progress>> children;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(cancellationHandler_);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        cancellationHandler_ = nullptr;
        for (auto& c : children_) children.push_back(c.progress);
    }
    if (handler) handler();
    for (auto& c : children) c->cancel();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    // Reached only when already cancelled; the move above didn't happen, so `handler` is still
    // intact.
    if (handler) handler();
}

}  // namespace zk
