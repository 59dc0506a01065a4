#pragma once
// The host side in blocking form, shared by zolvin-finder's commands, its
// demo, the mount's provider calls and the tests: each method makes one host
// call through the host interface and waits on the calling thread (never a
// pool thread) for the provider's one answer, which it returns as it came,
// errors included. The provider's threads only hand answers over; whatever
// follows runs on the waiting thread.
//
// A wait that outlasts the host's limit cancels the call's progress object
// (when it has one) and throws URLError timedOut; the answer, should it come
// later, lands in an object the handler still holds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Enumerator.h"
#include "FileProvider/Item.h"
#include "FileProvider/ReplicatedExtension.h"
#include "Foundation/Error.h"
#include "Foundation/Progress.h"

namespace zk::host {

using ItemPtr = std::shared_ptr<const zk::fp::Item>;

// The item the host passes to createItem and modifyItem: identifier, parent
// and name always; a type and a size only when offered.
class TemplateItem : public zk::fp::Item {
  public:
    TemplateItem(zk::fp::ItemIdentifier id, zk::fp::ItemIdentifier parent, std::string name,
                 std::optional<zk::UTType> type = std::nullopt,
                 std::optional<std::uint64_t> size = std::nullopt)
        : id_(std::move(id)),
          parent_(std::move(parent)),
          name_(std::move(name)),
          type_(std::move(type)),
          size_(size) {}
    zk::fp::ItemIdentifier itemIdentifier() const override { return id_; }
    zk::fp::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    std::optional<zk::UTType> contentType() const override { return type_; }
    std::optional<std::uint64_t> documentSize() const override { return size_; }

  private:
    zk::fp::ItemIdentifier id_, parent_;
    std::string name_;
    std::optional<zk::UTType> type_;
    std::optional<std::uint64_t> size_;
};

// The first answer of a host call, handed from the provider's thread to the
// waiting one. The provider answers once; should it answer again, the first
// answer stands.
template <typename T>
class Answer {
  public:
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
    }
    // Waits without end.
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }
    // Nothing when no answer came within `limit`.
    std::optional<T> waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return value_.has_value(); }))
            return std::nullopt;
        return *value_;
    }

  private:
    std::mutex mutex_;  // guards value_
    std::condition_variable ready_;
    std::optional<T> value_;
};

struct ItemAnswer {
    ItemPtr item;
    std::optional<zk::PlatformError> error;
};

struct FetchAnswer {
    std::optional<std::string> location;  // the fetched file's path
    ItemPtr item;
    std::optional<zk::PlatformError> error;
    std::shared_ptr<zk::Progress> progress;
};

struct ChangeAnswer {
    ItemPtr item;
    zk::fp::ItemFields remainingFields;
    bool shouldFetchContent = false;
    std::optional<zk::PlatformError> error;
    std::shared_ptr<zk::Progress> progress;
};

struct ThumbnailAnswer {
    zk::fp::ItemIdentifier identifier;
    std::optional<zk::Data> image;
    std::optional<zk::PlatformError> error;
};

struct ThumbnailsAnswer {
    std::vector<ThumbnailAnswer> thumbnails;  // in the order they came
    std::optional<zk::PlatformError> error;
    std::shared_ptr<zk::Progress> progress;
};

struct DeleteAnswer {
    std::optional<zk::PlatformError> error;
    std::shared_ptr<zk::Progress> progress;
};

struct ListAnswer {
    zk::fp::ItemList items;
    std::optional<zk::PlatformError> error;
};

struct ChangesAnswer {
    zk::fp::ItemList updated;
    std::vector<zk::fp::ItemIdentifier> deleted;
    zk::fp::SyncAnchor anchor;
    bool moreComing = false;
    std::optional<zk::PlatformError> error;
};

class BlockingHost {
  public:
    // Runs `wait` (which blocks until the answer is in) for a call whose
    // progress object the user may cancel: fetch, create, modify (bytes) and
    // thumbnails (`countsItems`). The place for Ctrl-C handling and a
    // progress bar. By default it just calls `wait`.
    using TransferWait = std::function<void(const std::shared_ptr<zk::Progress>& progress,
                                            const std::function<void()>& wait, bool countsItems)>;

    // Every wait ends after `limit` when one is given.
    explicit BlockingHost(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt,
                          TransferWait transferWait = {});

    const std::shared_ptr<zk::fp::ReplicatedExtension>& extension() const { return extension_; }

    // A phone that accepts connections but answers nothing would hold every
    // wait until the limit. With this, a wait still going after `quiet`
    // calls `stillAnswers` (on the waiting thread), and again after each
    // further `quiet`; when it returns false the call is cancelled and
    // URLError cannotConnectToHost thrown. The anchor's wait never asks.
    void askWhileWaiting(std::chrono::milliseconds quiet, std::function<bool()> stillAnswers);

    ItemAnswer item(const zk::fp::ItemIdentifier& identifier) const;
    FetchAnswer fetch(const zk::fp::ItemIdentifier& identifier) const;
    // An extension without thumbnails answers with featureUnsupported.
    ThumbnailsAnswer thumbnails(const std::vector<zk::fp::ItemIdentifier>& identifiers,
                                zk::fp::Size size = {256, 256}) const;
    ChangeAnswer create(std::shared_ptr<const zk::fp::Item> itemTemplate,
                        std::optional<std::string> contents,
                        zk::fp::CreateItemOptions options = {}) const;
    ChangeAnswer modify(std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemFields changed,
                        std::optional<std::string> contents, zk::fp::ItemVersion base = {}) const;
    DeleteAnswer remove(const zk::fp::ItemIdentifier& identifier,
                        zk::fp::DeleteItemOptions options = {},
                        zk::fp::ItemVersion base = {}) const;

    // The container's enumerator; the provider's refusal is thrown as the
    // PlatformError it raised.
    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container) const;
    // Lists the container: `onBatch` runs on the calling thread for each
    // batch as it arrives, and the limit applies to the wait for each batch.
    // Returns the error the enumeration finished with, if any.
    std::optional<zk::PlatformError> list(
        const zk::fp::ItemIdentifier& container,
        const std::function<void(const zk::fp::ItemList&)>& onBatch) const;
    // Every item of the container, gathered from all batches.
    ListAnswer list(const zk::fp::ItemIdentifier& container) const;
    // The changes in the container since `since`, gathered into one set.
    ChangesAnswer changes(const zk::fp::ItemIdentifier& container, zk::fp::SyncAnchor since) const;
    // The enumerator's current anchor, waited for within the host's limit or
    // within `limit` when given.
    std::optional<zk::fp::SyncAnchor> anchor(
        zk::fp::Enumerator& enumerator,
        std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  private:
    template <typename T>
    T waitFor(Answer<T>& answer, const std::shared_ptr<zk::Progress>& progress,
              bool countsItems = false) const;

    std::shared_ptr<zk::fp::ReplicatedExtension> extension_;
    std::optional<std::chrono::milliseconds> limit_;
    TransferWait transferWait_;
    std::chrono::milliseconds quiet_{0};
    std::function<bool()> stillAnswers_;
};

}  // namespace zk::host
