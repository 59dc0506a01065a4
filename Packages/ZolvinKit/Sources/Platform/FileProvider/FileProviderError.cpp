/*
 * Builds errors of the File Provider domain and reads the colliding item back out of one.
 */
#include "FileProvider/FileProviderError.h"

namespace zk::fp {

PlatformError error(std::int64_t code) {
    return PlatformError(kErrorDomain, code);
}

PlatformError errorForCollision(std::shared_ptr<const Item> existing) {
    Dictionary userInfo;
    // Without an item the key stays out, and collidingItem answers null.
    if (existing)
        userInfo.emplace(kErrorCollidingItemKey,
                         Value(std::shared_ptr<const Object>(std::move(existing))));
    return PlatformError(kErrorDomain, ErrorCode::filenameCollision, std::move(userInfo));
}

std::shared_ptr<const Item> collidingItem(const PlatformError& error) {
    auto it = error.userInfo().find(kErrorCollidingItemKey);
    if (it == error.userInfo().end()) return nullptr;
    // The cast gives null for an object that is not an Item.
    return std::dynamic_pointer_cast<const Item>(it->second.object());
}

}  // namespace zk::fp
