#pragma once
// Enumerators and the two observers through which they answer.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FileProvider/Item.h"
#include "Foundation/Error.h"

namespace zk::fp {

// Opaque bytes the host keeps between calls.
using SyncAnchor = Data;
using Page = Data;

using ItemList = std::vector<std::shared_ptr<const Item>>;

// Receives the members of a container. Contract for callers: zero or more
// didEnumerateItems calls, then exactly one finishing call (a finish or a
// finish with an error), never anything after it. Calls for one enumeration
// never overlap; they may come from any thread.
class EnumerationObserver {
  public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(ItemList items) = 0;
    // nextPage none: the listing is complete.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(PlatformError error) = 0;
};

// Receives the changes since a sync anchor. Contract for callers: zero or
// more update and deletion calls, then exactly one finishing call, never
// anything after it. Calls for one enumeration never overlap.
class ChangeObserver {
  public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(ItemList items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    // The host stores anchor and hands it to the next change enumeration.
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(PlatformError error) = 0;
};

// The enumerator of one container. Its calls return at once and answer
// through the observer or handler, which the enumerator keeps alive until it
// has answered. They may be called from several threads at once, and the
// same enumerator may run several enumerations at a time.
class Enumerator {
  public:
    virtual ~Enumerator() = default;

    // The host is done with the enumerator. Running enumerations still
    // answer.
    virtual void invalidate() = 0;
    // Lists the container from `page` on.
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    // Reports what changed since `anchor`.
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    // Calls completionHandler exactly once with the current anchor, or none
    // when there is none to give.
    virtual void currentSyncAnchor(
        std::function<void(std::optional<SyncAnchor>)> completionHandler) = 0;
};

}  // namespace zk::fp
