#include "PhoneEnumerator.h"

#include <algorithm>

#include "ErrorTranslation.h"
#include "FinderClientError.h"
#include "FinderConstants.h"
#include "Foundation/Text.h"
#include "ProviderItem.h"
#include "ServiceID.h"

namespace zolvin {

namespace {

zk::fp::ItemList wrap(std::vector<PhoneEntry>::const_iterator first,
                      std::vector<PhoneEntry>::const_iterator last) {
    zk::fp::ItemList items;
    items.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first) items.push_back(std::make_shared<const ProviderItem>(*first));
    return items;
}

}  // namespace

void PhoneEnumerator::enumerateItems(std::shared_ptr<zk::fp::EnumerationObserver> observer,
                                     zk::fp::Page /*page*/) {
    zk::spawn(listItems(shared_from_this(), EnumerationReply{std::move(observer)}));
}

zk::Task<void> PhoneEnumerator::listItems(std::shared_ptr<const PhoneEnumerator> self,
                                          EnumerationReply reply) {
    PhoneListing listing;
    std::exception_ptr failure;
    try {
        if (!self->client_) throw FinderClientError::unreachable();
        // The frame keeps its own copy: the awaited task uses the client.
        const FinderClient client = *self->client_;
        if (self->container_ == zk::fp::ItemIdentifier::workingSet()) {
            listing = co_await client.workingSet();
        } else {
            listing = co_await client.list(serviceID(self->container_));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reply.call->finishEnumeratingWithError(forFileProvider(failure));
        co_return;
    }
    const auto& entries = listing.items;
    for (std::size_t start = 0; start < entries.size(); start += batchSize) {
        std::size_t end = std::min(start + batchSize, entries.size());
        reply.call->didEnumerateItems(wrap(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                           entries.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    reply.call->finishEnumeratingUpToPage(std::nullopt);
}

void PhoneEnumerator::enumerateChanges(std::shared_ptr<zk::fp::ChangeObserver> observer,
                                       zk::fp::SyncAnchor anchor) {
    std::optional<std::string> parentFilter;
    if (container_ != zk::fp::ItemIdentifier::workingSet()) parentFilter = serviceID(container_);
    zk::spawn(listChanges(shared_from_this(), std::move(parentFilter), std::move(anchor),
                          ChangeReply{std::move(observer)}));
}

zk::Task<void> PhoneEnumerator::listChanges(std::shared_ptr<const PhoneEnumerator> self,
                                            std::optional<std::string> parentFilter,
                                            zk::fp::SyncAnchor anchor, ChangeReply reply) {
    PhoneChanges changes;
    std::exception_ptr failure;
    try {
        if (!self->client_) throw FinderClientError::unreachable();
        const FinderClient client = *self->client_;
        changes = co_await client.changes(zk::decodeUTF8Lossy(anchor));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reply.call->finishEnumeratingWithError(forFileProvider(failure));
        co_return;
    }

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

    if (!updated.empty()) reply.call->didUpdateItems(std::move(updated));
    if (!deleted.empty()) reply.call->didDeleteItemsWithIdentifiers(std::move(deleted));
    reply.call->finishEnumeratingChangesUpToSyncAnchor(std::move(changes.anchor), false);
}

void PhoneEnumerator::currentSyncAnchor(
    std::function<void(std::optional<zk::fp::SyncAnchor>)> completionHandler) {
    zk::spawn(fetchAnchor(shared_from_this(), AnchorReply{std::move(completionHandler)}));
}

zk::Task<void> PhoneEnumerator::fetchAnchor(std::shared_ptr<const PhoneEnumerator> self,
                                            AnchorReply reply) {
    std::optional<zk::fp::SyncAnchor> anchor;
    if (self->client_) {
        try {
            const FinderClient client = *self->client_;
            anchor = co_await client.anchor();
        } catch (...) {
            // Any failure means "no anchor to give"; it is neither translated
            // nor logged.
        }
    }
    reply.call(std::move(anchor));
}

}  // namespace zolvin
