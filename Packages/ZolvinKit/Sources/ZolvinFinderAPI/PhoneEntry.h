#pragma once
// One file, folder or storage area of the phone, as the service describes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zolvin {

struct PhoneEntry {
    std::string id;
    std::string parentID;
    std::string name;
    bool isFolder = false;
    bool isStorage = false;
    std::uint64_t size = 0;
    // Unix time, fraction allowed; absent when the service gives none.
    std::optional<double> modified;

    // "folder" for a folder; otherwise "<size>-<whole seconds of modified>"
    // (0 when absent, truncated toward zero; a date that is not finite or
    // beyond the signed 64-bit range is clamped to it, NaN counts as 0).
    std::string contentVersion() const;
    // contentVersion + "/" + parentID + "/" + name.
    std::string metadataVersion() const;

    // Text fields compare under Unicode canonical equivalence.
    friend bool operator==(const PhoneEntry& a, const PhoneEntry& b);
    std::size_t hash() const;
};

}  // namespace zolvin

template <>
struct std::hash<zolvin::PhoneEntry> {
    std::size_t operator()(const zolvin::PhoneEntry& e) const { return e.hash(); }
};
