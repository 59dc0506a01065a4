/*
 * Holds the finder constants to literal spellings: once through a request that a client builds
 * from a user info dictionary, and once through a table of names for isFinderMetadata.
 */
#include <gtest/gtest.h>

#include "FinderClient.h"
#include "FinderConstants.h"
#include "Foundation/Value.h"

namespace FinderAPI = zolvin::FinderAPI;

TEST(FinderConstants, ADomainAsHostsWriteItGivesRequestsAsTheServiceReadsThem) {
    // The words as they appear in a domain file and on the wire, written out:
    // the client must take the port and the token from these keys and send
    // the token in this header.
    zk::Dictionary userInfo{{"port", zk::Value(std::int64_t{8123})},
                            {"token", zk::Value(std::string("t0k"))}};
    auto client =
        zolvin::FinderClient::fromUserInfo(userInfo, zolvin::FinderClient::sharedSession());
    // fromUserInfo returns an optional, so the test must stop here before dereferencing an empty
    // one.
    ASSERT_TRUE(client.has_value());
    auto request = client->request("GET", "item", {{"id", std::string(FinderAPI::kRootID)}});
    EXPECT_EQ(request.url, "http://127.0.0.1:8123/fp/item?id=root");
    // The literal pins the header on the wire, and the next line shows that the constant names the
    // same header.
    EXPECT_EQ(request.value("X-Zolvin-Token"), "t0k");
    EXPECT_EQ(request.value(FinderAPI::kTokenHeader), "t0k");
}

TEST(FinderConstants, IsFinderMetadata) {
    // Whole names must match exactly, so ".DS_Store1" fails, while "._" and ".ql_" work as
    // prefixes and accept "._report.pdf". Letter case counts, and a path isn't reduced to its last
    // part: "Photos/.DS_Store" is no match.
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {".DS_Store", true},
        {".Trashes", true},
        {".localized", true},
        {".hidden", true},
        {".Spotlight-V100", true},
        {".fseventsd", true},
        {".metadata_never_index", true},
        {".metadata_never_indexx", false},
        {".ds_store", false},
        {".DS_STORE", false},
        {"DS_Store", false},
        {".DS_Store ", false},
        {".DS_Store1", false},
        {"._", true},
        {".ql_", true},
        {"._report.pdf", true},
        {".ql_cache", true},
        {".QL_cache", false},
        {"_.x", false},
        {"Photos/.DS_Store", false},
        {"", false},
        {"IMG_0001.JPG", false},
        {".profile", false},
        {".git", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FinderAPI::isFinderMetadata(c.name), c.expected);
    }
}
