#pragma once
// What zolvin-finder plays the host with: the template items it hands to
// creation and modification, and the wait for a host call's one answer.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "FileProvider/Item.h"

namespace zolvin::finder {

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
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }
    // Throws std::runtime_error when no answer came in time.
    T wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return value_.has_value(); }))
            throw std::runtime_error("the provider did not answer in time");
        return *value_;
    }

  private:
    std::mutex mutex_;  // guards value_
    std::condition_variable ready_;
    std::optional<T> value_;
};

}  // namespace zolvin::finder
