#pragma once
// Progress objects: unit counts, children, cancellation. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zk {

class Progress {
  public:
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount);
    explicit Progress(std::int64_t totalUnitCount);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t total);
    // Own completed units plus, for each child, its fraction of the units it
    // covers (rounded down).
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t completed);
    double fractionCompleted() const;

    // The child covers pendingUnitCount units of this object. Cancelling this
    // object cancels its children.
    void addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount);

    // Marks the object cancelled and calls the cancellation handler once,
    // on the calling thread, whatever thread that is.
    void cancel();
    bool isCancelled() const;
    // Replaces the handler. Set on an object that is already cancelled, it is
    // called at once, so a cancellation before the work started is not lost.
    void setCancellationHandler(std::function<void()> handler);

  private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pending;
    };
    // Lock order: a parent's mutex before its children's (reads walk down,
    // nothing walks up). Handlers are called with no mutex held.
    mutable std::mutex mutex_;  // guards every field below
    std::int64_t total_;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::function<void()> cancellationHandler_;
    std::vector<Child> children_;
};

}  // namespace zk
