/*
 * Runs host calls on one thread of its own and collects what the provider answers, from whatever
 * thread, in one shared list of events. Each handler or observer holds the shared state and a
 * label, turns its arguments into a HostEvent and passes it to State::record(), which checks the
 * order of answers and wakes the waiting test. The label ties a handler to its events, so the
 * waiting and reading methods find them by it. Two locks are at work: one for the queue of host
 * calls, one for the recorded state.
 */
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Tasks/ThreadPool.h"

namespace zktest {

// The kinds that are not answers are listed, so a kind added later counts as an answer until it is
// named here.
bool HostEvent::isAnswer() const {
    switch (kind) {
        case Kind::returned:
        case Kind::thumbnail:
        case Kind::enumerated:
        case Kind::updated:
        case Kind::deleted:
            return false;
        default:
            return true;
    }
}

// Everything the handlers record into. Shared with them, so that a handler
// called after the host is gone (a task that outlived its test) still has
// somewhere to write.
struct RecordingHost::State {
    std::mutex mutex;  // guards events, expected, answers
    std::condition_variable changed;
    std::vector<HostEvent> events;
    std::vector<std::string> expected;           // labels handed out, in order
    std::map<std::string, std::size_t> answers;  // label -> answers so far

    // A label stands for one exchange: its answers are counted together, so with two handlers
    // under one label the second one's answer would be reported as a repeat.
    void expect(const std::string& label) {
        std::lock_guard lock(mutex);
        if (std::find(expected.begin(), expected.end(), label) != expected.end())
            ADD_FAILURE() << "label \"" << label << "\" handed out twice";
        expected.push_back(label);
    }

    void record(HostEvent event) {
        // Taken before anything else because both describe the calling thread, which is what tests
        // check later.
        event.thread = std::this_thread::get_id();
        event.onPool = zk::ThreadPool::current() == &zk::ThreadPool::shared();
        {
            std::lock_guard lock(mutex);
            // Starts at 0 for a new label. With two answers in a row the first finds 0 and raises
            // it to 1; the second finds 1, fails the test and raises it to 2. A `returned` event
            // skips the check, since a host call may well return after its answer has come.
            auto& count = answers[event.label];
            if (event.kind != HostEvent::Kind::returned) {
                if (count > 0) {
                    if (event.isAnswer())
                        ADD_FAILURE() << "\"" << event.label << "\" answered twice";
                    else
                        ADD_FAILURE() << "\"" << event.label << "\" reported after its answer";
                }
                if (event.isAnswer()) ++count;
            }
            // A faulty event is kept as well, so the list shows what really arrived.
            events.push_back(std::move(event));
        }
        // Wakes all waiters, as each may wait for a different label or kind.
        changed.notify_all();
    }
};

RecordingHost::RecordingHost(std::chrono::milliseconds timeout)
    : timeout_(timeout), state_(std::make_shared<State>()) {
    // Started in the constructor's body, when the queue, its lock and the stop flag have been
    // initialised; the loop uses them at once.
    thread_ = std::thread([this] {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(queueMutex_);
                queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // Reached with an empty queue only when stopping, so work queued before the stop
                // still runs.
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.erase(queue_.begin());
            }
            // Run without the lock, so that more work can be queued meanwhile.
            work();
        }
    });
    hostThreadID_ = thread_.get_id();
}

RecordingHost::~RecordingHost() {
    // Copied so that the loop below does not walk the shared list while its waits release the
    // lock.
    std::vector<std::string> expected;
    {
        std::lock_guard lock(state_->mutex);
        expected = state_->expected;
    }
    for (const auto& label : expected) {
        std::unique_lock lock(state_->mutex);
        // Each label gets a timeout of its own: with 10 ms and three missing answers the
        // destructor waits about 30 ms. An answer that has already come costs no wait.
        if (!state_->changed.wait_for(lock, timeout_, [&] { return state_->answers[label] > 0; }))
            ADD_FAILURE() << "\"" << label << "\" never answered";
    }
    {
        std::lock_guard lock(queueMutex_);
        // Set under the lock, or the host thread could test the flag, miss the notification and
        // sleep on, and the join below would hang.
        stopping_ = true;
    }
    queueReady_.notify_all();
    thread_.join();
}

// Returns without waiting for the work; call() does the waiting, through the future of its task.
void RecordingHost::runOnHostThread(std::function<void()> work) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(work));
    }
    queueReady_.notify_all();
}

// Called by call() on the host thread, so the event carries that thread's id.
void RecordingHost::recordReturned(const std::string& label) {
    state_->record(HostEvent{.kind = HostEvent::Kind::returned, .label = label});
}

// The label is expected from the moment the handler is made, so a handler that is dropped without
// being called is noticed at destruction. The handler holds the state and not the host, and may
// therefore be called after the host is gone.
zk::fp::ItemCompletion RecordingHost::itemCompletion(const std::string& label) {
    state_->expect(label);
    return [state = state_, label](std::shared_ptr<const zk::fp::Item> item,
                                   std::optional<zk::PlatformError> error) {
        state->record(HostEvent{.kind = HostEvent::Kind::item,
                                .label = label,
                                .item = std::move(item),
                                .error = std::move(error)});
    };
}

zk::fp::FetchContentsCompletion RecordingHost::fetchContentsCompletion(const std::string& label) {
    state_->expect(label);
    return [state = state_, label](std::optional<std::string> location,
                                   std::shared_ptr<const zk::fp::Item> item,
                                   std::optional<zk::PlatformError> error) {
        // Designated initialisers must follow the order of the fields in HostEvent, hence location
        // comes last although it is the first argument.
        state->record(HostEvent{.kind = HostEvent::Kind::contents,
                                .label = label,
                                .item = std::move(item),
                                .error = std::move(error),
                                .location = std::move(location)});
    };
}

zk::fp::ItemChangeCompletion RecordingHost::itemChangeCompletion(const std::string& label) {
    state_->expect(label);
    return [state = state_, label](std::shared_ptr<const zk::fp::Item> item,
                                   zk::fp::ItemFields pending, bool shouldFetchContent,
                                   std::optional<zk::PlatformError> error) {
        // The fields still pending go into `fields`, and shouldFetchContent into `flag`.
        state->record(HostEvent{.kind = HostEvent::Kind::itemChange,
                                .label = label,
                                .item = std::move(item),
                                .error = std::move(error),
                                .fields = pending,
                                .flag = shouldFetchContent});
    };
}

// A call without an error counts as the answer too.
zk::fp::ErrorCompletion RecordingHost::errorCompletion(const std::string& label) {
    state_->expect(label);
    return [state = state_, label](std::optional<zk::PlatformError> error) {
        state->record(
            HostEvent{.kind = HostEvent::Kind::error, .label = label, .error = std::move(error)});
    };
}

// Not registered as expected, since there may be no thumbnail at all. A thumbnail that comes after
// the answer of the same label still fails the test, so sharing the label of the final completion
// checks their order.
zk::fp::PerThumbnailCompletion RecordingHost::perThumbnailCompletion(const std::string& label) {
    return [state = state_, label](zk::fp::ItemIdentifier identifier, std::optional<zk::Data> image,
                                   std::optional<zk::PlatformError> error) {
        state->record(HostEvent{.kind = HostEvent::Kind::thumbnail,
                                .label = label,
                                .identifiers = {std::move(identifier)},
                                .error = std::move(error),
                                .data = std::move(image)});
    };
}

std::function<void(std::optional<zk::fp::SyncAnchor>)> RecordingHost::anchorCompletion(
    const std::string& label) {
    state_->expect(label);
    return [state = state_, label](std::optional<zk::fp::SyncAnchor> anchor) {
        state->record(
            HostEvent{.kind = HostEvent::Kind::anchor, .label = label, .data = std::move(anchor)});
    };
}

namespace {

// What the observers share: each event goes to the host's state under the
// observer's label.
class Recorder {
  protected:
    Recorder(std::shared_ptr<RecordingHost::State> state, std::string label)
        : state_(std::move(state)), label_(std::move(label)) {}
    // Sets the label here, so the observers' methods fill in just the kind and the values.
    void record(HostEvent event) {
        event.label = label_;
        state_->record(std::move(event));
    }

  private:
    std::shared_ptr<RecordingHost::State> state_;
    std::string label_;
};

// Recorder is a private base: callers see an observer and nothing of the recording. Like the
// handlers, it keeps the state alive by itself.
class EnumerationRecorder : public zk::fp::EnumerationObserver, Recorder {
  public:
    EnumerationRecorder(std::shared_ptr<RecordingHost::State> state, std::string label)
        : Recorder(std::move(state), std::move(label)) {}
    void didEnumerateItems(zk::fp::ItemList items) override {
        record({.kind = HostEvent::Kind::enumerated, .items = std::move(items)});
    }
    void finishEnumeratingUpToPage(std::optional<zk::fp::Page> page) override {
        record({.kind = HostEvent::Kind::finished, .data = std::move(page)});
    }
    void finishEnumeratingWithError(zk::PlatformError error) override {
        record({.kind = HostEvent::Kind::failed, .error = std::move(error)});
    }
};

class ChangeRecorder : public zk::fp::ChangeObserver, Recorder {
  public:
    ChangeRecorder(std::shared_ptr<RecordingHost::State> state, std::string label)
        : Recorder(std::move(state), std::move(label)) {}
    void didUpdateItems(zk::fp::ItemList items) override {
        record({.kind = HostEvent::Kind::updated, .items = std::move(items)});
    }
    void didDeleteItemsWithIdentifiers(std::vector<zk::fp::ItemIdentifier> ids) override {
        record({.kind = HostEvent::Kind::deleted, .identifiers = std::move(ids)});
    }
    // Counts as the answer even when moreComing is true, so each further round of changes needs a
    // new observer under a new label.
    void finishEnumeratingChangesUpToSyncAnchor(zk::fp::SyncAnchor anchor,
                                                bool moreComing) override {
        record({.kind = HostEvent::Kind::changesFinished,
                .data = std::move(anchor),
                .flag = moreComing});
    }
    void finishEnumeratingWithError(zk::PlatformError error) override {
        record({.kind = HostEvent::Kind::failed, .error = std::move(error)});
    }
};

}  // namespace

std::shared_ptr<zk::fp::EnumerationObserver> RecordingHost::enumerationObserver(
    const std::string& label) {
    state_->expect(label);
    return std::make_shared<EnumerationRecorder>(state_, label);
}

std::shared_ptr<zk::fp::ChangeObserver> RecordingHost::changeObserver(const std::string& label) {
    state_->expect(label);
    return std::make_shared<ChangeRecorder>(state_, label);
}

// The condition is tested before any sleep, so an answer that came earlier returns true at once.
bool RecordingHost::waitForAnswer(const std::string& label) {
    std::unique_lock lock(state_->mutex);
    if (state_->changed.wait_for(lock, timeout_, [&] { return state_->answers[label] > 0; }))
        return true;
    ADD_FAILURE() << "\"" << label << "\" not answered within " << timeout_.count() << " ms";
    return false;
}

// Counts from the start of the recording and is content with more than `count`. It works for kinds
// that are not answers, such as `returned` or `thumbnail`.
bool RecordingHost::waitForEvents(const std::string& label, HostEvent::Kind kind,
                                  std::size_t count) {
    std::unique_lock lock(state_->mutex);
    auto enough = [&] {
        return static_cast<std::size_t>(std::count_if(state_->events.begin(), state_->events.end(),
                                                      [&](const HostEvent& e) {
                                                          return e.label == label && e.kind == kind;
                                                      })) >= count;
    };
    if (state_->changed.wait_for(lock, timeout_, enough)) return true;
    ADD_FAILURE() << "\"" << label << "\": fewer than " << count << " events within "
                  << timeout_.count() << " ms";
    return false;
}

// Returns a copy, which stays as it is while handlers go on recording.
std::vector<HostEvent> RecordingHost::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<HostEvent> RecordingHost::events(const std::string& label) const {
    std::lock_guard lock(state_->mutex);
    std::vector<HostEvent> out;
    for (const auto& e : state_->events)
        if (e.label == label) out.push_back(e);
    return out;
}

// The wait takes and releases the lock itself, so the lock must not be held before it. Events are
// never removed, so the answer is still there afterwards; of two answers the first is returned.
HostEvent RecordingHost::answer(const std::string& label) {
    if (!waitForAnswer(label)) return {};
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events)
        if (e.label == label && e.isAnswer()) return e;
    return {};
}

// Looks once, without waiting. Uses find() because operator[] would insert the label, which a
// const method cannot do.
bool RecordingHost::answered(const std::string& label) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->answers.find(label);
    return it != state_->answers.end() && it->second > 0;
}

}  // namespace zktest
