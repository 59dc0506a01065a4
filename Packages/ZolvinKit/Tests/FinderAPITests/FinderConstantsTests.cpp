#include <gtest/gtest.h>

#include "FinderConstants.h"

using zolvin::FinderAPI;

TEST(FinderConstants, ProtocolWords) {
    EXPECT_EQ(FinderAPI::rootID, "root");
    EXPECT_EQ(FinderAPI::tokenHeader, "X-Zolvin-Token");
    EXPECT_EQ(FinderAPI::entryHeader, "X-Zolvin-Entry");
    EXPECT_EQ(FinderAPI::portKey, "port");
    EXPECT_EQ(FinderAPI::tokenKey, "token");
}

TEST(FinderConstants, IsFinderMetadata) {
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
