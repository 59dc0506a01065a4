/*
 * Plain value types that hold entries together with an anchor: a listing has one set of items,
 * while a change set keeps updated entries apart from deletions, which carry just two identifiers.
 */
#pragma once
// Listings of many entries, change sets and deletions.

#include <string>
#include <vector>

#include "PhoneEntry.h"

namespace zolvin {

struct PhoneListing {
    std::vector<PhoneEntry> items;
    std::string anchor;

    friend bool operator==(const PhoneListing& a, const PhoneListing& b);
};

struct PhoneChanges {
    struct Deletion {
        std::string id;
        std::string parentID;

        friend bool operator==(const Deletion& a, const Deletion& b);
        std::size_t hash() const;
    };

    std::vector<PhoneEntry> updated;
    std::vector<Deletion> deleted;
    std::string anchor;

    friend bool operator==(const PhoneChanges& a, const PhoneChanges& b);
};

}  // namespace zolvin

// Lets deletions be keys in unordered containers, together with their operator==.
template <>
struct std::hash<zolvin::PhoneChanges::Deletion> {
    std::size_t operator()(const zolvin::PhoneChanges::Deletion& d) const { return d.hash(); }
};
