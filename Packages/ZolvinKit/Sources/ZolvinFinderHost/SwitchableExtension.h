#pragma once
// One domain's provider that can be replaced while the mount goes on: when
// the companion application restarts on another port or with another token,
// the host makes a new provider for the new user information and swaps it in
// here. Calls already running finish on the provider they started on; new
// calls go to the new one. Every interface the host uses is forwarded.

#include <memory>
#include <mutex>

#include "FileProvider/PartialContentFetching.h"
#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

class SwitchableExtension final : public zk::fp::ReplicatedExtension,
                                  public zk::fp::ThumbnailProviding,
                                  public zk::fp::PartialContentFetching,
                                  public zk::fp::PartialContentWriting {
  public:
    explicit SwitchableExtension(std::shared_ptr<zk::fp::ReplicatedExtension> current);

    // Swaps in `next` and invalidates the provider it replaces.
    void replace(std::shared_ptr<zk::fp::ReplicatedExtension> next);
    std::shared_ptr<zk::fp::ReplicatedExtension> current() const;

    void invalidate() override;
    std::shared_ptr<zk::Progress> item(const zk::fp::ItemIdentifier& identifier,
                                       const zk::fp::Request& request,
                                       zk::fp::ItemCompletion completionHandler) override;
    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container,
                                                   const zk::fp::Request& request) override;
    std::shared_ptr<zk::Progress> fetchContents(
        const zk::fp::ItemIdentifier& identifier,
        std::optional<zk::fp::ItemVersion> requestedVersion, const zk::fp::Request& request,
        zk::fp::FetchContentsCompletion completionHandler) override;
    std::shared_ptr<zk::Progress> createItem(
        std::shared_ptr<const zk::fp::Item> itemTemplate, zk::fp::ItemFields fields,
        std::optional<std::string> contents, zk::fp::CreateItemOptions options,
        const zk::fp::Request& request, zk::fp::ItemChangeCompletion completionHandler) override;
    std::shared_ptr<zk::Progress> modifyItem(
        std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemVersion baseVersion,
        zk::fp::ItemFields changedFields, std::optional<std::string> contents,
        zk::fp::ModifyItemOptions options, const zk::fp::Request& request,
        zk::fp::ItemChangeCompletion completionHandler) override;
    std::shared_ptr<zk::Progress> deleteItem(const zk::fp::ItemIdentifier& identifier,
                                             zk::fp::ItemVersion baseVersion,
                                             zk::fp::DeleteItemOptions options,
                                             const zk::fp::Request& request,
                                             zk::fp::ErrorCompletion completionHandler) override;

    // Answered with a "feature unsupported" error when the current provider
    // has no thumbnails / no partial fetch.
    std::shared_ptr<zk::Progress> fetchThumbnails(
        std::vector<zk::fp::ItemIdentifier> identifiers, zk::fp::Size requestedSize,
        zk::fp::PerThumbnailCompletion perThumbnailCompletionHandler,
        zk::fp::ErrorCompletion completionHandler) override;
    std::shared_ptr<zk::Progress> fetchPartialContents(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion requestedVersion,
        const zk::fp::Request& request, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
        zk::fp::FetchPartialContentsCompletion completionHandler) override;

    // A provider that cannot write into the host's file hands over its own
    // file, whose bytes are copied in on the shared pool (and only when they
    // are the version asked for).
    std::shared_ptr<zk::Progress> fetchPartialContentsInto(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion requestedVersion,
        const zk::fp::Request& request, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
        zk::fp::ContentsDestination destination,
        zk::fp::FetchPartialContentsIntoCompletion completionHandler) override;

  private:
    mutable std::mutex mutex_;  // guards current_
    std::shared_ptr<zk::fp::ReplicatedExtension> current_;
};

}  // namespace zk::host
