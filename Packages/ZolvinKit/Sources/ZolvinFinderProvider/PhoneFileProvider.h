#pragma once
// The provider of one domain: answers every host call for it by asking the
// phone file service.
//
// Every host call that answers later returns at once and does its work in
// one task of its own on the shared pool; the task keeps the provider, the
// handler or observer and the arguments alive and answers exactly once, from
// a pool thread. The one exception is the refusal of an excluded item by
// createItem, which answers on the calling thread before returning.
//
// Immutable after construction and safe to call from several threads at
// once. Must be owned by a std::shared_ptr (tasks hold it through
// shared_from_this).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProvider/Domain.h"
#include "FileProvider/PartialContentFetching.h"
#include "FileProvider/ReplicatedExtension.h"
#include "FinderClient.h"
#include "Foundation/FileDescriptor.h"
#include "ProviderItem.h"
#include "ProviderLog.h"
#include "Reply.h"
#include "Tasks/Task.h"

namespace zolvin {

class PhoneFileProvider : public zk::Object,
                          public zk::fp::ReplicatedExtension,
                          public zk::fp::ThumbnailProviding,
                          public zk::fp::PartialContentFetching,
                          public zk::fp::PartialContentWriting,
                          public std::enable_shared_from_this<PhoneFileProvider> {
  public:
    // Never fails: a domain whose user information gives no client still
    // gets a provider, whose calls then answer as the service being
    // unreachable (the root still resolves, offline). Empties the shared URL
    // response cache and logs the start.
    explicit PhoneFileProvider(zk::fp::Domain domain);
    PhoneFileProvider() = delete;

    const zk::fp::Domain& domain() const { return *domain_; }
    const std::optional<FinderClient>& client() const { return client_; }

    // The domain's temporary directory as its manager gives it now; none when
    // the host has no manager for the domain or the manager cannot give one.
    virtual std::optional<std::string> temporaryDirectory() const;

    // Does nothing: running calls still answer.
    void invalidate() override {}

    // The root container resolves even without the service, as a folder
    // named after the domain.
    std::shared_ptr<zk::Progress> item(const zk::fp::ItemIdentifier& identifier,
                                       const zk::fp::Request& request,
                                       zk::fp::ItemCompletion completionHandler) override;
    // Any container but the trash (no such item, -1005).
    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container,
                                                   const zk::fp::Request& request) override;
    // Progress of 100 units, filled by the transfer; cancelling it cancels the
    // download. The temporary directory is looked up on the calling thread.
    std::shared_ptr<zk::Progress> fetchContents(
        const zk::fp::ItemIdentifier& identifier,
        std::optional<zk::fp::ItemVersion> requestedVersion, const zk::fp::Request& request,
        zk::fp::FetchContentsCompletion completionHandler) override;
    // One Range request for the minimal range widened to the alignment (and
    // cut at the size the service answers with); a service that answers with
    // the whole file gives the whole contents. The requested version is not
    // sent: the item in the answer tells the version of the bytes.
    std::shared_ptr<zk::Progress> fetchPartialContents(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion requestedVersion,
        const zk::fp::Request& request, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
        zk::fp::FetchPartialContentsCompletion completionHandler) override;
    // The same Range request, its body written straight into the host's file
    // (FinderClient::downloadRangeInto): only an answer of the requested
    // version writes anything.
    std::shared_ptr<zk::Progress> fetchPartialContentsInto(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion requestedVersion,
        const zk::fp::Request& request, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
        zk::fp::ContentsDestination destination,
        zk::fp::FetchPartialContentsIntoCompletion completionHandler) override;
    // Makes a folder, uploads a file, or (a file without contents) does
    // nothing. Finder housekeeping files, symbolic links and items put in the
    // trash are refused at once, on the calling thread, with -2010.
    std::shared_ptr<zk::Progress> createItem(
        std::shared_ptr<const zk::fp::Item> itemTemplate, zk::fp::ItemFields fields,
        std::optional<std::string> contents, zk::fp::CreateItemOptions options,
        const zk::fp::Request& request, zk::fp::ItemChangeCompletion completionHandler) override;
    // Moves and renames (one request), then replaces the contents; when
    // neither applies, answers with the item as the service has it.
    std::shared_ptr<zk::Progress> modifyItem(
        std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemVersion baseVersion,
        zk::fp::ItemFields changedFields, std::optional<std::string> contents,
        zk::fp::ModifyItemOptions options, const zk::fp::Request& request,
        zk::fp::ItemChangeCompletion completionHandler) override;
    // An item the service does not know counts as deleted.
    std::shared_ptr<zk::Progress> deleteItem(const zk::fp::ItemIdentifier& identifier,
                                             zk::fp::ItemVersion baseVersion,
                                             zk::fp::DeleteItemOptions options,
                                             const zk::fp::Request& request,
                                             zk::fp::ErrorCompletion completionHandler) override;
    // Best effort, one item after the other: an item without a thumbnail, a
    // failed request or no client give no image and no error. Cancelling the
    // progress object stops before the next item and ends the batch with
    // NSCocoaErrorDomain 3072.
    std::shared_ptr<zk::Progress> fetchThumbnails(
        std::vector<zk::fp::ItemIdentifier> identifiers, zk::fp::Size requestedSize,
        zk::fp::PerThumbnailCompletion perThumbnailCompletionHandler,
        zk::fp::ErrorCompletion completionHandler) override;

  private:
    using Self = std::shared_ptr<const PhoneFileProvider>;

    static zk::Task<void> lookUp(Self self, zk::fp::ItemIdentifier identifier,
                                 std::string displayName, Reply<zk::fp::ItemCompletion> reply);
    static zk::Task<void> download(Self self, zk::fp::ItemIdentifier identifier,
                                   std::optional<std::string> directory,
                                   std::shared_ptr<zk::Progress> progress,
                                   Reply<zk::fp::FetchContentsCompletion> reply);
    static zk::Task<void> downloadRange(Self self, zk::fp::ItemIdentifier identifier,
                                        zk::fp::ByteRange range,
                                        std::optional<std::string> directory,
                                        std::shared_ptr<zk::Progress> progress,
                                        Reply<zk::fp::FetchPartialContentsCompletion> reply);
    static zk::Task<void> writeRange(Self self, zk::fp::ItemIdentifier identifier,
                                     zk::fp::ItemVersion version, zk::fp::ByteRange range,
                                     std::shared_ptr<zk::FileDescriptor> file,
                                     std::function<void(zk::fp::ByteRange)> written,
                                     std::shared_ptr<zk::Progress> progress,
                                     Reply<zk::fp::FetchPartialContentsIntoCompletion> reply);
    static zk::Task<void> thumbnails(Self self, std::vector<zk::fp::ItemIdentifier> identifiers,
                                     std::shared_ptr<zk::Progress> progress,
                                     Reply<zk::fp::PerThumbnailCompletion> perThumbnail,
                                     Reply<zk::fp::ErrorCompletion> reply);
    static zk::Task<void> create(Self self, zk::UTType type, std::string parent, std::string name,
                                 std::optional<std::string> contents,
                                 std::shared_ptr<zk::Progress> progress, bool mayAlreadyExist,
                                 std::optional<std::uint64_t> declaredSize,
                                 Reply<zk::fp::ItemChangeCompletion> reply);
    static zk::Task<void> modify(Self self, zk::fp::ItemFields changedFields, std::string id,
                                 std::string parent, std::string name,
                                 std::optional<std::string> contents,
                                 std::shared_ptr<zk::Progress> progress,
                                 Reply<zk::fp::ItemChangeCompletion> reply);
    static zk::Task<void> remove(Self self, zk::fp::ItemIdentifier identifier, bool recursive,
                                 Reply<zk::fp::ErrorCompletion> reply);

    // Kept by the temporary-directory lookup as well, hence shared.
    const std::shared_ptr<const zk::fp::Domain> domain_;
    const std::optional<FinderClient> client_;
    const std::function<std::optional<std::string>()> temporaryDirectory_;
};

}  // namespace zolvin
