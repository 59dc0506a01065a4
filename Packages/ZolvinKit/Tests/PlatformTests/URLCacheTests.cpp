/*
 * Checks that the shared URL cache is one object that finds a stored response by its request,
 * misses an unknown URL and forgets everything when emptied. No request is sent: responses are
 * stored by hand.
 */
#include <gtest/gtest.h>

#include "URLLoading/URLCache.h"

namespace {

zk::URLRequest at(const char* url) {
    zk::URLRequest r;
    r.url = url;
    return r;
}

TEST(URLCache, SharedCacheStoresLooksUpAndEmpties) {
    auto& cache = zk::URLCache::shared();
    EXPECT_EQ(&cache, &zk::URLCache::shared());
    cache.storeCachedResponse(
        {{.url = "http://127.0.0.1:1/a", .statusCode = 200, .headers = {}}, "A"},
        at("http://127.0.0.1:1/a"));
    cache.storeCachedResponse(
        {{.url = "http://127.0.0.1:1/b", .statusCode = 404, .headers = {}}, "B"},
        at("http://127.0.0.1:1/b"));
    auto a = cache.cachedResponse(at("http://127.0.0.1:1/a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, "A");
    EXPECT_EQ(a->response.statusCode, 200);
    EXPECT_FALSE(cache.cachedResponse(at("http://127.0.0.1:1/c")));

    // The cache is shared by the whole process, so emptying it also keeps these entries away from
    // other tests.
    cache.removeAllCachedResponses();
    EXPECT_FALSE(cache.cachedResponse(at("http://127.0.0.1:1/a")));
    EXPECT_FALSE(cache.cachedResponse(at("http://127.0.0.1:1/b")));
}

}  // namespace
