#pragma once
// The mount's calls into the provider: the blocking host with a deadline,
// in the mount's terms (identifiers as text, failures thrown). The
// provider's threads only hand answers over, and the caller's thread does
// whatever follows (replica writes included).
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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BlockingHost.h"
#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

using Clock = std::chrono::steady_clock;

class ProviderCalls {
  public:
    ProviderCalls(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                  std::chrono::milliseconds deadline,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(400),
                  std::chrono::milliseconds probe = std::chrono::milliseconds(400));

    const std::shared_ptr<zk::fp::ReplicatedExtension>& extension() const {
        return host_.extension();
    }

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
    BlockingHost host_;
};

}  // namespace zk::host
