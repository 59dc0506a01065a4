/*
 * Turns the provider's callback-style calls into calls that block until the answer is in. A
 * single-answer call gives the provider a handler that fills a shared Answer, then waits on it
 * through waitWithin or, for transfers, waitFor. Enumerations instead queue their callbacks in a
 * Collector, which drain empties on the calling thread until the finishing event. Errors reported
 * through a handler come back inside the result, while a wait that ends with no answer is thrown
 * as a URLError. The waits take their limit and patience from the host's fields, so those should
 * be set before calls begin.
 */
#include "BlockingHost.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "URLLoading/URLError.h"

namespace zk::host {

using zk::fp::ItemIdentifier;

namespace {

// Cancels before throwing, so the provider is told to stop work whose result nobody waits for. The
// progress is null for enumerations and for the anchor, which have none to cancel.
[[noreturn]] void timedOut(const std::shared_ptr<zk::Progress>& progress) {
    if (progress) progress->cancel();
    throw zk::URLError(zk::URLError::timedOut, "the provider did not answer in time");
}

// Asked while a wait goes on (see askWhileWaiting); none: never asked.
struct Patience {
    // Zero turns the asking off, just as an empty function does.
    std::chrono::milliseconds quiet{0};
    std::function<bool()> stillAnswers;
};

// Internal signal from waitPatiently. Both of its callers catch it and do their own cleanup,
// cancelling the progress or invalidating the enumerator, before the URLError is thrown.
struct PhoneGone {};

// next(limit) gives the awaited value, or nothing when none came within
// `limit` (none: wait without end). With patience, the wait goes in slices
// of `quiet`, and after each slice without a value a phone that no longer
// answers ends it with PhoneGone.
template <typename Next>
auto waitPatiently(Next next, std::optional<std::chrono::milliseconds> limit,
                   const Patience& patience) -> decltype(next(limit)) {
    using namespace std::chrono;
    // Without patience this is one plain wait. An empty limit is passed on as it is, and `next`
    // must take that as endless.
    if (!patience.stillAnswers || patience.quiet <= milliseconds(0)) return next(limit);
    // The end is fixed once, before the first slice, so time spent in stillAnswers counts against
    // the limit too. The max() value is a mere filler: each use of `end` is guarded by `limit`.
    const auto end = limit ? steady_clock::now() + *limit : steady_clock::time_point::max();
    for (;;) {
        auto slice = patience.quiet;
        // The last slice shrinks to the time left. With quiet 2 s and limit 5 s the slices are 2
        // s, 2 s and about 1 s. If asking the phone overran the end, the difference is negative
        // and is clamped to 0, which still lets `next` pick up a value that arrived meanwhile.
        if (limit)
            slice = std::clamp(duration_cast<milliseconds>(end - steady_clock::now()),
                               milliseconds(0), patience.quiet);
        auto value = next(slice);
        // The value is looked at before the clock, so an answer that comes in the last slice is
        // returned even if the limit has passed by then.
        if (value || (limit && steady_clock::now() >= end)) return value;
        if (!patience.stillAnswers()) throw PhoneGone{};
    }
}

[[noreturn]] void unreachable(const std::shared_ptr<zk::Progress>& progress) {
    if (progress) progress->cancel();
    throw zk::URLError(zk::URLError::cannotConnectToHost, "the phone does not answer");
}

// Waits for a single answer and turns both ways of not getting one into exceptions, cancelling the
// call's progress in each case.
template <typename T>
T waitWithin(Answer<T>& answer, std::optional<std::chrono::milliseconds> limit,
             const std::shared_ptr<zk::Progress>& progress, const Patience& patience = {}) {
    // T may itself be optional, as in remove and anchor. The outer optional tells whether an
    // answer came, the inner one what it said: an engaged value holding an empty error is a
    // success, not a timeout.
    std::optional<T> value;
    try {
        value = waitPatiently(
            [&](std::optional<std::chrono::milliseconds> slice) -> std::optional<T> {
                if (!slice) return answer.wait();
                return answer.waitFor(*slice);
            },
            limit, patience);
    } catch (const PhoneGone&) {
        unreachable(progress);
    }
    if (!value) timedOut(progress);
    return std::move(*value);
}

// Both observers: queues what arrives for the waiting thread, so the
// provider's threads never run the caller's work.
class Collector : public zk::fp::EnumerationObserver, public zk::fp::ChangeObserver {
  public:
    // One provider callback, with the fields it doesn't use left at their defaults. `finished`
    // marks the last event of an enumeration, with or without an error, and is what ends the loop
    // in drain.
    struct Event {
        zk::fp::ItemList items;
        std::vector<ItemIdentifier> deleted;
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
    // Updated items travel as ordinary item events; the onEvent of changes() files them under
    // `updated`.
    void didUpdateItems(zk::fp::ItemList items) override { didEnumerateItems(std::move(items)); }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
        Event e;
        e.deleted = std::move(ids);
        push(std::move(e));
    }
    // The anchor and moreComing ride on the finishing event, so the reader has taken every earlier
    // item and deletion before it sees them.
    void finishEnumeratingChangesUpToSyncAnchor(zk::fp::SyncAnchor anchor,
                                                bool moreComing) override {
        Event e;
        e.finished = true;
        e.anchor = std::move(anchor);
        e.moreComing = moreComing;
        push(std::move(e));
    }

    // The next event; nothing when none came within `limit`.
    std::optional<Event> next(std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock lock(mutex_);
        // Testing the queue rather than the signal covers spurious wakeups and events pushed
        // before the wait began. With a limit of 0 it is a single look at the queue.
        auto ready = [&] { return !events_.empty(); };
        if (!limit) {
            ready_.wait(lock, ready);
        } else if (!ready_.wait_for(lock, *limit, ready)) {
            return std::nullopt;
        }
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

  private:
    // Called on whichever thread the provider uses. The inner block releases the mutex before the
    // notify, so the woken thread need not wait for it again.
    void push(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        ready_.notify_all();
    }
    std::mutex mutex_;  // guards events_
    std::condition_variable ready_;
    std::deque<Event> events_;
};

// Runs an enumeration to its end, handing each event to `onEvent` on the
// calling thread; the enumerator is invalidated when it ends either way.
template <typename Start, typename OnEvent>
void drain(zk::fp::Enumerator& enumerator, std::optional<std::chrono::milliseconds> limit,
           const Patience& patience, Start start, OnEvent onEvent) {
    // Shared ownership, so that a provider still holding the observer after a timeout can call it
    // without harm; such late events stay in a queue nobody reads.
    auto collector = std::make_shared<Collector>();
    // The provider may call back before this returns: the events are queued and read in order
    // below.
    start(collector);
    for (;;) {
        std::optional<Collector::Event> event;
        try {
            // Limit and patience start afresh for each event. With a limit of 5 s, batches that
            // come 4 s apart never time out, however long the whole enumeration takes.
            event = waitPatiently(
                [&](std::optional<std::chrono::milliseconds> slice) {
                    return collector->next(slice);
                },
                limit, patience);
        } catch (const PhoneGone&) {
            enumerator.invalidate();
            unreachable(nullptr);
        }
        if (!event) {
            enumerator.invalidate();
            timedOut(nullptr);
        }
        // The finishing event is handed over too, before the loop ends, since it carries the error
        // or the anchor. onEvent may move the contents out but must leave `finished` alone, as it
        // is read next.
        onEvent(*event);
        if (event->finished) break;
    }
    enumerator.invalidate();
}

// The completion handler shared by create and modify. It owns a share of the answer, so a late
// call after a timeout still has a live object to write to. The progress stays null here, because
// the handler is built before the call that returns it.
zk::fp::ItemChangeCompletion changeHandler(std::shared_ptr<Answer<ChangeAnswer>> answer) {
    return [answer](ItemPtr item, zk::fp::ItemFields remaining, bool shouldFetch,
                    std::optional<zk::PlatformError> error) {
        answer->set({std::move(item), remaining, shouldFetch, std::move(error), nullptr});
    };
}

}  // namespace

void BlockingHost::askWhileWaiting(std::chrono::milliseconds quiet,
                                   std::function<bool()> stillAnswers) {
    // Stored without a lock, so set this while no other thread is using the host. Each wait copies
    // both values when it starts.
    quiet_ = quiet;
    stillAnswers_ = std::move(stillAnswers);
}

BlockingHost::BlockingHost(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                           std::optional<std::chrono::milliseconds> limit,
                           TransferWait transferWait)
    : extension_(std::move(extension)), limit_(limit), transferWait_(std::move(transferWait)) {}

// The wait for calls the user may cancel. With no TransferWait or no progress object it is the
// plain patient wait; otherwise the TransferWait gets the blocking part as a closure and decides
// what goes on around it.
template <typename T>
T BlockingHost::waitFor(Answer<T>& answer, const std::shared_ptr<zk::Progress>& progress,
                        bool countsItems) const {
    if (!transferWait_ || !progress)
        return waitWithin(answer, limit_, progress, Patience{quiet_, stillAnswers_});
    // The limit is judged after transferWait_ returns, so that it always
    // sees its wait end.
    std::optional<T> result;
    // The closure writes to locals of this frame, so it must be run before transferWait_ returns
    // and not be kept. If it is never run, the result stays empty and is treated as a timeout.
    transferWait_(
        progress,
        [&] {
            if (limit_) {
                result = answer.waitFor(*limit_);
            } else {
                result.emplace(answer.wait());
            }
        },
        countsItems);
    if (!result) timedOut(progress);
    return std::move(*result);
}

ItemAnswer BlockingHost::item(const ItemIdentifier& identifier) const {
    auto answer = std::make_shared<Answer<ItemAnswer>>();
    auto progress =
        extension_->item(identifier, zk::fp::Request{},
                         [answer](ItemPtr item, std::optional<zk::PlatformError> error) {
                             answer->set({std::move(item), std::move(error)});
                         });
    // Waits directly and not through transferWait_, so looking up an item shows no progress bar
    // and has no cancel handling.
    return waitWithin(*answer, limit_, progress, Patience{quiet_, stillAnswers_});
}

FetchAnswer BlockingHost::fetch(const ItemIdentifier& identifier) const {
    auto answer = std::make_shared<Answer<FetchAnswer>>();
    auto progress = extension_->fetchContents(
        identifier, std::nullopt, zk::fp::Request{},
        [answer](std::optional<std::string> location, ItemPtr item,
                 std::optional<zk::PlatformError> error) {
            answer->set({std::move(location), std::move(item), std::move(error), nullptr});
        });
    FetchAnswer result = waitFor(*answer, progress);
    // Added on the waiting thread, because the handler may run before fetchContents has returned
    // the progress.
    result.progress = progress;
    return result;
}

ThumbnailsAnswer BlockingHost::thumbnails(const std::vector<ItemIdentifier>& identifiers,
                                          zk::fp::Size size) const {
    auto thumbnailer = std::dynamic_pointer_cast<zk::fp::ThumbnailProviding>(extension_);
    if (!thumbnailer) throw std::logic_error("the extension makes no thumbnails");
    // Per-item answers come on the provider's threads, before the final one.
    struct Gathered {
        std::mutex mutex;  // guards thumbnails
        std::vector<ThumbnailAnswer> thumbnails;
    };
    // Both handlers own what they write to, so answers that come after a timeout don't touch this
    // frame.
    auto gathered = std::make_shared<Gathered>();
    auto done = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
    auto progress = thumbnailer->fetchThumbnails(
        identifiers, size,
        [gathered](ItemIdentifier id, std::optional<zk::Data> image,
                   std::optional<zk::PlatformError> error) {
            std::lock_guard lock(gathered->mutex);
            gathered->thumbnails.push_back({std::move(id), std::move(image), std::move(error)});
        },
        [done](std::optional<zk::PlatformError> error) { done->set(std::move(error)); });
    // Waits for the final answer alone; the per-item answers gather meanwhile. On a timeout the
    // exception discards the images that had already come.
    auto error = waitFor(*done, progress, true);
    // Still needed after the final answer, as a per-item handler could be running on another
    // thread while the list is moved out.
    std::lock_guard lock(gathered->mutex);
    return {std::move(gathered->thumbnails), std::move(error), progress};
}

ChangeAnswer BlockingHost::create(std::shared_ptr<const zk::fp::Item> itemTemplate,
                                  std::optional<std::string> contents,
                                  zk::fp::CreateItemOptions options) const {
    auto answer = std::make_shared<Answer<ChangeAnswer>>();
    auto progress =
        extension_->createItem(std::move(itemTemplate), zk::fp::ItemFields{}, std::move(contents),
                               options, zk::fp::Request{}, changeHandler(answer));
    ChangeAnswer result = waitFor(*answer, progress);
    result.progress = progress;
    return result;
}

ChangeAnswer BlockingHost::modify(std::shared_ptr<const zk::fp::Item> item,
                                  zk::fp::ItemFields changed, std::optional<std::string> contents,
                                  zk::fp::ItemVersion base) const {
    auto answer = std::make_shared<Answer<ChangeAnswer>>();
    // The extension takes the base version ahead of the changed fields, the reverse of this
    // method's own parameter order.
    auto progress = extension_->modifyItem(std::move(item), std::move(base), changed,
                                           std::move(contents), zk::fp::ModifyItemOptions{},
                                           zk::fp::Request{}, changeHandler(answer));
    ChangeAnswer result = waitFor(*answer, progress);
    result.progress = progress;
    return result;
}

DeleteAnswer BlockingHost::remove(const ItemIdentifier& identifier,
                                  zk::fp::DeleteItemOptions options,
                                  zk::fp::ItemVersion base) const {
    // The answer is the error itself, so an empty one means the item was deleted without error.
    auto answer = std::make_shared<Answer<std::optional<zk::PlatformError>>>();
    auto progress = extension_->deleteItem(
        identifier, std::move(base), options, zk::fp::Request{},
        [answer](std::optional<zk::PlatformError> error) { answer->set(std::move(error)); });
    return {waitWithin(*answer, limit_, progress, Patience{quiet_, stillAnswers_}), progress};
}

std::shared_ptr<zk::fp::Enumerator> BlockingHost::enumerator(
    const ItemIdentifier& container) const {
    return extension_->enumerator(container, zk::fp::Request{});
}

std::optional<zk::PlatformError> BlockingHost::list(
    const ItemIdentifier& container,
    const std::function<void(const zk::fp::ItemList&)>& onBatch) const {
    // `this->` is required: a bare `enumerator` would name the local variable being declared.
    auto enumerator = this->enumerator(container);
    std::optional<zk::PlatformError> error;
    drain(
        *enumerator, limit_, Patience{quiet_, stillAnswers_},
        [&](const std::shared_ptr<Collector>& collector) {
            enumerator->enumerateItems(collector, zk::fp::Page{});
        },
        [&](Collector::Event& event) {
            // Events without items, such as the finishing one, are not passed on, so onBatch never
            // sees an empty list. Batches delivered before an error are not taken back.
            if (!event.items.empty()) onBatch(event.items);
            if (event.error) error = std::move(event.error);
        });
    return error;
}

ListAnswer BlockingHost::list(const ItemIdentifier& container) const {
    ListAnswer answer;
    answer.error = list(container, [&](const zk::fp::ItemList& batch) {
        // Copies the item pointers, since the batch is const here. Items listed before an error
        // stay in the answer beside it.
        answer.items.insert(answer.items.end(), batch.begin(), batch.end());
    });
    return answer;
}

ChangesAnswer BlockingHost::changes(const ItemIdentifier& container,
                                    zk::fp::SyncAnchor since) const {
    auto enumerator = this->enumerator(container);
    ChangesAnswer changes;
    drain(
        *enumerator, limit_, Patience{quiet_, stillAnswers_},
        [&](const std::shared_ptr<Collector>& collector) {
            // drain calls this once, so `since` can be moved out.
            enumerator->enumerateChanges(collector, std::move(since));
        },
        [&](Collector::Event& event) {
            for (auto& item : event.items) changes.updated.push_back(std::move(item));
            for (auto& id : event.deleted) changes.deleted.push_back(std::move(id));
            if (event.error) changes.error = std::move(event.error);
            // After an enumeration that ended in an error the anchor is still the default one, so
            // check `error` before storing it.
            if (event.anchor) changes.anchor = std::move(*event.anchor);
            // Overwritten by each event, so the finishing one decides: an item event sets false,
            // then a finish with moreComing true leaves true.
            changes.moreComing = event.moreComing;
        });
    return changes;
}

std::optional<zk::fp::SyncAnchor> BlockingHost::anchor(
    zk::fp::Enumerator& enumerator, std::optional<std::chrono::milliseconds> limit) const {
    auto answer = std::make_shared<Answer<std::optional<zk::fp::SyncAnchor>>>();
    enumerator.currentSyncAnchor(
        [answer](std::optional<zk::fp::SyncAnchor> anchor) { answer->set(std::move(anchor)); });
    // A limit given here replaces the host's: 2 s against the host's 30 s waits 2 s, and with
    // neither the wait is endless. An empty result means the provider gave no anchor; a timeout
    // throws instead.
    return waitWithin(*answer, limit ? limit : limit_, nullptr);
}

}  // namespace zk::host
