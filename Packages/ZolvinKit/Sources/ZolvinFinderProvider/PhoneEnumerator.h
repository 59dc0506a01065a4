#pragma once
// The enumerator of one container: folder listings in batches, the current
// sync anchor, and the changes since an anchor. Immutable after
// construction; must be owned by a std::shared_ptr, because each call's task
// keeps the enumerator alive until it has answered.

#include <memory>
#include <optional>

#include "FileProvider/Enumerator.h"
#include "FinderClient.h"
#include "Reply.h"
#include "Tasks/Task.h"

namespace zolvin {

class PhoneEnumerator : public zk::Object,
                        public zk::fp::Enumerator,
                        public std::enable_shared_from_this<PhoneEnumerator> {
  public:
    // At most this many items go to the observer in one didEnumerateItems.
    static constexpr std::size_t kBatchSize = 500;

    PhoneEnumerator(zk::fp::ItemIdentifier container, std::optional<FinderClient> client)
        : container_(std::move(container)), client_(std::move(client)) {}
    PhoneEnumerator() = delete;

    const zk::fp::ItemIdentifier& container() const { return container_; }
    const std::optional<FinderClient>& client() const { return client_; }

    // Does nothing: running enumerations still answer.
    void invalidate() override {}
    // Lists the whole container from its first item, whatever the page.
    void enumerateItems(std::shared_ptr<zk::fp::EnumerationObserver> observer,
                        zk::fp::Page page) override;
    // Reports the changes since `anchor` whose parent is the container (all
    // of them for the working set), updates before deletions, then the
    // service's new anchor. Anchors are the UTF-8 bytes of the service's
    // anchor text; bytes that are not UTF-8 reach the service with U+FFFD in
    // place of each bad sequence.
    void enumerateChanges(std::shared_ptr<zk::fp::ChangeObserver> observer,
                          zk::fp::SyncAnchor anchor) override;
    // The service's current anchor, or none when there is no client or the
    // service cannot say.
    void currentSyncAnchor(
        std::function<void(std::optional<zk::fp::SyncAnchor>)> completionHandler) override;

  private:
    using EnumerationReply = Reply<std::shared_ptr<zk::fp::EnumerationObserver>>;
    using ChangeReply = Reply<std::shared_ptr<zk::fp::ChangeObserver>>;
    using AnchorReply = Reply<std::function<void(std::optional<zk::fp::SyncAnchor>)>>;

    static zk::Task<void> listItems(std::shared_ptr<const PhoneEnumerator> self,
                                    EnumerationReply reply);
    static zk::Task<void> listChanges(std::shared_ptr<const PhoneEnumerator> self,
                                      std::optional<std::string> parentFilter,
                                      zk::fp::SyncAnchor anchor, ChangeReply reply);
    static zk::Task<void> fetchAnchor(std::shared_ptr<const PhoneEnumerator> self,
                                      AnchorReply reply);

    const zk::fp::ItemIdentifier container_;
    const std::optional<FinderClient> client_;
};

}  // namespace zolvin
