#pragma once
// A stand-in for the File Provider host in tests.
//
// It makes host calls from a thread of its own (call()), and hands out
// completion handlers and observers that record every answer in arrival
// order, with the thread it came on. It fails the running test when a
// completion handler is called twice, when an observer reports after its
// finishing call or finishes twice, and (at destruction, after waiting) when
// an answer never came.
//
//     zktest::RecordingHost host;
//     auto progress = host.call("lookup", [&] {
//         return provider->item(id, {}, host.itemCompletion("lookup"));
//     });
//     ASSERT_TRUE(host.waitForAnswer("lookup"));
//     auto answer = host.answer("lookup");

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileProvider/Enumerator.h"
#include "FileProvider/ReplicatedExtension.h"

namespace zktest {

struct HostEvent {
    enum class Kind {
        returned,        // a host call made through call() returned
        item,            // ItemCompletion
        contents,        // FetchContentsCompletion
        itemChange,      // ItemChangeCompletion
        error,           // ErrorCompletion
        thumbnail,       // PerThumbnailCompletion (not an answer: may repeat)
        anchor,          // current-anchor completion
        enumerated,      // didEnumerateItems
        finished,        // finishEnumeratingUpToPage
        updated,         // didUpdateItems
        deleted,         // didDeleteItemsWithIdentifiers
        changesFinished, // finishEnumeratingChangesUpToSyncAnchor
        failed,          // either observer's finishEnumeratingWithError
    };

    Kind kind = Kind::returned;
    std::string label{};
    std::thread::id thread{};
    bool onPool = false;  // arrived on a thread of the shared task pool

    std::shared_ptr<const zk::fp::Item> item{};
    zk::fp::ItemList items{};
    std::vector<zk::fp::ItemIdentifier> identifiers{};  // deletions; thumbnail's item
    std::optional<zk::PlatformError> error{};
    std::optional<std::string> location{};
    std::optional<zk::Data> data{};  // image, anchor, or next page
    zk::fp::ItemFields fields{};
    bool flag = false;  // shouldFetchContent, moreComing

    // The event that ends the labelled exchange.
    bool isAnswer() const;
};

class RecordingHost {
public:
    explicit RecordingHost(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;
    // Waits up to the timeout for every answer still missing and fails the
    // test for each that never came; then stops the host thread.
    ~RecordingHost();

    // Runs `hostCall` on the host thread and waits for it to return. Records
    // a `returned` event labelled `label` right after it returns, before any
    // later event of the same thread.
    template <typename F>
    auto call(const std::string& label, F&& hostCall) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task([&] {
            if constexpr (std::is_void_v<R>) {
                hostCall();
                recordReturned(label);
            } else {
                R result = hostCall();
                recordReturned(label);
                return result;
            }
        });
        auto future = task.get_future();
        runOnHostThread([&task] { task(); });
        return future.get();
    }

    std::thread::id hostThread() const { return hostThreadID_; }

    zk::fp::ItemCompletion itemCompletion(const std::string& label);
    zk::fp::FetchContentsCompletion fetchContentsCompletion(const std::string& label);
    zk::fp::ItemChangeCompletion itemChangeCompletion(const std::string& label);
    zk::fp::ErrorCompletion errorCompletion(const std::string& label);
    // May be called any number of times; not an answer.
    zk::fp::PerThumbnailCompletion perThumbnailCompletion(const std::string& label);
    std::function<void(std::optional<zk::fp::SyncAnchor>)> anchorCompletion(
        const std::string& label);
    std::shared_ptr<zk::fp::EnumerationObserver> enumerationObserver(const std::string& label);
    std::shared_ptr<zk::fp::ChangeObserver> changeObserver(const std::string& label);

    // Waits for the answer of `label`; fails the test and returns false when
    // it has not come within the timeout.
    bool waitForAnswer(const std::string& label);
    // Waits until `count` events of `label` and `kind` have arrived.
    bool waitForEvents(const std::string& label, HostEvent::Kind kind, std::size_t count);

    std::vector<HostEvent> events() const;
    std::vector<HostEvent> events(const std::string& label) const;
    // The answer of `label` (waits for it first); a default event if none.
    HostEvent answer(const std::string& label);
    bool answered(const std::string& label) const;

    struct State;

private:
    void runOnHostThread(std::function<void()> work);
    void recordReturned(const std::string& label);

    std::chrono::milliseconds timeout_;
    std::shared_ptr<State> state_;  // shared with every handler handed out
    std::mutex queueMutex_;         // guards queue_ and stopping_
    std::condition_variable queueReady_;
    std::vector<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id hostThreadID_;
};

}  // namespace zktest
