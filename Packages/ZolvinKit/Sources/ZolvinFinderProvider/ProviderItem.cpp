/*
 * Presents one phone entry to the host by deriving each property from the stored entry; its own
 * and its parent's identifier both pass through hostIdentifier, so the service's root shows up as
 * the host's root container.
 */
#include "ProviderItem.h"

#include "FinderConstants.h"
#include "ServiceID.h"

namespace zolvin {

zk::fp::ItemIdentifier ProviderItem::itemIdentifier() const {
    return hostIdentifier(entry_.id);
}

zk::fp::ItemIdentifier ProviderItem::parentItemIdentifier() const {
    return hostIdentifier(entry_.parentID);
}

std::optional<zk::UTType> ProviderItem::contentType() const {
    if (entry_.isFolder) return zk::UTType::folder();
    auto type = zk::UTType::fromFilenameExtension(zk::pathExtension(entry_.name));
    return type ? *type : zk::UTType::data();
}

std::optional<std::uint64_t> ProviderItem::documentSize() const {
    if (entry_.isFolder) return std::nullopt;
    return entry_.size;
}

std::optional<zk::fp::ItemVersion> ProviderItem::itemVersion() const {
    return zk::fp::ItemVersion{entry_.contentVersion(), entry_.metadataVersion()};
}

std::optional<zk::fp::ItemCapabilities> ProviderItem::capabilities() const {
    using namespace zk::fp::ItemCapability;
    // entry_.id still holds the service's text, so the root is matched against kRootID and not
    // against the host's root container.
    if (entry_.id == FinderAPI::kRootID || entry_.isStorage) return allowsReading | allowsWriting;
    return allowsReading | allowsWriting | allowsReparenting | allowsRenaming | allowsDeleting;
}

}  // namespace zolvin
