// The host's content and mutation calls of PhoneFileProvider.

#include <fcntl.h>

#include "ErrorTranslation.h"
#include "FileProvider/FileProviderError.h"
#include "FinderClientError.h"
#include "FinderConstants.h"
#include "Foundation/Error.h"
#include "PhoneFileProvider.h"
#include "ServiceID.h"
#include "Tasks/Outcome.h"

namespace zolvin {

namespace {

// A missing directory or client is thrown inside the coroutine body, so it reaches download()
// through the same captured outcome as a failed transfer. The directory is tested first: with both
// missing, providerNotFound is the error reported. Parameters are taken by value because the frame
// outlives the call that made it.
zk::Task<DownloadResult> downloadInto(std::optional<FinderClient> maybeClient,
                                      zk::fp::ItemIdentifier identifier,
                                      std::optional<std::string> directory,
                                      std::shared_ptr<zk::Progress> progress) {
    if (!directory) throw zk::fp::error(zk::fp::ErrorCode::providerNotFound);
    const FinderClient client = requireClient(maybeClient);
    co_return co_await client.download(serviceID(identifier), *directory, progress);
}

zk::Task<RangeDownloadResult> downloadRangeInto(std::optional<FinderClient> maybeClient,
                                                zk::fp::ItemIdentifier identifier,
                                                zk::fp::ByteRange range,
                                                std::optional<std::string> directory,
                                                std::shared_ptr<zk::Progress> progress) {
    if (!directory) throw zk::fp::error(zk::fp::ErrorCode::providerNotFound);
    const FinderClient client = requireClient(maybeClient);
    auto downloading = client.downloadRange(serviceID(identifier), range.location, range.length,
                                            *directory, progress);
    co_return co_await downloading;
}

// Unlike the two tasks above, this one takes no directory: the bytes go to a descriptor the host
// supplied. `file` is a parameter, and so part of the frame, which keeps the shared descriptor
// owned until the transfer has finished; the bare number from get() would not do that.
zk::Task<RangeDownloadResult> writeRangeInto(std::optional<FinderClient> maybeClient,
                                             zk::fp::ItemIdentifier identifier,
                                             zk::fp::ItemVersion version, zk::fp::ByteRange range,
                                             std::shared_ptr<zk::FileDescriptor> file,
                                             std::function<void(zk::fp::ByteRange)> written,
                                             std::shared_ptr<zk::Progress> progress) {
    const FinderClient client = requireClient(maybeClient);
    // fcntl gives -1 when it cannot duplicate, and that value is first tested here, so the host
    // hears of it as fileWriteUnknown through its completion handler. The client is required
    // first, so a missing client wins over a bad descriptor.
    if (file->get() < 0)
        throw zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::fileWriteUnknown);
    // Turns the client's offset and length into the host's range type: offset 4096 with length 512
    // becomes ByteRange{4096, 512}. The test is needed because calling an empty std::function
    // throws std::bad_function_call.
    auto landed = [written = std::move(written)](std::uint64_t offset, std::uint64_t length) {
        if (written) written(zk::fp::ByteRange{offset, length});
    };
    // The content version travels with this request; the other two downloads send none, as their
    // host calls drop the requested version.
    auto downloading =
        client.downloadRangeInto(serviceID(identifier), range.location, range.length, file->get(),
                                 version.contentVersion, std::move(landed), progress);
    co_return co_await downloading;
}

// Records which request createOnPhone() got as far as sending. create() needs it after a failure,
// when it has moved the type and contents away and can no longer tell a folder from a file by
// them.
enum class Sent { none, folder, upload };

// The entry made, or nothing for a file without contents (nothing to
// create). `request` tells which request was sent.
zk::Task<std::optional<PhoneEntry>> createOnPhone(
    std::optional<FinderClient> maybeClient, zk::UTType type, std::string parent, std::string name,
    std::optional<std::string> contents, std::shared_ptr<zk::Progress> progress, Sent& request) {
    // Without a client this fails with `request` still at none, so create() cannot take the
    // failure for a collision it may accept.
    const FinderClient client = requireClient(maybeClient);
    std::optional<PhoneEntry> created;
    // The folder test comes first, so contents passed along with a directory type are ignored.
    if (type.conforms(zk::UTType::directory())) {
        // Set before the await: if makeFolder throws, nothing after it runs, and create() would
        // see none and report an error for a folder that already exists.
        request = Sent::folder;
        created = co_await client.makeFolder(parent, name);
    } else if (contents) {
        request = Sent::upload;
        created = co_await client.upload(*contents, parent, name, progress);
    }
    co_return created;
}

// Runs up to two change requests in a fixed order, move first and contents second, and returns the
// entry from the last one. A step that throws ends the task, so contents are sent only after any
// needed move has succeeded.
zk::Task<PhoneEntry> modifyOnPhone(std::optional<FinderClient> maybeClient,
                                   zk::fp::ItemFields changedFields, std::string id,
                                   std::string parent, std::string name,
                                   std::optional<std::string> contents,
                                   std::shared_ptr<zk::Progress> progress) {
    const FinderClient client = requireClient(maybeClient);
    std::optional<PhoneEntry> latest;
    // One request moves and renames, so it always carries the current
    // parent and name, whichever of them changed.
    if (changedFields.intersects(zk::fp::ItemField::filename |
                                 zk::fp::ItemField::parentItemIdentifier)) {
        latest = co_await client.move(id, parent, name);
    }
    // Both are needed: the flag without contents sends nothing, and contents without the flag are
    // ignored.
    if (changedFields.contains(zk::fp::ItemField::contents) && contents) {
        latest = co_await client.replaceContents(id, *contents, progress);
    }
    // There is no entry yet when neither request was sent, for instance when the changed fields
    // include neither name, parent nor contents. The reply needs an item, so the current one is
    // fetched; after this line `latest` is set.
    if (!latest) latest = co_await client.item(id);
    co_return std::move(*latest);
}

// Failures pass through unchanged, not-found included; remove() decides which of them count as
// deleted.
zk::Task<void> deleteOnPhone(std::optional<FinderClient> maybeClient, std::string id,
                             bool recursive) {
    const FinderClient client = requireClient(maybeClient);
    co_await client.delete_(id, recursive);
}

}  // namespace

// Content fetch.

std::shared_ptr<zk::Progress> PhoneFileProvider::fetchContents(
    const zk::fp::ItemIdentifier& identifier,
    std::optional<zk::fp::ItemVersion> /*requestedVersion*/, const zk::fp::Request& /*request*/,
    zk::fp::FetchContentsCompletion completionHandler) {
    auto progress = zk::Progress::make(100);
    // Looked up once, now: the task uses this directory even if the manager
    // would give another by the time it runs.
    auto directory = temporaryDirectory();
    // shared_from_this() gives the task its own hold on the provider, which the host might
    // otherwise release before the transfer ends. `progress` is copied, not moved, because it is
    // still returned below.
    zk::spawn(download(shared_from_this(), identifier, std::move(directory), progress,
                       Reply<zk::fp::FetchContentsCompletion>{std::move(completionHandler)}));
    return progress;
}

zk::Task<void> PhoneFileProvider::download(Self self, zk::fp::ItemIdentifier identifier,
                                           std::optional<std::string> directory,
                                           std::shared_ptr<zk::Progress> progress,
                                           Reply<zk::fp::FetchContentsCompletion> reply) {
    // capture() turns an exception from the inner task into an Outcome, so the code below can
    // answer the host on both paths instead of letting the exception leave the spawned task
    // without a reply.
    auto captured = zk::capture(
        downloadInto(self->client_, std::move(identifier), std::move(directory), progress));
    zk::Outcome<DownloadResult> outcome = co_await std::move(captured);
    if (!outcome) {
        // The log gets the error as it was raised; the host gets its translation.
        log().error("download failed: %{public}s", zk::describe(outcome.error()));
        reply.call(std::nullopt, nullptr, forFileProvider(outcome.error()));
        co_return;
    }
    DownloadResult& result = outcome.value();
    // The completed count is what the transfer reported; nothing sets it here.
    reply.call(std::move(result.location), std::make_shared<const ProviderItem>(result.entry),
               std::nullopt);
}

namespace {

// The range to ask the service for: `minimal` widened to whole multiples of
// `alignment`, and never empty (a range request names at least one byte).
zk::fp::ByteRange alignedRange(zk::fp::ByteRange minimal, std::uint64_t alignment) {
    // With alignment 4096, a minimal range at 5000 of length 3000 ends at 8000; it becomes
    // location 4096 and end 8192, so length 4096. The result covers the whole minimal range, as
    // the start only moves down and the end only up.
    zk::fp::ByteRange range = minimal;
    // Alignments 0 and 1 leave the range as it is; 0 must not reach the divisions.
    if (alignment > 1) {
        range.location = minimal.location / alignment * alignment;
        // Rounds up by adding alignment - 1 before the integer division: 8000 gives 12095 / 4096 =
        // 2, so 8192, and 8192 itself stays 8192. The sum has to fit in 64 bits.
        const std::uint64_t end = (minimal.end() + alignment - 1) / alignment * alignment;
        range.length = end - range.location;
    }
    // With alignment 4096, an empty range stays empty only if it starts on a boundary: location
    // 8192, length 0 ends at 8192 and gets length 1 here, not a full block. Location 5000, length
    // 0 has already become 4096 to 8192.
    if (range.length == 0) range.length = 1;
    return range;
}

}  // namespace

std::shared_ptr<zk::Progress> PhoneFileProvider::fetchPartialContents(
    const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion /*requestedVersion*/,
    const zk::fp::Request& /*request*/, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
    zk::fp::FetchPartialContentsCompletion completionHandler) {
    auto progress = zk::Progress::make(100);
    const zk::fp::ByteRange range = alignedRange(minimalRange, alignment);
    auto directory = temporaryDirectory();
    zk::spawn(
        downloadRange(shared_from_this(), identifier, range, std::move(directory), progress,
                      Reply<zk::fp::FetchPartialContentsCompletion>{std::move(completionHandler)}));
    return progress;
}

zk::Task<void> PhoneFileProvider::downloadRange(
    Self self, zk::fp::ItemIdentifier identifier, zk::fp::ByteRange range,
    std::optional<std::string> directory, std::shared_ptr<zk::Progress> progress,
    Reply<zk::fp::FetchPartialContentsCompletion> reply) {
    auto captured = zk::capture(downloadRangeInto(self->client_, std::move(identifier), range,
                                                  std::move(directory), progress));
    zk::Outcome<RangeDownloadResult> outcome = co_await std::move(captured);
    if (!outcome) {
        log().error("partial download failed: %{public}s", zk::describe(outcome.error()));
        reply.call(std::nullopt, nullptr, zk::fp::ByteRange{}, forFileProvider(outcome.error()));
        co_return;
    }
    RangeDownloadResult& result = outcome.value();
    // The range comes from the result, not from the request, so it holds even where the transfer
    // covered something other than the range asked for.
    reply.call(std::move(result.location), std::make_shared<const ProviderItem>(result.entry),
               zk::fp::ByteRange{result.first, result.length}, std::nullopt);
}

// The descriptor must be duplicated before this returns rather than in the task, which may run
// later. F_DUPFD_CLOEXEC gives a new number for the same open file and has it closed on exec. A
// failed duplication is not tested here; the task carries the -1 on and writeRangeInto() reports
// it.
std::shared_ptr<zk::Progress> PhoneFileProvider::fetchPartialContentsInto(
    const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion requestedVersion,
    const zk::fp::Request& /*request*/, zk::fp::ByteRange minimalRange, std::uint64_t alignment,
    zk::fp::ContentsDestination destination,
    zk::fp::FetchPartialContentsIntoCompletion completionHandler) {
    auto progress = zk::Progress::make(100);
    const zk::fp::ByteRange range = alignedRange(minimalRange, alignment);
    // The host may close its descriptor once this returns.
    auto file = std::make_shared<zk::FileDescriptor>(::fcntl(destination.fd, F_DUPFD_CLOEXEC, 0));
    zk::spawn(writeRange(
        shared_from_this(), identifier, std::move(requestedVersion), range, std::move(file),
        std::move(destination.written), progress,
        Reply<zk::fp::FetchPartialContentsIntoCompletion>{std::move(completionHandler)}));
    return progress;
}

// Answers without a location, because the bytes go into the host's own file. `written` is for
// ranges reported by the client; the range in the final reply is the one named by the result.
zk::Task<void> PhoneFileProvider::writeRange(
    Self self, zk::fp::ItemIdentifier identifier, zk::fp::ItemVersion version,
    zk::fp::ByteRange range, std::shared_ptr<zk::FileDescriptor> file,
    std::function<void(zk::fp::ByteRange)> written, std::shared_ptr<zk::Progress> progress,
    Reply<zk::fp::FetchPartialContentsIntoCompletion> reply) {
    auto captured =
        zk::capture(writeRangeInto(self->client_, std::move(identifier), std::move(version), range,
                                   std::move(file), std::move(written), progress));
    zk::Outcome<RangeDownloadResult> outcome = co_await std::move(captured);
    if (!outcome) {
        log().error("partial download failed: %{public}s", zk::describe(outcome.error()));
        reply.call(nullptr, zk::fp::ByteRange{}, forFileProvider(outcome.error()));
        co_return;
    }
    RangeDownloadResult& result = outcome.value();
    reply.call(std::make_shared<const ProviderItem>(result.entry),
               zk::fp::ByteRange{result.first, result.length}, std::nullopt);
}

// Thumbnails.

std::shared_ptr<zk::Progress> PhoneFileProvider::fetchThumbnails(
    std::vector<zk::fp::ItemIdentifier> identifiers, zk::fp::Size /*requestedSize*/,
    zk::fp::PerThumbnailCompletion perThumbnailCompletionHandler,
    zk::fp::ErrorCompletion completionHandler) {
    auto progress = zk::Progress::make(static_cast<std::int64_t>(identifiers.size()));
    zk::spawn(
        thumbnails(shared_from_this(), std::move(identifiers), progress,
                   Reply<zk::fp::PerThumbnailCompletion>{std::move(perThumbnailCompletionHandler)},
                   Reply<zk::fp::ErrorCompletion>{std::move(completionHandler)}));
    return progress;
}

// Each item is answered before the next is requested, so this task has at most one request in
// flight. For 12 identifiers cancelled during the fifth, five per-item replies go out, the count
// stands at 5 of 12 and the final reply is userCancelled.
zk::Task<void> PhoneFileProvider::thumbnails(Self self,
                                             std::vector<zk::fp::ItemIdentifier> identifiers,
                                             std::shared_ptr<zk::Progress> progress,
                                             Reply<zk::fp::PerThumbnailCompletion> perThumbnail,
                                             Reply<zk::fp::ErrorCompletion> reply) {
    for (const auto& identifier : identifiers) {
        // Cooperative: a request in flight runs to its end and its item is
        // still delivered; the next one is not started.
        if (progress->isCancelled()) break;
        std::optional<zk::Data> image;
        // No client is not an error here, unlike in the other calls: each item is answered without
        // an image, and the run can still end in success.
        if (self->client_) {
            const FinderClient client = *self->client_;
            auto captured = zk::capture(client.thumbnail(serviceID(identifier)));
            // There are two levels of absence: a failed outcome, and a successful one whose value
            // is empty. Both leave `image` empty, so the host cannot tell them apart.
            zk::Outcome<std::optional<zk::Data>> outcome = co_await std::move(captured);
            // Best effort: a failed request is an item without a thumbnail,
            // and is not logged.
            if (outcome) image = std::move(outcome).value();
        }
        perThumbnail.call(identifier, std::move(image), std::nullopt);
        // Only this task writes the count, so read-add-write is safe.
        progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
    }
    // Tested again rather than remembered from the loop, so cancelling during the last item also
    // ends in userCancelled, although every item was delivered.
    if (progress->isCancelled()) {
        reply.call(zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::userCancelled));
    } else {
        reply.call(std::nullopt);
    }
}

// Creation.

std::shared_ptr<zk::Progress> PhoneFileProvider::createItem(
    std::shared_ptr<const zk::fp::Item> itemTemplate, zk::fp::ItemFields /*fields*/,
    std::optional<std::string> contents, zk::fp::CreateItemOptions options,
    const zk::fp::Request& /*request*/, zk::fp::ItemChangeCompletion completionHandler) {
    std::string name = itemTemplate->filename();
    // The host's identifier is kept beside its service ID because the trash test below compares
    // against the host's constant.
    zk::fp::ItemIdentifier parentIdentifier = itemTemplate->parentItemIdentifier();
    std::string parent = serviceID(parentIdentifier);
    // An item without a type counts as plain data, so it is uploaded when it has contents.
    zk::UTType type = itemTemplate->contentType().value_or(zk::UTType::data());
    // Serves only for the comparison with an existing file after a collision; it is not sent.
    std::optional<std::uint64_t> declaredSize = itemTemplate->documentSize();

    // Items that never go to the phone; one answer for all, at once, with no
    // task, no log line and nothing sent.
    if (FinderAPI::isFinderMetadata(name) || type.conforms(zk::UTType::symbolicLink()) ||
        parentIdentifier == zk::fp::ItemIdentifier::trashContainer()) {
        completionHandler(nullptr, zk::fp::ItemFields{}, false,
                          zk::fp::error(zk::fp::ErrorCode::excludedFromSync));
        return zk::Progress::make(0);
    }

    auto progress = zk::Progress::make(100);
    zk::spawn(create(shared_from_this(), std::move(type), std::move(parent), std::move(name),
                     std::move(contents), progress,
                     options.contains(zk::fp::CreateItemOption::mayAlreadyExist), declaredSize,
                     Reply<zk::fp::ItemChangeCompletion>{std::move(completionHandler)}));
    return progress;
}

zk::Task<void> PhoneFileProvider::create(Self self, zk::UTType type, std::string parent,
                                         std::string name, std::optional<std::string> contents,
                                         std::shared_ptr<zk::Progress> progress,
                                         bool mayAlreadyExist,
                                         std::optional<std::uint64_t> declaredSize,
                                         Reply<zk::fp::ItemChangeCompletion> reply) {
    // createOnPhone() writes to this through a reference. It has to live in this frame, which
    // stays suspended until that task is done.
    Sent request = Sent::none;
    auto captured =
        zk::capture(createOnPhone(self->client_, std::move(type), std::move(parent),
                                  std::move(name), std::move(contents), progress, request));
    zk::Outcome<std::optional<PhoneEntry>> outcome = co_await std::move(captured);
    if (outcome) {
        // A file without contents: nothing to create, nothing to report.
        std::optional<PhoneEntry>& created = outcome.value();
        if (!created) {
            reply.call(nullptr, zk::fp::ItemFields{}, false, std::nullopt);
        } else {
            reply.call(std::make_shared<const ProviderItem>(std::move(*created)),
                       zk::fp::ItemFields{}, false, std::nullopt);
        }
        co_return;
    }

    // A collision that finds what the host wanted to create counts as the
    // creation itself.
    if (const auto* error = outcome.errorAs<FinderClientError>();
        error && error->kind() == FinderClientError::Case::collision && error->existingEntry()) {
        const PhoneEntry& existing = *error->existingEntry();
        // An existing folder is accepted for a folder request even without mayAlreadyExist; a file
        // of that name is not.
        bool sameFolder = request == Sent::folder && existing.isFolder;
        // An existing file is accepted only if the host said it may exist and its size equals the
        // declared one: 2048 declared and 2048 on the phone passes, while 2047 on the phone or no
        // declared size does not. Only sizes are compared, not bytes.
        bool sameFile = request == Sent::upload && mayAlreadyExist && !existing.isFolder &&
                        declaredSize && *declaredSize == existing.size;
        if (sameFolder || sameFile) {
            reply.call(std::make_shared<const ProviderItem>(existing), zk::fp::ItemFields{}, false,
                       std::nullopt);
            co_return;
        }
    }
    // Collisions that met neither test end here too, along with all other errors.
    log().error("create failed: %{public}s", zk::describe(outcome.error()));
    reply.call(nullptr, zk::fp::ItemFields{}, false, forFileProvider(outcome.error()));
}

// Modification.

std::shared_ptr<zk::Progress> PhoneFileProvider::modifyItem(
    std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemVersion /*baseVersion*/,
    zk::fp::ItemFields changedFields, std::optional<std::string> contents,
    zk::fp::ModifyItemOptions /*options*/, const zk::fp::Request& /*request*/,
    zk::fp::ItemChangeCompletion completionHandler) {
    // The IDs and the name are drawn from the item before the task starts; changedFields decides
    // later whether the parent and name are used.
    std::string id = serviceID(item->itemIdentifier());
    std::string parent = serviceID(item->parentItemIdentifier());
    std::string name = item->filename();
    auto progress = zk::Progress::make(100);
    zk::spawn(modify(shared_from_this(), changedFields, std::move(id), std::move(parent),
                     std::move(name), std::move(contents), progress,
                     Reply<zk::fp::ItemChangeCompletion>{std::move(completionHandler)}));
    return progress;
}

zk::Task<void> PhoneFileProvider::modify(Self self, zk::fp::ItemFields changedFields,
                                         std::string id, std::string parent, std::string name,
                                         std::optional<std::string> contents,
                                         std::shared_ptr<zk::Progress> progress,
                                         Reply<zk::fp::ItemChangeCompletion> reply) {
    auto captured =
        zk::capture(modifyOnPhone(self->client_, changedFields, std::move(id), std::move(parent),
                                  std::move(name), std::move(contents), progress));
    zk::Outcome<PhoneEntry> outcome = co_await std::move(captured);
    if (!outcome) {
        log().error("modify failed: %{public}s", zk::describe(outcome.error()));
        // One error answers for the whole change; the reply does not say which request raised it.
        reply.call(nullptr, zk::fp::ItemFields{}, false, forFileProvider(outcome.error()));
        co_return;
    }
    // Fields other than name, parent and contents are never sent, and are
    // reported as applied all the same.
    reply.call(std::make_shared<const ProviderItem>(std::move(outcome).value()),
               zk::fp::ItemFields{}, false, std::nullopt);
}

// Deletion.

std::shared_ptr<zk::Progress> PhoneFileProvider::deleteItem(
    const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion /*baseVersion*/,
    zk::fp::DeleteItemOptions options, const zk::fp::Request& /*request*/,
    zk::fp::ErrorCompletion completionHandler) {
    zk::spawn(remove(shared_from_this(), identifier,
                     options.contains(zk::fp::DeleteItemOption::recursive),
                     Reply<zk::fp::ErrorCompletion>{std::move(completionHandler)}));
    // No units: nothing updates it, and cancelling it stops nothing.
    return zk::Progress::make(0);
}

zk::Task<void> PhoneFileProvider::remove(Self self, zk::fp::ItemIdentifier identifier,
                                         bool recursive, Reply<zk::fp::ErrorCompletion> reply) {
    auto captured = zk::capture(deleteOnPhone(self->client_, serviceID(identifier), recursive));
    zk::Outcome<void> outcome = co_await std::move(captured);
    // Already gone counts as deleted: deletions of a folder and of its
    // children may reach the service in any order.
    const auto* error = outcome.errorAs<FinderClientError>();
    // The outcome is tested first, so `error` matters only on failure. A notFound gets the same
    // reply as a success and leaves no log line.
    if (outcome || (error && error->kind() == FinderClientError::Case::notFound)) {
        reply.call(std::nullopt);
        co_return;
    }
    log().error("delete failed: %{public}s", zk::describe(outcome.error()));
    reply.call(forFileProvider(outcome.error()));
}

}  // namespace zolvin
