#include "SwitchableExtension.h"

#include <utility>

namespace zk::host {

namespace fp = zk::fp;

SwitchableExtension::SwitchableExtension(std::shared_ptr<fp::ReplicatedExtension> current)
    : current_(std::move(current)) {}

void SwitchableExtension::replace(std::shared_ptr<fp::ReplicatedExtension> next) {
    std::shared_ptr<fp::ReplicatedExtension> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    if (previous) previous->invalidate();
}

std::shared_ptr<fp::ReplicatedExtension> SwitchableExtension::current() const {
    std::lock_guard lock(mutex_);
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
            fp::ByteRange whole{0, item && item->documentSize() ? *item->documentSize() : 0};
            completionHandler(std::move(location), std::move(item), whole, std::move(error));
        });
}

}  // namespace zk::host
