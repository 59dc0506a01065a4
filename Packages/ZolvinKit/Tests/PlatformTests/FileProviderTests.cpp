/*
 * Pins down the values and small helpers of zk::fp that have to agree with the host: identifier
 * texts, option bits and error codes. It also follows an item into a collision error and out
 * again, and swaps the lookup that maps a domain to its manager. That lookup is shared by the
 * whole process, so the test that replaces it puts the former one back.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "FileProvider/Domain.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/FileProviderTypes.h"

namespace fp = zk::fp;

TEST(FileProviderTypes, FixedIdentifiersAreTheHostsTexts) {
    EXPECT_EQ(fp::ItemIdentifier::rootContainer().rawValue, "NSFileProviderRootContainerItemIdentifier");
    EXPECT_EQ(fp::ItemIdentifier::workingSet().rawValue,
              "NSFileProviderWorkingSetContainerItemIdentifier");
    EXPECT_EQ(fp::ItemIdentifier::trashContainer().rawValue,
              "NSFileProviderTrashContainerItemIdentifier");
    // Identifiers compare by their exact text: neither a similar word nor the same text in lower
    // case counts as the root container.
    EXPECT_NE(fp::ItemIdentifier("root"), fp::ItemIdentifier::rootContainer());
    EXPECT_NE(fp::ItemIdentifier("nsfileproviderrootcontaineritemidentifier"),
              fp::ItemIdentifier::rootContainer());
}

TEST(FileProviderTypes, OptionBitsHaveTheHostsValues) {
    using namespace fp;
    // Bits are only unique within their own set: reading, contents, mayAlreadyExist and recursive
    // all have the value 1.
    struct Case {
        const char* name;
        std::uint64_t raw;
        std::uint64_t expected;
    } cases[] = {
        {"reading", ItemCapability::allowsReading.rawValue, 1},
        {"writing", ItemCapability::allowsWriting.rawValue, 2},
        {"reparenting", ItemCapability::allowsReparenting.rawValue, 4},
        {"renaming", ItemCapability::allowsRenaming.rawValue, 8},
        {"trashing", ItemCapability::allowsTrashing.rawValue, 16},
        {"deleting", ItemCapability::allowsDeleting.rawValue, 32},
        {"contents", ItemField::contents.rawValue, 1},
        {"filename", ItemField::filename.rawValue, 2},
        {"parent", ItemField::parentItemIdentifier.rawValue, 4},
        {"mayAlreadyExist", CreateItemOption::mayAlreadyExist.rawValue, 1},
        {"recursive", DeleteItemOption::recursive.rawValue, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.raw, c.expected);
    }
}

TEST(FileProviderTypes, OptionSetContainsAndIntersects) {
    using namespace fp::ItemField;
    // filename is 2 and parentItemIdentifier is 4, so this set is 6. With contents as 1, "filename
    // | contents" is 3. The two share bit 2, which is enough for intersects, but contains needs
    // all of 3 and fails for the missing 1.
    auto renameAndMove = filename | parentItemIdentifier;
    EXPECT_TRUE(renameAndMove.contains(filename));
    EXPECT_FALSE(renameAndMove.contains(filename | contents));
    EXPECT_TRUE(renameAndMove.intersects(filename | contents));
    EXPECT_FALSE(renameAndMove.intersects(contents | creationDate));
    EXPECT_TRUE(fp::ItemFields{}.empty());
    EXPECT_EQ((filename | contents).rawValue, 3u);
}

namespace {
// The least an item needs to be created here. The values do not matter, as the collision test
// compares the pointer and not the fields.
struct TestItem : fp::Item {
    fp::ItemIdentifier itemIdentifier() const override { return fp::ItemIdentifier("x"); }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::ItemIdentifier("p"); }
    std::string filename() const override { return "x.txt"; }
};
}  // namespace

TEST(FileProviderErrors, CodesAndCollisionCarryingItem) {
    auto plain = fp::error(fp::ErrorCode::noSuchItem);
    EXPECT_EQ(plain.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(plain.code(), -1005);
    EXPECT_TRUE(plain.userInfo().empty());
    // An error without an item gives a null pointer, so a caller can ask any such error without
    // checking its code first.
    EXPECT_EQ(fp::collidingItem(plain), nullptr);

    auto item = std::make_shared<const TestItem>();
    auto collision = fp::errorForCollision(item);
    EXPECT_EQ(collision.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(collision.code(), -1001);
    ASSERT_EQ(collision.userInfo().count("NSFileProviderErrorCollidingItem"), 1u);
    // Compares shared pointers, so the very same object must come back and not an equal copy.
    EXPECT_EQ(fp::collidingItem(collision), item);
}

TEST(FileProviderErrors, CodeValues) {
    using namespace fp::ErrorCode;
    // The numbers are not a plain run: -1005 is followed here by -1007, and the last two lie in
    // ranges of their own. Each one is therefore written out.
    std::pair<std::int64_t, std::int64_t> cases[] = {
        {filenameCollision, -1001}, {syncAnchorExpired, -1002}, {insufficientQuota, -1003},
        {serverUnreachable, -1004}, {noSuchItem, -1005},        {directoryNotEmpty, -1007},
        {providerNotFound, -2001},  {excludedFromSync, -2010},
    };
    for (auto [got, want] : cases) EXPECT_EQ(got, want);
}

namespace {
struct DirectoryManager : fp::Manager {
    std::string directory;
    explicit DirectoryManager(std::string d) : directory(std::move(d)) {}
    std::string temporaryDirectoryURL() const override { return directory; }
};
}  // namespace

TEST(FileProviderManager, LookupIsInstalledPerProcessAndRestorable) {
    fp::Domain known{"d1", "Phone", std::nullopt};
    fp::Domain unknown{"d2", "Other", std::nullopt};
    auto manager = std::make_shared<const DirectoryManager>("/tmp/d1");
    // Installing returns the lookup that was active before, which is kept for putting back. The
    // lambda holds its own shared pointer to the manager, and its declared return type turns that
    // into a pointer to the base class.
    auto previous = fp::installManagerLookup(
        [manager](const fp::Domain& d) -> std::shared_ptr<const fp::Manager> {
            return d.identifier == "d1" ? manager : nullptr;
        });
    EXPECT_EQ(fp::managerForDomain(known), manager);
    EXPECT_EQ(fp::managerForDomain(unknown), nullptr);

    // Putting the former lookup back hands over ours in turn, and it must still work when called
    // directly.
    auto ours = fp::installManagerLookup(previous);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours(known), manager);
    // Checked only if there was no lookup before, since one that was already installed could well
    // know "d1" itself.
    if (!previous) {
        EXPECT_EQ(fp::managerForDomain(known), nullptr);
    }
}
