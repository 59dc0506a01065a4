/*
 * Turns a provider's callback-style calls into calls that block and return a value. A method
 * starts one provider call whose callback stores the outcome in a shared Answer, and the calling
 * thread sleeps on that Answer until it is filled. Callbacks and observers own their state through
 * shared_ptr, because a wait that times out throws and unwinds the method while the provider may
 * still answer later. Calls with cancellable progress go through waitFor, which lets the caller's
 * hook surround the wait; the others wait directly.
 */
#include "BlockingHost.h"

namespace zolvin::finder {

using zk::fp::ItemIdentifier;

// The limit applies to each wait separately and starts once the provider call has returned: with a
// limit of 5 seconds, two calls in a row may each wait 5 seconds.
BlockingHost::BlockingHost(std::shared_ptr<PhoneFileProvider> provider,
                           std::optional<std::chrono::seconds> limit, TransferWait transferWait)
    : provider_(std::move(provider)), limit_(limit), transferWait_(std::move(transferWait)) {}

// Falls back to a plain wait when there is no hook or the provider gave no progress object, so a
// hook never receives a null progress.
template <typename T>
T BlockingHost::waitFor(Answer<T>& answer, const std::shared_ptr<zk::Progress>& progress,
                        bool countsItems) {
    if (!transferWait_ || !progress) return answer.wait(limit_);
    // Optional because the value is produced inside the hook's callback. The hook must run that
    // callback before it returns, as the result is dereferenced right after. A timeout thrown by
    // the wait passes through the hook on its way to the caller.
    std::optional<T> result;
    transferWait_(
        progress, [&] { result.emplace(answer.wait(limit_)); }, countsItems);
    return std::move(*result);
}

ItemAnswer BlockingHost::item(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Answer<ItemAnswer>>();
    provider_->item(identifier, {}, [answer](ItemPtr item, std::optional<zk::PlatformError> error) {
        answer->set({std::move(item), std::move(error)});
    });
    return answer->wait(limit_);
}

FetchAnswer BlockingHost::fetch(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Answer<FetchAnswer>>();
    auto progress = provider_->fetchContents(
        identifier, std::nullopt, {},
        [answer](std::optional<std::string> url, ItemPtr item,
                 std::optional<zk::PlatformError> error) {
            // The progress slot stays null here because the callback can run before fetchContents
            // has returned the progress object; the calling thread fills it in after the wait.
            answer->set({std::move(url), std::move(item), std::move(error), nullptr});
        });
    FetchAnswer result = waitFor(*answer, progress);
    result.progress = progress;
    return result;
}

ThumbnailsAnswer BlockingHost::thumbnails(const std::vector<ItemIdentifier>& identifiers,
                                          zk::fp::Size size) {
    // Per-item answers come on the provider's threads, before the final one.
    struct Gathered {
        std::mutex mutex;  // guards thumbnails
        std::vector<ThumbnailAnswer> thumbnails;
    };
    auto gathered = std::make_shared<Gathered>();
    // The outer Answer tells "not finished" from "finished without error": an empty error passed
    // to set still counts as an answer and ends the wait.
    auto done = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
    auto progress = provider_->fetchThumbnails(
        identifiers, size,
        [gathered](ItemIdentifier id, std::optional<zk::Data> image,
                   std::optional<zk::PlatformError> error) {
            std::lock_guard lock(gathered->mutex);
            gathered->thumbnails.push_back({std::move(id), std::move(image), std::move(error)});
        },
        [done](std::optional<zk::PlatformError> error) { done->set(std::move(error)); });
    auto error = waitFor(*done, progress, true);
    // The final answer does not by itself rule out a per-item callback still running, so the list
    // is moved out under the lock. Whatever is appended after that is not returned.
    std::lock_guard lock(gathered->mutex);
    return {std::move(gathered->thumbnails), std::move(error), progress};
}

namespace {
// Shared by create and modify. The returned callback holds its own reference to the answer, and
// leaves progress null for the caller to set.
zk::fp::ItemChangeCompletion changeHandler(std::shared_ptr<Answer<ChangeAnswer>> answer) {
    return [answer](ItemPtr item, zk::fp::ItemFields remaining, bool shouldFetch,
                    std::optional<zk::PlatformError> error) {
        answer->set({std::move(item), remaining, shouldFetch, std::move(error), nullptr});
    };
}
}  // namespace

ChangeAnswer BlockingHost::create(std::shared_ptr<const zk::fp::Item> itemTemplate,
                                  std::optional<std::string> contents,
                                  zk::fp::CreateItemOptions options) {
    auto answer = std::make_shared<Answer<ChangeAnswer>>();
    auto progress = provider_->createItem(std::move(itemTemplate), zk::fp::ItemFields{},
                                          std::move(contents), options, {}, changeHandler(answer));
    ChangeAnswer result = waitFor(*answer, progress);
    result.progress = progress;
    return result;
}

ChangeAnswer BlockingHost::modify(std::shared_ptr<const zk::fp::Item> item,
                                  zk::fp::ItemFields changed, std::optional<std::string> contents) {
    auto answer = std::make_shared<Answer<ChangeAnswer>>();
    // The version is default-constructed, so the call carries no base version from the caller.
    auto progress =
        provider_->modifyItem(std::move(item), zk::fp::ItemVersion{}, changed, std::move(contents),
                              zk::fp::ModifyItemOptions{}, {}, changeHandler(answer));
    ChangeAnswer result = waitFor(*answer, progress);
    result.progress = progress;
    return result;
}

DeleteAnswer BlockingHost::remove(const ItemIdentifier& identifier,
                                  zk::fp::DeleteItemOptions options) {
    auto answer = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
    auto progress = provider_->deleteItem(
        identifier, zk::fp::ItemVersion{}, options, {},
        [answer](std::optional<zk::PlatformError> error) { answer->set(std::move(error)); });
    // Waits without the hook, yet still hands the progress back to the caller.
    return {answer->wait(limit_), progress};
}

// An exception raised here also leaves list and changes as an exception, not in their error field.
std::shared_ptr<zk::fp::Enumerator> BlockingHost::enumerator(const ItemIdentifier& container) {
    return provider_->enumerator(container, zk::fp::Request{});
}

ListAnswer BlockingHost::list(const ItemIdentifier& container) {
    struct Observer : zk::fp::EnumerationObserver {
        zk::fp::ItemList items;  // written by the provider's calls, read after `done`
        Answer<std::optional<zk::PlatformError>> done;
        // Batches are appended in arrival order, duplicates included: batches of 3 and 2 give 5
        // items. There is no lock here; the mutex inside `done` makes them visible to the waiting
        // thread, provided they are added before the finishing call.
        void didEnumerateItems(zk::fp::ItemList batch) override {
            items.insert(items.end(), batch.begin(), batch.end());
        }
        void finishEnumeratingUpToPage(std::optional<zk::fp::Page>) override {
            done.set(std::nullopt);
        }
        void finishEnumeratingWithError(zk::PlatformError error) override { done.set(error); }
    };
    auto observer = std::make_shared<Observer>();
    enumerator(container)->enumerateItems(observer, {});
    auto error = observer->done.wait(limit_);
    // After an error the items gathered before it are still returned beside it.
    return {std::move(observer->items), std::move(error)};
}

ChangesAnswer BlockingHost::changes(const ItemIdentifier& container, zk::fp::SyncAnchor since) {
    struct Observer : zk::fp::ChangeObserver {
        ChangesAnswer changes;  // written by the provider's calls, read after `done`
        Answer<std::optional<zk::PlatformError>> done;
        void didUpdateItems(zk::fp::ItemList items) override {
            changes.updated.insert(changes.updated.end(), items.begin(), items.end());
        }
        void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
            changes.deleted.insert(changes.deleted.end(), ids.begin(), ids.end());
        }
        void finishEnumeratingChangesUpToSyncAnchor(zk::fp::SyncAnchor anchor, bool) override {
            // Must be stored before done.set, which frees the waiting thread to read the changes.
            // When the enumeration ends in an error, the anchor keeps its default value.
            changes.anchor = std::move(anchor);
            done.set(std::nullopt);
        }
        void finishEnumeratingWithError(zk::PlatformError error) override { done.set(error); }
    };
    auto observer = std::make_shared<Observer>();
    enumerator(container)->enumerateChanges(observer, std::move(since));
    auto error = observer->done.wait(limit_);
    ChangesAnswer result = std::move(observer->changes);
    result.error = std::move(error);
    return result;
}

// An empty anchor from the provider is a valid answer and comes back as nullopt, while a timeout
// throws.
std::optional<zk::fp::SyncAnchor> BlockingHost::anchor(zk::fp::Enumerator& enumerator) {
    auto answer = std::make_shared<Answer<std::optional<zk::fp::SyncAnchor>>>();
    enumerator.currentSyncAnchor(
        [answer](std::optional<zk::fp::SyncAnchor> anchor) { answer->set(std::move(anchor)); });
    return answer->wait(limit_);
}

}  // namespace zolvin::finder
