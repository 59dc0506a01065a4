/*
 * Holds responses in a map behind one mutex, keyed by the URL string alone, so requests that
 * differ only in method or headers share an entry.
 */
#include "URLLoading/URLCache.h"

namespace zk {

URLCache& URLCache::shared() {
    // Never destroyed, like the session: hosts may touch it during exit.
    static URLCache* cache = new URLCache();
    return *cache;
}

void URLCache::storeCachedResponse(CachedURLResponse cached, const URLRequest& request) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(request.url, std::move(cached));
}

std::optional<CachedURLResponse> URLCache::cachedResponse(const URLRequest& request) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(request.url);
    if (it == entries_.end()) return std::nullopt;
    // The result is built before the lock is released, since a concurrent store or emptying could
    // destroy the entry.
    return it->second;
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace zk
