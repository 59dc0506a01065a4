/*
 * Checks what a ProviderItem reports for a given PhoneEntry: identifiers, type, size,
 * capabilities, dates and versions. The tests build entries with one local helper, wrap them and
 * compare the answers, mostly from tables of cases. No server or thread pool takes part, so each
 * case depends on its entry alone.
 */
#include <gtest/gtest.h>

#include "FinderConstants.h"
#include "ProviderItem.h"

using zk::fp::ItemIdentifier;
using zolvin::PhoneEntry;
using zolvin::ProviderItem;

namespace {

// The defaults describe an empty plain file with no modification time. The two flags stand side by
// side, folder first and storage second, and are easy to swap in a call.
PhoneEntry entry(std::string id, std::string parent, std::string name, bool folder = false,
                 bool storage = false, std::uint64_t size = 0,
                 std::optional<double> modified = std::nullopt) {
    return PhoneEntry{.id = std::move(id),
                      .parentID = std::move(parent),
                      .name = std::move(name),
                      .isFolder = folder,
                      .isStorage = storage,
                      .size = size,
                      .modified = modified};
}

}  // namespace

// The match is exact: "root" becomes the root container both as identifier and as parent, while
// "Root" or "root " with a trailing space passes through unchanged. The root is its own parent.
TEST(ProviderItem, IdentifiersMapOnlyTheRoot) {
    struct Case {
        const char* id;
        const char* parent;
        ItemIdentifier wantID;
        ItemIdentifier wantParent;
    } cases[] = {
        {"root", "root", ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer()},
        {"f1", "root", ItemIdentifier("f1"), ItemIdentifier::rootContainer()},
        {"f2", "f1", ItemIdentifier("f2"), ItemIdentifier("f1")},
        {"Root", "ROOT", ItemIdentifier("Root"), ItemIdentifier("ROOT")},
        {"root ", " root", ItemIdentifier("root "), ItemIdentifier(" root")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " in " + c.parent);
        ProviderItem item(entry(c.id, c.parent, "x"));
        EXPECT_EQ(item.itemIdentifier(), c.wantID);
        EXPECT_EQ(item.parentItemIdentifier(), c.wantParent);
    }
}

// Being a folder decides before the name does: "a.jpg" as a folder is still a folder, and its size
// is absent even when the entry says 4096. An empty file does report a size, 0. The extension is
// matched without regard to case, and a missing or unknown one gives plain data. The root and
// storage entries get 3, all others 47.
TEST(ProviderItem, TypeSizeAndCapabilities) {
    const auto data = zk::UTType::data();
    const auto folder = zk::UTType::folder();
    struct Case {
        const char* what;
        PhoneEntry entry;
        zk::UTType type;
        std::optional<std::uint64_t> size;
        std::uint64_t capabilities;
    } cases[] = {
        {"root", entry("root", "root", "Phone", true, false, 0), folder, std::nullopt, 3},
        {"storage folder", entry("s1", "root", "SD card", true, true, 0), folder, std::nullopt, 3},
        {"storage file", entry("s2", "root", "x.txt", false, true, 7), zk::UTType("text/plain"), 7,
         3},
        {"folder of 4096", entry("d1", "root", "Photos", true, false, 4096), folder, std::nullopt,
         47},
        {"folder named like an image", entry("d2", "root", "a.jpg", true), folder, std::nullopt, 47},
        {"jpeg in capitals", entry("p", "d1", "photo.JPG", false, false, 10),
         zk::UTType("image/jpeg"), 10, 47},
        {"no extension", entry("r", "root", "README", false, false, 5), data, 5, 47},
        {"unknown extension", entry("u", "root", "x.zz-unknown", false, false, 1), data, 1, 47},
        {"empty file", entry("e", "root", "empty.txt", false, false, 0), zk::UTType("text/plain"),
         0, 47},
        {"file named root elsewhere", entry("root2", "d1", "root"), data, 0, 47},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderItem item(c.entry);
        EXPECT_EQ(item.contentType(), c.type);
        EXPECT_EQ(item.documentSize(), c.size);
        ASSERT_TRUE(item.capabilities().has_value());
        EXPECT_EQ(item.capabilities()->rawValue, c.capabilities);
        // Checked apart from the exact value, so that trashing stays excluded even if the numbers
        // in the table are changed.
        EXPECT_FALSE(item.capabilities()->intersects(zk::fp::ItemCapability::allowsTrashing));
        EXPECT_EQ(item.filename(), c.entry.name);
    }
}

// The entry has a single time, which serves for both dates and keeps its fraction. Without it both
// dates are absent rather than zero.
TEST(ProviderItem, DatesAreTheModificationTime) {
    ProviderItem without(entry("a", "root", "a.txt"));
    EXPECT_EQ(without.creationDate(), std::nullopt);
    EXPECT_EQ(without.contentModificationDate(), std::nullopt);

    ProviderItem with(entry("a", "root", "a.txt", false, false, 1, 300.9));
    EXPECT_EQ(with.creationDate(), std::optional<double>(300.9));
    EXPECT_EQ(with.contentModificationDate(), std::optional<double>(300.9));
}

// A file's content version is its size and whole seconds: 512 bytes at 300.9 give "512-300", the
// fraction cut off and not rounded. A folder's is the fixed word "folder", so neither 4096 nor
// 12.0 shows in it. The metadata version appends the parent's identifier and the name, each after
// a slash, with the root written as "root".
TEST(ProviderItem, VersionsAreTheUTF8BytesOfTheVersionTexts) {
    struct Case {
        const char* what;
        PhoneEntry entry;
        const char* content;
        const char* metadata;
    } cases[] = {
        {"file", entry("a", "root", "a.txt", false, false, 512, 300.9), "512-300",
         "512-300/root/a.txt"},
        {"folder", entry("d", "root", "Docs", true, false, 4096, 12.0), "folder",
         "folder/root/Docs"},
        {"non-ASCII name", entry("n", "d", "\xC3\xA9t\xC3\xA9.txt", false, false, 3, 5.0), "3-5",
         "3-5/d/\xC3\xA9t\xC3\xA9.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto version = ProviderItem(c.entry).itemVersion();
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->contentVersion, zk::Data(c.content));
        EXPECT_EQ(version->metadataVersion, zk::Data(c.metadata));
    }
}

// Both entries give "512-300" as content version, while the metadata version goes from
// "512-300/root/a.txt" to "512-300/root/b.txt". A rename thus doesn't make contents already
// fetched look outdated.
TEST(ProviderItem, RenameChangesOnlyTheMetadataVersion) {
    auto before = ProviderItem(entry("a", "root", "a.txt", false, false, 512, 300.9)).itemVersion();
    auto after = ProviderItem(entry("a", "root", "b.txt", false, false, 512, 300.9)).itemVersion();
    EXPECT_EQ(before->contentVersion, after->contentVersion);
    EXPECT_NE(before->metadataVersion, after->metadataVersion);
}

TEST(ProviderItem, EqualEntriesGiveDistinctObjectsWithEqualProperties) {
    auto e = entry("a", "root", "a.txt", false, false, 9, 1.0);
    auto first = std::make_shared<const ProviderItem>(e);
    auto second = std::make_shared<const ProviderItem>(e);
    // Two items for the same entry are separate objects, so code that compares items must go by
    // their properties and not by pointer.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->entry(), second->entry());
    EXPECT_EQ(first->itemVersion(), second->itemVersion());
    EXPECT_EQ(first->itemIdentifier(), second->itemIdentifier());
}
