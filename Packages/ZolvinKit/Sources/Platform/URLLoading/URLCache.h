#pragma once
// The process-wide response cache. The URL session never stores anything in
// it; it exists so that a host can empty it at start, as the platform's
// extensions do, and so that storing and emptying can be observed.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/Value.h"
#include "URLLoading/URLRequest.h"

namespace zk {

struct CachedURLResponse {
    HTTPURLResponse response;
    Data data;
};

class URLCache {
  public:
    // Created on first use, kept until the process ends.
    static URLCache& shared();

    URLCache() = default;
    URLCache(const URLCache&) = delete;
    URLCache& operator=(const URLCache&) = delete;

    // Keyed by the request's URL; a second store for it replaces the first.
    void storeCachedResponse(CachedURLResponse cached, const URLRequest& request);
    std::optional<CachedURLResponse> cachedResponse(const URLRequest& request) const;
    void removeAllCachedResponses();

  private:
    mutable std::mutex mutex_;  // guards entries_
    std::map<std::string, CachedURLResponse> entries_;
};

}  // namespace zk
