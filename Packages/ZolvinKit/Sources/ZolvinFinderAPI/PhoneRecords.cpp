/*
 * Gives the records their version strings, equality and hashes. Where a record has both, equality
 * and hash cover the same fields and treat texts under canonical equivalence, so that equal
 * records hash alike, as unordered containers require. A field added to one must be added to the
 * other.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "Foundation/Text.h"
#include "PhoneEntry.h"
#include "PhoneRecords.h"

namespace zolvin {

namespace {

// The range checks must precede the cast, because converting a double that does not fit is
// undefined. 1700000000.9 gives 1700000000, and -1.5 gives -1.
std::int64_t wholeSeconds(std::optional<double> modified) {
    if (!modified) return 0;
    double t = *modified;
    if (std::isnan(t)) return 0;
    // 2^63 is the first double beyond the range; -2^63 is inside it.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(t));
}

template <typename Int>
void appendNumber(std::string& out, Int n) {
    // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// The result depends on the seed so far, so the order of calls matters: swapping two different
// texts generally gives another hash.
void combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string PhoneEntry::contentVersion() const {
    // A folder's size and date never alter its version. A file of 1024 bytes without a date gives
    // "1024-0".
    if (isFolder) return "folder";
    std::string out;
    appendNumber(out, size);
    out += '-';
    appendNumber(out, wholeSeconds(modified));
    return out;
}

std::string PhoneEntry::metadataVersion() const {
    std::string out = contentVersion();
    out.reserve(out.size() + parentID.size() + name.size() + 2);
    out += '/';
    out += parentID;
    out += '/';
    out += name;
    return out;
}

bool operator==(const PhoneEntry& a, const PhoneEntry& b) {
    return a.isFolder == b.isFolder && a.isStorage == b.isStorage && a.size == b.size &&
           a.modified == b.modified && zk::canonicallyEqual(a.id, b.id) &&
           zk::canonicallyEqual(a.parentID, b.parentID) && zk::canonicallyEqual(a.name, b.name);
}

std::size_t PhoneEntry::hash() const {
    std::size_t seed = 0;
    combine(seed, zk::canonicalHash(id));
    combine(seed, zk::canonicalHash(parentID));
    combine(seed, zk::canonicalHash(name));
    combine(seed, std::hash<bool>{}(isFolder));
    combine(seed, std::hash<bool>{}(isStorage));
    combine(seed, std::hash<std::uint64_t>{}(size));
    if (modified) {
        double t = *modified == 0.0 ? 0.0 : *modified;  // -0.0 and 0.0 are one instant
        // The leading 1 plays the part that the marker plays for an absent date.
        combine(seed, 1);
        combine(seed, std::hash<double>{}(t));
    } else {
        combine(seed, 0x5eed);  // absent: a marker no present date produces
        combine(seed, 0);
    }
    return seed;
}

bool operator==(const PhoneListing& a, const PhoneListing& b) {
    // Items compare in sequence, so the same entries in another order make an unequal listing.
    return a.items == b.items && zk::canonicallyEqual(a.anchor, b.anchor);
}

bool operator==(const PhoneChanges::Deletion& a, const PhoneChanges::Deletion& b) {
    return zk::canonicallyEqual(a.id, b.id) && zk::canonicallyEqual(a.parentID, b.parentID);
}

std::size_t PhoneChanges::Deletion::hash() const {
    std::size_t seed = 0;
    combine(seed, zk::canonicalHash(id));
    combine(seed, zk::canonicalHash(parentID));
    return seed;
}

bool operator==(const PhoneChanges& a, const PhoneChanges& b) {
    return a.updated == b.updated && a.deleted == b.deleted &&
           zk::canonicallyEqual(a.anchor, b.anchor);
}

}  // namespace zolvin
