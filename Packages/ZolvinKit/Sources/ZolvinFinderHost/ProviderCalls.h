#pragma once
// The host's calls into the provider, made the way the desktop's host makes
// them (only through the host interface), each waited for with a deadline.
// The provider answers on its own threads; those only hand the answer over,
// and the caller's thread does whatever follows (replica writes included).
//
// Failures are thrown as the provider's PlatformError; a call that does not
// answer within its deadline throws URLError timedOut and is cancelled.
//
// A phone that accepts connections but answers nothing would hold a call
// until that deadline. So a call still unanswered after `quiet` asks the phone
// for its anchor, which takes one short request, with `probe` to answer: a
// phone that cannot even do that is taken as gone, and the call fails at once
// as unreachable (URLError cannotConnectToHost, EHOSTDOWN) and is cancelled.
// A phone that answers the probe is only slow; the call goes on waiting.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

using Clock = std::chrono::steady_clock;

// An item the host hands to createItem and modifyItem.
class TemplateItem : public zk::fp::Item {
  public:
    TemplateItem(std::string identifier, std::string parent, std::string filename, bool folder)
        : identifier_(std::move(identifier)),
          parent_(std::move(parent)),
          filename_(std::move(filename)),
          folder_(folder) {}
    zk::fp::ItemIdentifier itemIdentifier() const override {
        return zk::fp::ItemIdentifier(identifier_);
    }
    zk::fp::ItemIdentifier parentItemIdentifier() const override {
        return zk::fp::ItemIdentifier(parent_);
    }
    std::string filename() const override { return filename_; }
    std::optional<zk::UTType> contentType() const override;

  private:
    std::string identifier_, parent_, filename_;
    bool folder_;
};

class ProviderCalls {
  public:
    ProviderCalls(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                  std::chrono::milliseconds deadline,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(400),
                  std::chrono::milliseconds probe = std::chrono::milliseconds(400))
        : extension_(std::move(extension)), deadline_(deadline), quiet_(quiet), probe_(probe) {}

    // Calls wait(limit) (which gives an empty optional when nothing came
    // within limit) until it answers, the deadline passes (empty) or the
    // phone fails its probe (throws). See above.
    template <typename Wait>
    auto patiently(Wait wait) const -> decltype(wait(std::chrono::milliseconds())) {
        auto end = Clock::now() + deadline_;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            auto answer = wait(std::clamp(left, std::chrono::milliseconds(0), quiet_));
            if (answer || Clock::now() >= end) return answer;
            if (!currentAnchor(probe_)) throwUnreachable();
        }
    }
    [[noreturn]] static void throwUnreachable();

    const std::shared_ptr<zk::fp::ReplicatedExtension>& extension() const { return extension_; }

    std::shared_ptr<const zk::fp::Item> item(const std::string& identifier) const;
    // Lists the container; onBatch runs on the calling thread for each batch
    // as it arrives. The deadline applies to the wait for each batch.
    void list(const std::string& container,
              const std::function<void(const zk::fp::ItemList&)>& onBatch) const;
    // The working set's current anchor; none when the provider has none to
    // give (the phone cannot be reached) or does not answer in time.
    std::optional<std::string> currentAnchor(std::chrono::milliseconds deadline) const;

    struct Changes {
        zk::fp::ItemList updated;
        std::vector<std::string> deleted;
        std::string anchor;
        bool moreComing = false;
    };
    // The working set's changes since anchor, as one set.
    Changes changes(const std::string& anchor) const;

    std::shared_ptr<const zk::fp::Item> createFolder(const std::string& parent,
                                                     const std::string& name) const;
    std::shared_ptr<const zk::fp::Item> move(const std::string& identifier,
                                             const std::string& parent, const std::string& name,
                                             zk::fp::ItemVersion base,
                                             zk::fp::ItemFields changed) const;
    void remove(const std::string& identifier, zk::fp::ItemVersion base) const;

  private:
    std::shared_ptr<zk::fp::ReplicatedExtension> extension_;
    std::chrono::milliseconds deadline_, quiet_, probe_;
};

}  // namespace zk::host
