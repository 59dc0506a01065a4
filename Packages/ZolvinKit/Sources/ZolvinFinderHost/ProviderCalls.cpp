#include "ProviderCalls.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "URLLoading/URLError.h"

namespace zk::host {

namespace {

[[noreturn]] void timedOut(const std::shared_ptr<zk::Progress>& progress) {
    if (progress) progress->cancel();
    throw zk::URLError(zk::URLError::timedOut, "the provider did not answer in time");
}

// One answer handed from the provider's thread to the waiting caller. Shared
// with the handler, so an answer after the deadline lands in a live object.
template <typename T>
class Slot {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return;
        value_ = std::move(value);
        ready_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, deadline, [&] { return value_.has_value(); });
        return std::move(value_);
    }

  private:
    std::mutex mutex_;  // guards value_
    std::condition_variable ready_;
    std::optional<T> value_;
};

struct ItemAnswer {
    std::shared_ptr<const zk::fp::Item> item;
    std::optional<zk::PlatformError> error;
};

std::shared_ptr<const zk::fp::Item> itemOrThrow(std::optional<ItemAnswer> answer,
                                                const std::shared_ptr<zk::Progress>& progress) {
    if (!answer) timedOut(progress);
    if (answer->error) throw *answer->error;
    if (!answer->item) throw zk::URLError(zk::URLError::badServerResponse, "no item answered");
    return answer->item;
}

// Both observers: queues what arrives for the caller's thread.
class Collector : public zk::fp::EnumerationObserver, public zk::fp::ChangeObserver {
  public:
    struct Event {
        zk::fp::ItemList items;
        std::vector<zk::fp::ItemIdentifier> deleted;
        bool finished = false;
        std::optional<zk::PlatformError> error;
        std::optional<zk::fp::SyncAnchor> anchor;
        bool moreComing = false;
    };

    void didEnumerateItems(zk::fp::ItemList items) override {
        Event e;
        e.items = std::move(items);
        push(std::move(e));
    }
    void finishEnumeratingUpToPage(std::optional<zk::fp::Page>) override {
        Event e;
        e.finished = true;
        push(std::move(e));
    }
    void finishEnumeratingWithError(zk::PlatformError error) override {
        Event e;
        e.finished = true;
        e.error = std::move(error);
        push(std::move(e));
    }
    void didUpdateItems(zk::fp::ItemList items) override { didEnumerateItems(std::move(items)); }
    void didDeleteItemsWithIdentifiers(std::vector<zk::fp::ItemIdentifier> ids) override {
        Event e;
        e.deleted = std::move(ids);
        push(std::move(e));
    }
    void finishEnumeratingChangesUpToSyncAnchor(zk::fp::SyncAnchor anchor,
                                                bool moreComing) override {
        Event e;
        e.finished = true;
        e.anchor = std::move(anchor);
        e.moreComing = moreComing;
        push(std::move(e));
    }

    std::optional<Event> next(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, deadline, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

  private:
    void push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        ready_.notify_all();
    }
    std::mutex mutex_;  // guards events_
    std::condition_variable ready_;
    std::deque<Event> events_;
};

// The answer in the slot, waited for patiently; an unreachable phone cancels
// the call before the failure goes up.
template <typename T>
std::optional<T> takeFrom(const ProviderCalls& calls, Slot<T>& slot,
                          const std::shared_ptr<zk::Progress>& progress) {
    try {
        return calls.patiently([&](std::chrono::milliseconds limit) { return slot.take(limit); });
    } catch (...) {
        if (progress) progress->cancel();
        throw;
    }
}

// The enumeration's next event; its absence (the deadline) or an unreachable
// phone ends the enumeration.
Collector::Event nextFrom(const ProviderCalls& calls, Collector& collector,
                          zk::fp::Enumerator& enumerator) {
    std::optional<Collector::Event> event;
    try {
        event =
            calls.patiently([&](std::chrono::milliseconds limit) { return collector.next(limit); });
    } catch (...) {
        enumerator.invalidate();
        throw;
    }
    if (!event) {
        enumerator.invalidate();
        timedOut(nullptr);
    }
    return std::move(*event);
}

}  // namespace

void ProviderCalls::throwUnreachable() {
    throw zk::URLError(zk::URLError::cannotConnectToHost, "the phone does not answer");
}

std::optional<zk::UTType> TemplateItem::contentType() const {
    return folder_ ? zk::UTType::folder() : zk::UTType::data();
}

std::shared_ptr<const zk::fp::Item> ProviderCalls::item(const std::string& identifier) const {
    auto slot = std::make_shared<Slot<ItemAnswer>>();
    auto progress = extension_->item(
        zk::fp::ItemIdentifier(identifier), zk::fp::Request{},
        [slot](std::shared_ptr<const zk::fp::Item> item, std::optional<zk::PlatformError> error) {
            slot->set(ItemAnswer{std::move(item), std::move(error)});
        });
    return itemOrThrow(takeFrom(*this, *slot, progress), progress);
}

void ProviderCalls::list(const std::string& container,
                         const std::function<void(const zk::fp::ItemList&)>& onBatch) const {
    auto enumerator = extension_->enumerator(zk::fp::ItemIdentifier(container), zk::fp::Request{});
    auto collector = std::make_shared<Collector>();
    enumerator->enumerateItems(collector, zk::fp::Page{});
    for (;;) {
        auto event = nextFrom(*this, *collector, *enumerator);
        if (!event.items.empty()) onBatch(event.items);
        if (event.error) throw *event.error;
        if (event.finished) break;
    }
    enumerator->invalidate();
}

std::optional<std::string> ProviderCalls::currentAnchor(std::chrono::milliseconds deadline) const {
    std::shared_ptr<zk::fp::Enumerator> enumerator;
    try {
        enumerator =
            extension_->enumerator(zk::fp::ItemIdentifier::workingSet(), zk::fp::Request{});
    } catch (const zk::PlatformError&) {
        return std::nullopt;
    }
    auto slot = std::make_shared<Slot<std::optional<zk::fp::SyncAnchor>>>();
    enumerator->currentSyncAnchor(
        [slot](std::optional<zk::fp::SyncAnchor> anchor) { slot->set(std::move(anchor)); });
    auto answer = slot->take(deadline);
    enumerator->invalidate();
    if (!answer) return std::nullopt;
    return *answer;
}

ProviderCalls::Changes ProviderCalls::changes(const std::string& anchor) const {
    auto enumerator =
        extension_->enumerator(zk::fp::ItemIdentifier::workingSet(), zk::fp::Request{});
    auto collector = std::make_shared<Collector>();
    enumerator->enumerateChanges(collector, anchor);
    Changes changes;
    for (;;) {
        auto event = nextFrom(*this, *collector, *enumerator);
        for (auto& item : event.items) changes.updated.push_back(std::move(item));
        for (auto& id : event.deleted) changes.deleted.push_back(std::move(id.rawValue));
        if (event.error) throw *event.error;
        if (event.finished) {
            changes.anchor = event.anchor.value_or(std::string());
            changes.moreComing = event.moreComing;
            break;
        }
    }
    enumerator->invalidate();
    return changes;
}

namespace {
zk::fp::ItemChangeCompletion changeHandler(std::shared_ptr<Slot<ItemAnswer>> slot) {
    return [slot](std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemFields, bool,
                  std::optional<zk::PlatformError> error) {
        slot->set(ItemAnswer{std::move(item), std::move(error)});
    };
}
}  // namespace

std::shared_ptr<const zk::fp::Item> ProviderCalls::createFolder(const std::string& parent,
                                                                const std::string& name) const {
    auto slot = std::make_shared<Slot<ItemAnswer>>();
    auto folder = std::make_shared<const TemplateItem>(std::string(), parent, name, true);
    auto progress =
        extension_->createItem(folder, zk::fp::ItemFields{}, std::nullopt,
                               zk::fp::CreateItemOptions{}, zk::fp::Request{}, changeHandler(slot));
    return itemOrThrow(takeFrom(*this, *slot, progress), progress);
}

std::shared_ptr<const zk::fp::Item> ProviderCalls::move(const std::string& identifier,
                                                        const std::string& parent,
                                                        const std::string& name,
                                                        zk::fp::ItemVersion base,
                                                        zk::fp::ItemFields changed) const {
    auto slot = std::make_shared<Slot<ItemAnswer>>();
    auto item = std::make_shared<const TemplateItem>(identifier, parent, name, false);
    auto progress =
        extension_->modifyItem(item, std::move(base), changed, std::nullopt,
                               zk::fp::ModifyItemOptions{}, zk::fp::Request{}, changeHandler(slot));
    return itemOrThrow(takeFrom(*this, *slot, progress), progress);
}

void ProviderCalls::remove(const std::string& identifier, zk::fp::ItemVersion base) const {
    auto slot = std::make_shared<Slot<std::optional<zk::PlatformError>>>();
    auto progress = extension_->deleteItem(
        zk::fp::ItemIdentifier(identifier), std::move(base), zk::fp::DeleteItemOptions{},
        zk::fp::Request{},
        [slot](std::optional<zk::PlatformError> error) { slot->set(std::move(error)); });
    auto answer = takeFrom(*this, *slot, progress);
    if (!answer) timedOut(progress);
    if (*answer) throw **answer;
}

}  // namespace zk::host
