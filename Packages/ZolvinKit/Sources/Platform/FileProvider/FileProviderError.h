#pragma once
// The host's File Provider error domain and the errors built in its terms.

#include <cstdint>
#include <memory>

#include "FileProvider/Item.h"
#include "Foundation/Error.h"

namespace zk::fp {

inline constexpr const char* kErrorDomain = "NSFileProviderErrorDomain";
// User-information key under which a collision error carries the item that
// is already there (a Value holding the item object).
inline constexpr const char* kErrorCollidingItemKey = "NSFileProviderErrorCollidingItem";

namespace ErrorCode {
inline constexpr std::int64_t filenameCollision = -1001;
inline constexpr std::int64_t syncAnchorExpired = -1002;
inline constexpr std::int64_t insufficientQuota = -1003;
inline constexpr std::int64_t serverUnreachable = -1004;
inline constexpr std::int64_t noSuchItem = -1005;
inline constexpr std::int64_t directoryNotEmpty = -1007;
inline constexpr std::int64_t providerNotFound = -2001;
inline constexpr std::int64_t excludedFromSync = -2010;
}  // namespace ErrorCode

// An error of the File Provider domain with empty user information.
PlatformError error(std::int64_t code);

// The filename-collision error carrying the existing item.
PlatformError errorForCollision(std::shared_ptr<const Item> existing);

// The item a collision error carries, or null.
std::shared_ptr<const Item> collidingItem(const PlatformError& error);

}  // namespace zk::fp
