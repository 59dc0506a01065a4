/*
 * Passes the calls of the provider interfaces on to the provider held at that moment, so that it
 * can be exchanged while calls run. A call takes its own shared pointer through current(), which
 * holds mutex_ only for the copy, and then works without the lock. Thumbnails and partial fetches
 * need interfaces a provider may lack, found by a dynamic cast. Without them a thumbnail request
 * ends in an error, a partial fetch becomes a whole one, and a fetch into the host's file becomes
 * a partial fetch followed by a copy.
 */
#include "SwitchableExtension.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Tasks/ThreadPool.h"

namespace zk::host {

namespace fp = zk::fp;

SwitchableExtension::SwitchableExtension(std::shared_ptr<fp::ReplicatedExtension> current)
    : current_(std::move(current)) {}

void SwitchableExtension::replace(std::shared_ptr<fp::ReplicatedExtension> next) {
    // Declared outside the locked block so that the old provider is invalidated, and perhaps
    // destroyed, after mutex_ is free. Under the lock, a provider calling back into this object
    // from invalidate() would deadlock, as the mutex is not recursive.
    std::shared_ptr<fp::ReplicatedExtension> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    if (previous) previous->invalidate();
}

std::shared_ptr<fp::ReplicatedExtension> SwitchableExtension::current() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the guard releases the mutex, and it keeps the provider alive for
    // the caller even if replace() drops it a moment later.
    return current_;
}

void SwitchableExtension::invalidate() {
    current()->invalidate();
}

std::shared_ptr<zk::Progress> SwitchableExtension::item(const fp::ItemIdentifier& identifier,
                                                        const fp::Request& request,
                                                        fp::ItemCompletion completionHandler) {
    return current()->item(identifier, request, std::move(completionHandler));
}

std::shared_ptr<fp::Enumerator> SwitchableExtension::enumerator(const fp::ItemIdentifier& container,
                                                                const fp::Request& request) {
    // The enumerator comes from the provider of this moment; a later replace() does not redirect
    // it.
    return current()->enumerator(container, request);
}

std::shared_ptr<zk::Progress> SwitchableExtension::fetchContents(
    const fp::ItemIdentifier& identifier, std::optional<fp::ItemVersion> requestedVersion,
    const fp::Request& request, fp::FetchContentsCompletion completionHandler) {
    return current()->fetchContents(identifier, std::move(requestedVersion), request,
                                    std::move(completionHandler));
}

std::shared_ptr<zk::Progress> SwitchableExtension::createItem(
    std::shared_ptr<const fp::Item> itemTemplate, fp::ItemFields fields,
    std::optional<std::string> contents, fp::CreateItemOptions options, const fp::Request& request,
    fp::ItemChangeCompletion completionHandler) {
    return current()->createItem(std::move(itemTemplate), fields, std::move(contents), options,
                                 request, std::move(completionHandler));
}

std::shared_ptr<zk::Progress> SwitchableExtension::modifyItem(
    std::shared_ptr<const fp::Item> item, fp::ItemVersion baseVersion, fp::ItemFields changedFields,
    std::optional<std::string> contents, fp::ModifyItemOptions options, const fp::Request& request,
    fp::ItemChangeCompletion completionHandler) {
    return current()->modifyItem(std::move(item), std::move(baseVersion), changedFields,
                                 std::move(contents), options, request,
                                 std::move(completionHandler));
}

std::shared_ptr<zk::Progress> SwitchableExtension::deleteItem(
    const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion,
    fp::DeleteItemOptions options, const fp::Request& request,
    fp::ErrorCompletion completionHandler) {
    return current()->deleteItem(identifier, std::move(baseVersion), options, request,
                                 std::move(completionHandler));
}

std::shared_ptr<zk::Progress> SwitchableExtension::fetchThumbnails(
    std::vector<fp::ItemIdentifier> identifiers, fp::Size requestedSize,
    fp::PerThumbnailCompletion perThumbnailCompletionHandler,
    fp::ErrorCompletion completionHandler) {
    // One copy serves both the cast and the call. Asking current() twice could test one provider
    // and call another if a swap came between.
    auto provider = current();
    if (auto thumbnails = std::dynamic_pointer_cast<fp::ThumbnailProviding>(provider))
        return thumbnails->fetchThumbnails(std::move(identifiers), requestedSize,
                                           std::move(perThumbnailCompletionHandler),
                                           std::move(completionHandler));
    completionHandler(zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::featureUnsupported));
    return zk::Progress::make(0);
}

std::shared_ptr<zk::Progress> SwitchableExtension::fetchPartialContents(
    const fp::ItemIdentifier& identifier, fp::ItemVersion requestedVersion,
    const fp::Request& request, fp::ByteRange minimalRange, std::uint64_t alignment,
    fp::FetchPartialContentsCompletion completionHandler) {
    auto provider = current();
    if (auto partial = std::dynamic_pointer_cast<fp::PartialContentFetching>(provider))
        return partial->fetchPartialContents(identifier, std::move(requestedVersion), request,
                                             minimalRange, alignment, std::move(completionHandler));
    // A provider without pieces answers with the whole contents.
    return provider->fetchContents(
        identifier, std::move(requestedVersion), request,
        [completionHandler = std::move(completionHandler)](std::optional<std::string> location,
                                                           std::shared_ptr<const fp::Item> item,
                                                           std::optional<zk::PlatformError> error) {
            // minimalRange and alignment play no part here: a request for 4096 bytes at 8192 of a
            // 1000000 byte item is answered with location 0 and length 1000000. Without an item or
            // a known size the length is 0. This must come before item is moved.
            fp::ByteRange whole{0, item && item->documentSize() ? *item->documentSize() : 0};
            completionHandler(std::move(location), std::move(item), whole, std::move(error));
        });
}

std::shared_ptr<zk::Progress> SwitchableExtension::fetchPartialContentsInto(
    const fp::ItemIdentifier& identifier, fp::ItemVersion requestedVersion,
    const fp::Request& request, fp::ByteRange minimalRange, std::uint64_t alignment,
    fp::ContentsDestination destination, fp::FetchPartialContentsIntoCompletion completionHandler) {
    auto provider = current();
    if (auto writing = std::dynamic_pointer_cast<fp::PartialContentWriting>(provider))
        return writing->fetchPartialContentsInto(identifier, std::move(requestedVersion), request,
                                                 minimalRange, alignment, std::move(destination),
                                                 std::move(completionHandler));
    // The copy runs later on another thread, when the caller may have closed its descriptor, so a
    // duplicate lives as long as the callbacks holding it. A failed duplication gives a negative
    // descriptor, caught before the copy.
    auto file = std::make_shared<zk::FileDescriptor>(::fcntl(destination.fd, F_DUPFD_CLOEXEC, 0));
    std::string version = requestedVersion.contentVersion;
    return fetchPartialContents(
        identifier, std::move(requestedVersion), request, minimalRange, alignment,
        [file, version, written = std::move(destination.written),
         completionHandler = std::move(completionHandler)](
            std::optional<std::string> location, std::shared_ptr<const fp::Item> item,
            fp::ByteRange retrieved, std::optional<zk::PlatformError> error) mutable {
            // The file copy can be long, so it leaves the thread the provider answers on. The task
            // is mutable because it changes error and retrieved.
            zk::ThreadPool::shared().post([=]() mutable {
                auto itemVersion = item ? item->itemVersion() : std::nullopt;
                if (!error && location && itemVersion && itemVersion->contentVersion == version) {
                    // The provider's file is read from its offset 0 and the bytes go to their own
                    // place in the destination: with location 8192 and length 4096, source bytes 0
                    // to 4095 land at 8192 to 12287.
                    zk::FileDescriptor from(::open(location->c_str(), O_RDONLY | O_CLOEXEC));
                    if (from.get() >= 0 && file->get() >= 0 &&
                        zk::copyRange(from.get(), 0, file->get(),
                                      static_cast<off_t>(retrieved.location),
                                      retrieved.length) == 0) {
                        if (written) written(retrieved);
                    } else {
                        error = zk::PlatformError(zk::kCocoaErrorDomain,
                                                  zk::CocoaError::fileWriteUnknown);
                    }
                } else if (!error) {
                    // The same happens when no file or no item version came. error stays empty, so
                    // the caller has to look at the range to learn that nothing arrived.
                    retrieved = fp::ByteRange{};  // another version: nothing written
                }
                // The file handed over is used up here: it is removed after success and failure
                // alike, before the caller is told.
                if (location) ::unlink(location->c_str());
                completionHandler(item, retrieved, error);
            });
        });
}

}  // namespace zk::host
