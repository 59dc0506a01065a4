/*
 * Answers the host's listing, change and anchor calls for one container by asking the phone's
 * service and passing on what it returns. Each of these calls only spawns a task and returns; the
 * task awaits its request as a captured outcome and then replies. The task holds both the
 * enumerator and the reply target, so they last until the answer is given. Failed listings and
 * changes reach the observer as translated errors, while a failed anchor request simply gives no
 * anchor. An anchor handed out here is what a later change call starts from.
 */
#include "PhoneEnumerator.h"

#include <algorithm>

#include "ErrorTranslation.h"
#include "FinderClientError.h"
#include "FinderConstants.h"
#include "Foundation/Text.h"
#include "ProviderItem.h"
#include "ServiceID.h"
#include "Tasks/Outcome.h"

namespace zolvin {

namespace {

zk::fp::ItemList wrap(std::vector<PhoneEntry>::const_iterator first,
                      std::vector<PhoneEntry>::const_iterator last) {
    zk::fp::ItemList items;
    items.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first) items.push_back(std::make_shared<const ProviderItem>(*first));
    return items;
}

zk::Task<PhoneListing> listContainer(std::optional<FinderClient> maybeClient,
                                     zk::fp::ItemIdentifier container) {
    // The frame keeps its own copy: the awaited task uses the client.
    const FinderClient client = requireClient(maybeClient);
    // The working set has a request of its own; other containers are listed by their service ID.
    if (container == zk::fp::ItemIdentifier::workingSet()) co_return co_await client.workingSet();
    co_return co_await client.list(serviceID(container));
}

zk::Task<PhoneChanges> changesSince(std::optional<FinderClient> maybeClient, std::string anchor) {
    const FinderClient client = requireClient(maybeClient);
    co_return co_await client.changes(std::move(anchor));
}

}  // namespace

void PhoneEnumerator::enumerateItems(std::shared_ptr<zk::fp::EnumerationObserver> observer,
                                     zk::fp::Page /*page*/) {
    zk::spawn(listItems(shared_from_this(), EnumerationReply{std::move(observer)}));
}

zk::Task<void> PhoneEnumerator::listItems(std::shared_ptr<const PhoneEnumerator> self,
                                          EnumerationReply reply) {
    auto captured = zk::capture(listContainer(self->client_, self->container_));
    zk::Outcome<PhoneListing> outcome = co_await std::move(captured);
    if (!outcome) {
        reply.call->finishEnumeratingWithError(forFileProvider(outcome.error()));
        co_return;
    }
    const PhoneListing& listing = outcome.value();
    const auto& entries = listing.items;
    // 1,200 entries go out as 500, 500 and 200, in the order the service gave. An empty container
    // sends no batch, only the finish below.
    for (std::size_t start = 0; start < entries.size(); start += kBatchSize) {
        std::size_t end = std::min(start + kBatchSize, entries.size());
        reply.call->didEnumerateItems(wrap(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                           entries.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    // No next page is named: everything has been sent, so the host has nothing further to ask for.
    reply.call->finishEnumeratingUpToPage(std::nullopt);
}

void PhoneEnumerator::enumerateChanges(std::shared_ptr<zk::fp::ChangeObserver> observer,
                                       zk::fp::SyncAnchor anchor) {
    // Stays empty for the working set, which then takes every change. Otherwise parents are
    // compared by the service's ID, not the host's.
    std::optional<std::string> parentFilter;
    if (container_ != zk::fp::ItemIdentifier::workingSet()) parentFilter = serviceID(container_);
    zk::spawn(listChanges(shared_from_this(), std::move(parentFilter), std::move(anchor),
                          ChangeReply{std::move(observer)}));
}

zk::Task<void> PhoneEnumerator::listChanges(std::shared_ptr<const PhoneEnumerator> self,
                                            std::optional<std::string> parentFilter,
                                            zk::fp::SyncAnchor anchor, ChangeReply reply) {
    auto captured = zk::capture(changesSince(self->client_, zk::decodeUTF8Lossy(anchor)));
    zk::Outcome<PhoneChanges> outcome = co_await std::move(captured);
    if (!outcome) {
        reply.call->finishEnumeratingWithError(forFileProvider(outcome.error()));
        co_return;
    }
    PhoneChanges& changes = outcome.value();

    auto selected = [&](const std::string& parentID) {
        return !parentFilter || parentID == *parentFilter;
    };
    zk::fp::ItemList updated;
    for (const auto& entry : changes.updated)
        if (selected(entry.parentID))
            updated.push_back(std::make_shared<const ProviderItem>(entry));
    std::vector<zk::fp::ItemIdentifier> deleted;
    for (const auto& deletion : changes.deleted)
        if (selected(deletion.parentID)) deleted.push_back(hostIdentifier(deletion.id));

    // Empty lists are not sent, so when nothing was selected the host gets only the finish.
    if (!updated.empty()) reply.call->didUpdateItems(std::move(updated));
    if (!deleted.empty()) reply.call->didDeleteItemsWithIdentifiers(std::move(deleted));
    // The new anchor is passed on even if the filter dropped every change. The request did not
    // name the container, so the anchor covers the dropped changes as well. The false says that no
    // more changes are waiting.
    reply.call->finishEnumeratingChangesUpToSyncAnchor(std::move(changes.anchor), false);
}

void PhoneEnumerator::currentSyncAnchor(
    std::function<void(std::optional<zk::fp::SyncAnchor>)> completionHandler) {
    zk::spawn(fetchAnchor(shared_from_this(), AnchorReply{std::move(completionHandler)}));
}

zk::Task<void> PhoneEnumerator::fetchAnchor(std::shared_ptr<const PhoneEnumerator> self,
                                            AnchorReply reply) {
    // Stays empty without a client, in which case no request is made.
    std::optional<zk::fp::SyncAnchor> anchor;
    if (self->client_) {
        const FinderClient client = *self->client_;
        auto captured = zk::capture(client.anchor());
        zk::Outcome<std::string> outcome = co_await std::move(captured);
        // Any failure means "no anchor to give"; it is neither translated
        // nor logged.
        if (outcome) anchor = std::move(outcome).value();
    }
    reply.call(std::move(anchor));
}

}  // namespace zolvin
