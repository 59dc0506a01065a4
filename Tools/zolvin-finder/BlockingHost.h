#pragma once
// The host side of zolvin-finder in blocking form, shared by the commands,
// the demo and the tests: each method makes one host call on the provider and
// waits on the calling thread (never a pool thread) for the provider's one
// answer, which it returns as it came, errors included.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProvider/Enumerator.h"
#include "FileProvider/Item.h"
#include "Foundation/Error.h"
#include "Foundation/Progress.h"
#include "PhoneFileProvider.h"

namespace zolvin::finder {

using ItemPtr = std::shared_ptr<const zk::fp::Item>;

// The item the host passes in: identifier, parent and name always; a type
// and a size only when offered.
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

// The first answer of a host call. The provider answers once; should it
// answer again, the first answer stands.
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
    // Waits without end when `limit` is not given; throws std::runtime_error
    // when no answer came in time.
    T wait(std::optional<std::chrono::seconds> limit = std::nullopt) {
        std::unique_lock lock(mutex_);
        auto ready = [this] { return value_.has_value(); };
        if (!limit) {
            ready_.wait(lock, ready);
        } else if (!ready_.wait_for(lock, *limit, ready)) {
            throw std::runtime_error("the provider did not answer in time");
        }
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
    std::optional<std::string> url;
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

    // Every wait ends after `limit` when one is given (std::runtime_error).
    explicit BlockingHost(std::shared_ptr<PhoneFileProvider> provider,
                          std::optional<std::chrono::seconds> limit = std::nullopt,
                          TransferWait transferWait = {});

    PhoneFileProvider& provider() const { return *provider_; }

    ItemAnswer item(const zk::fp::ItemIdentifier& identifier);
    FetchAnswer fetch(const zk::fp::ItemIdentifier& identifier);
    ThumbnailsAnswer thumbnails(const std::vector<zk::fp::ItemIdentifier>& identifiers,
                                zk::fp::Size size = {256, 256});
    ChangeAnswer create(std::shared_ptr<const zk::fp::Item> itemTemplate,
                        std::optional<std::string> contents,
                        zk::fp::CreateItemOptions options = {});
    ChangeAnswer modify(std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemFields changed,
                        std::optional<std::string> contents);
    DeleteAnswer remove(const zk::fp::ItemIdentifier& identifier,
                        zk::fp::DeleteItemOptions options = {});

    // The container's enumerator; the provider's refusal is thrown as the
    // PlatformError it raised.
    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container);
    // Every item of the container, gathered from all batches.
    ListAnswer list(const zk::fp::ItemIdentifier& container);
    ChangesAnswer changes(const zk::fp::ItemIdentifier& container, zk::fp::SyncAnchor since);
    std::optional<zk::fp::SyncAnchor> anchor(zk::fp::Enumerator& enumerator);

  private:
    template <typename T>
    T waitFor(Answer<T>& answer, const std::shared_ptr<zk::Progress>& progress,
              bool countsItems = false);

    std::shared_ptr<PhoneFileProvider> provider_;
    std::optional<std::chrono::seconds> limit_;
    TransferWait transferWait_;
};

}  // namespace zolvin::finder
