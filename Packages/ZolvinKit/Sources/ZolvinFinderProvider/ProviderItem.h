#pragma once
// One phone entry presented as a host item. Immutable: every property is
// computed from the entry on each read, so an item may be read from any
// thread. Items compare by identity, not by entry.

#include "FileProvider/Item.h"
#include "PhoneEntry.h"

namespace zolvin {

class ProviderItem : public zk::fp::Item {
  public:
    explicit ProviderItem(PhoneEntry entry) : entry_(std::move(entry)) {}
    ProviderItem() = delete;

    const PhoneEntry& entry() const { return entry_; }

    zk::fp::ItemIdentifier itemIdentifier() const override;
    zk::fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override { return entry_.name; }
    // The folder type for a folder, whatever its name; otherwise the type the
    // registry gives the name's extension, or generic data.
    std::optional<zk::UTType> contentType() const override;
    // None for a folder.
    std::optional<std::uint64_t> documentSize() const override;
    std::optional<double> creationDate() const override { return entry_.modified; }
    std::optional<double> contentModificationDate() const override { return entry_.modified; }
    // The UTF-8 bytes of the entry's two version texts.
    std::optional<zk::fp::ItemVersion> itemVersion() const override;
    // Reading and writing for the root and storage areas; reading, writing,
    // reparenting, renaming and deleting for everything else. Never trashing.
    std::optional<zk::fp::ItemCapabilities> capabilities() const override;

  private:
    const PhoneEntry entry_;
};

}  // namespace zolvin
