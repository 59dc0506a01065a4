// What building a provider does to the process: the shared response cache
// and the start message.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FileProviderExtension.h"
#include "ProviderFixtures.h"
#include "URLLoading/URLCache.h"

using namespace providertest;

namespace {

// Builds a request that carries only its URL, so storing and looking up the same URL use equal
// requests.
zk::URLRequest requestFor(const std::string& url) {
    zk::URLRequest r;
    r.url = url;
    return r;
}

// Puts a 200 answer straight into the process-wide cache without sending anything, so a later miss
// can only mean that something removed it.
void store(const std::string& url) {
    zk::HTTPURLResponse response;
    response.url = url;
    response.statusCode = 200;
    zk::URLCache::shared().storeCachedResponse({response, "cached"}, requestFor(url));
}

bool cached(const std::string& url) {
    return zk::URLCache::shared().cachedResponse(requestFor(url)).has_value();
}

}  // namespace

// The first domain has no user information and the second has a port and a token, which is what
// turns "app unknown" into "app known" in the start message. The cache is emptied in both cases.
TEST(Construction, EveryProviderEmptiesTheSharedResponseCache) {
    LogCapture logs;
    store("http://127.0.0.1:1/fp/item?id=a");
    store("http://127.0.0.1:2/fp/list?id=root");
    ASSERT_TRUE(cached("http://127.0.0.1:1/fp/item?id=a"));
    auto first = zolvin::makeExtension(zk::fp::Domain{"d1", "One", std::nullopt});
    EXPECT_FALSE(cached("http://127.0.0.1:1/fp/item?id=a"));
    EXPECT_FALSE(cached("http://127.0.0.1:2/fp/list?id=root"));

    // The cache is filled again after the first provider exists. Without this the second check
    // would pass even if only the first construction in a process emptied the cache.
    store("http://127.0.0.1:3/fp/anchor");
    ASSERT_TRUE(cached("http://127.0.0.1:3/fp/anchor"));
    auto second = zolvin::makeExtension(zk::fp::Domain{
        "d2", "Two", zk::Dictionary{{"port", zk::Value(1)}, {"token", zk::Value("t")}}});
    EXPECT_FALSE(cached("http://127.0.0.1:3/fp/anchor"));

    EXPECT_EQ(logs.providerMessages(), (std::vector<std::string>{"started for d1, app unknown",
                                                                 "started for d2, app known"}));
}

TEST(Construction, ProvidersForSeveralDomainsOnSeveralThreads) {
    LogCapture logs;
    // The vector has its full size before the threads start, so each thread writes only its own
    // element and nothing is reallocated under them. That is why no lock is needed.
    std::vector<std::shared_ptr<zolvin::PhoneFileProvider>> providers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < providers.size(); ++i)
        threads.emplace_back([&providers, i] {
            providers[i] = zolvin::makeExtension(zk::fp::Domain{
                "d" + std::to_string(i), "D",
                zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(1000 + i))},
                               {"token", zk::Value("t")}}});
        });
    // The elements may be read only after the join.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < providers.size(); ++i) {
        ASSERT_TRUE(providers[i]->client().has_value());
        EXPECT_EQ(providers[i]->client()->base(),
                  "http://127.0.0.1:" + std::to_string(1000 + i) + "/fp/");
    }
    // Only the number of start messages is compared, because the threads can finish in any order.
    EXPECT_EQ(logs.providerMessages().size(), providers.size());
}
