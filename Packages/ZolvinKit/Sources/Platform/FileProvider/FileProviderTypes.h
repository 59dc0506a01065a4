#pragma once
// The value types of the File Provider host interface: item identifiers,
// versions, option sets, the request and the requested thumbnail size.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/Value.h"

namespace zk::fp {

// Text that names an item for the host. Three texts are reserved for the
// containers the host itself defines.
struct ItemIdentifier {
    std::string rawValue;

    ItemIdentifier() = default;
    explicit ItemIdentifier(std::string text) : rawValue(std::move(text)) {}

    static ItemIdentifier rootContainer() {
        return ItemIdentifier("NSFileProviderRootContainerItemIdentifier");
    }
    static ItemIdentifier workingSet() {
        return ItemIdentifier("NSFileProviderWorkingSetContainerItemIdentifier");
    }
    static ItemIdentifier trashContainer() {
        return ItemIdentifier("NSFileProviderTrashContainerItemIdentifier");
    }

    // Exact, case-sensitive comparison of the texts.
    friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
    friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;
};

// What the host compares to decide whether its copy of an item is current.
struct ItemVersion {
    Data contentVersion;
    Data metadataVersion;

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// A set of bits; Tag keeps sets of different meaning apart.
template <typename Tag>
struct OptionSet {
    std::uint64_t rawValue = 0;

    constexpr bool contains(OptionSet other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool intersects(OptionSet other) const { return (rawValue & other.rawValue) != 0; }
    constexpr bool empty() const { return rawValue == 0; }
    friend constexpr OptionSet operator|(OptionSet a, OptionSet b) {
        return OptionSet{a.rawValue | b.rawValue};
    }
    friend constexpr bool operator==(OptionSet, OptionSet) = default;
};

using ItemCapabilities = OptionSet<struct ItemCapabilitiesTag>;
namespace ItemCapability {
inline constexpr ItemCapabilities allowsReading{1};
inline constexpr ItemCapabilities allowsWriting{2};
inline constexpr ItemCapabilities allowsReparenting{4};
inline constexpr ItemCapabilities allowsRenaming{8};
inline constexpr ItemCapabilities allowsTrashing{16};
inline constexpr ItemCapabilities allowsDeleting{32};
}  // namespace ItemCapability

using ItemFields = OptionSet<struct ItemFieldsTag>;
namespace ItemField {
inline constexpr ItemFields contents{1};
inline constexpr ItemFields filename{2};
inline constexpr ItemFields parentItemIdentifier{4};
inline constexpr ItemFields lastUsedDate{8};
inline constexpr ItemFields tagData{16};
inline constexpr ItemFields favoriteRank{32};
inline constexpr ItemFields creationDate{64};
inline constexpr ItemFields contentModificationDate{128};
inline constexpr ItemFields fileSystemFlags{256};
inline constexpr ItemFields extendedAttributes{512};
}  // namespace ItemField

using CreateItemOptions = OptionSet<struct CreateItemOptionsTag>;
namespace CreateItemOption {
inline constexpr CreateItemOptions mayAlreadyExist{1};
}

using ModifyItemOptions = OptionSet<struct ModifyItemOptionsTag>;
namespace ModifyItemOption {
inline constexpr ModifyItemOptions mayAlreadyExist{1};
}

using DeleteItemOptions = OptionSet<struct DeleteItemOptionsTag>;
namespace DeleteItemOption {
inline constexpr DeleteItemOptions recursive{1};
}

// What the host tells about the caller of a request. Nothing in it is read
// by the provider; it exists so that calls keep the host's shape.
struct Request {
    bool isSystemRequest = false;
};

// The size, in points, that the host would like a thumbnail to have.
struct Size {
    double width = 0;
    double height = 0;
};

}  // namespace zk::fp

template <>
struct std::hash<zk::fp::ItemIdentifier> {
    std::size_t operator()(const zk::fp::ItemIdentifier& id) const {
        return std::hash<std::string>{}(id.rawValue);
    }
};
