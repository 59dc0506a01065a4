// "item", "list" and "workingset": what the service tells about entries.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using MetadataTest = ServiceTest;

// Reads the time with lstat, so for a symbolic link it is the link's own and not its target's.
// Seconds and nanoseconds are joined in one double, which at present-day times resolves only to a
// fraction of a microsecond; comparisons therefore need a tolerance.
double mtimeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Sets access and modification time alike, to whole seconds: a fraction in `seconds` is cut off. A
// failed ASSERT in here returns from this helper, not from the test that called it.
void setMtime(const fs::path& path, double seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The root is its own parent, so a walk upwards has to stop at the id "root" rather than at an
// empty parent. The storages are folders directly below it, marked as storages, which the root
// itself is not.
TEST_F(MetadataTest, RootAndStorages) {
    Response r = http->get("item", {{"id", "root"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    PhoneEntry rootEntry = entryOf(r);
    EXPECT_EQ(rootEntry.id, "root");
    EXPECT_EQ(rootEntry.parentID, "root");
    EXPECT_TRUE(rootEntry.isFolder);
    EXPECT_FALSE(rootEntry.isStorage);

    PhoneListing listing = listingOf(http->get("list", {{"id", "root"}}));
    ASSERT_EQ(listing.items.size(), 2u);
    EXPECT_EQ(listing.items[0].name, "Internal");
    EXPECT_EQ(listing.items[1].name, "SD");
    for (const auto& storage : listing.items) {
        SCOPED_TRACE(storage.name);
        EXPECT_EQ(storage.parentID, "root");
        EXPECT_TRUE(storage.isFolder);
        EXPECT_TRUE(storage.isStorage);
        EXPECT_NE(storage.id, "root");
        // Compares the whole entry, so "item" and "list" must agree in every field that the
        // comparison covers.
        EXPECT_EQ(entryOf(http->get("item", {{"id", storage.id}})), storage);
    }
    EXPECT_NE(listing.items[0].id, listing.items[1].id);
    EXPECT_FALSE(listing.anchor.empty());
}

TEST_F(MetadataTest, ListingIsInNameOrderWithTheDetailsOnDisk) {
    const fs::path dir = root / "Internal";
    struct File {
        const char* name;
        std::string contents;
    } files[] = {
        {"b.txt", "bb"},
        {"a.txt", ""},
        {"C.txt", std::string(5000, 'c')},
        {"\xC3\xA9t\xC3\xA9.txt", "accent"},
        {"with space & sign=.txt", "x"},
    };
    // The names are written out of order and include a capital, a space, "&", "=" and UTF-8 bytes,
    // so both the sorting and the encoding of names are put to use.
    for (const auto& f : files) writeFile(dir / f.name, f.contents);
    fs::create_directory(dir / "Photos");
    writeFile(dir / "Photos" / "inner.jpg", "not listed at this level");

    PhoneListing listing = listingOf(http->get("list", {{"id", idOf("Internal")}}));
    std::vector<std::string> names;
    for (const auto& e : listing.items) names.push_back(e.name);
    // The order is by byte value, with folders among the files: "C" (0x43), "P" (0x50), "a"
    // (0x61), "b", "w" (0x77) and last the accented name, whose first byte is 0xC3. An order that
    // ignores case would put "a.txt" first.
    EXPECT_EQ(names, (std::vector<std::string>{"C.txt", "Photos", "a.txt", "b.txt",
                                               "with space & sign=.txt", "\xC3\xA9t\xC3\xA9.txt"}));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        auto it = std::find_if(listing.items.begin(), listing.items.end(),
                               [&](const PhoneEntry& e) { return e.name == f.name; });
        ASSERT_NE(it, listing.items.end());
        EXPECT_EQ(it->size, f.contents.size());
        EXPECT_FALSE(it->isFolder);
        EXPECT_FALSE(it->isStorage);
        EXPECT_EQ(it->parentID, idOf("Internal"));
        ASSERT_TRUE(it->modified.has_value());
        // The tolerance of a microsecond absorbs the rounding of the time to a double and its way
        // through the JSON text.
        EXPECT_NEAR(*it->modified, mtimeOf(dir / f.name), 1e-6);
    }
    auto photos = std::find_if(listing.items.begin(), listing.items.end(),
                               [](const PhoneEntry& e) { return e.name == "Photos"; });
    ASSERT_NE(photos, listing.items.end());
    EXPECT_TRUE(photos->isFolder);
    EXPECT_FALSE(photos->isStorage);
    EXPECT_EQ(listingOf(http->get("list", {{"id", photos->id}})).items.size(), 1u);
}

TEST_F(MetadataTest, UnknownIdsAre404Everywhere) {
    writeFile(root / "Internal" / "gone.txt", "x");
    // The id has to be asked for while the file exists, since idOf() fails the test otherwise. It
    // was valid once, and the service is not told of the removal that follows.
    const std::string gone = idOf("Internal/gone.txt");
    fs::remove(root / "Internal" / "gone.txt");
    // A valid destination for the moves below, so that a 404 there can come only from the id of
    // the entry to move.
    const std::string internal = idOf("Internal");
    // Besides an invented id and the outdated one, the list holds an empty id, a relative path, a
    // storage's name and the root's id with a slash: names and paths must not work in place of
    // ids.
    for (const std::string& id : {std::string("nope"), std::string(""), std::string("../Internal"),
                                  std::string("Internal"), std::string("root/"), gone}) {
        SCOPED_TRACE("id \"" + id + "\"");
        EXPECT_EQ(http->get("item", {{"id", id}}).status, 404);
        EXPECT_EQ(http->get("list", {{"id", id}}).status, 404);
        EXPECT_EQ(http->get("content", {{"id", id}}).status, 404);
        EXPECT_EQ(http->get("thumb", {{"id", id}}).status, 404);
        EXPECT_EQ(http->request("DELETE", "item", {{"id", id}, {"recursive", "1"}}).status, 404);
        EXPECT_EQ(
            http->request("POST", "move", {{"id", id}, {"name", "x"}, {"parent", internal}}).status,
            404);
        EXPECT_EQ(http->request("POST", "folder", {{"name", "x"}, {"parent", id}}).status, 404);
        EXPECT_EQ(upload(id, "x.txt", "x").status, 404);
    }
    // None of the refused folder, move and upload requests may have left anything behind.
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

TEST_F(MetadataTest, ListingAFileIs400) {
    writeFile(root / "Internal" / "a.txt", "a");
    EXPECT_EQ(http->get("list", {{"id", idOf("Internal/a.txt")}}).status, 400);
}

// Covers links to a folder and a file outside the phone, one to the parent folder, and one that
// lies beside the storages. Each is listed as a plain entry, and its target is out of reach
// through every request tried here.
TEST_F(MetadataTest, SymbolicLinksAreFilesThatAreNeverFollowed) {
    ScratchDir outside;
    writeFile(outside.path() / "secret.txt", "outside");
    fs::create_directory_symlink(outside.path(), root / "Internal" / "out");
    fs::create_symlink(outside.path() / "secret.txt", root / "Internal" / "secret-link");
    fs::create_directory_symlink("..", root / "Internal" / "up");
    fs::create_directory_symlink(outside.path(), root / "Linked");

    for (const char* path : {"Internal/out", "Internal/secret-link", "Internal/up", "Linked"}) {
        SCOPED_TRACE(path);
        auto entry = findEntry(path);
        ASSERT_TRUE(entry.has_value());
        EXPECT_FALSE(entry->isFolder);
        EXPECT_FALSE(entry->isStorage);
        EXPECT_EQ(http->get("list", {{"id", entry->id}}).status, 400);
        Response content = http->get("content", {{"id", entry->id}});
        // The refusals differ by request: 400 where a folder is needed (listing, uploading into
        // it), 403 for the contents and 404 for the thumbnail.
        EXPECT_EQ(content.status, 403);
        EXPECT_EQ(content.body.find("outside"), std::string::npos);
        EXPECT_EQ(http->get("thumb", {{"id", entry->id}}).status, 404);
        EXPECT_EQ(upload(entry->id, "planted.txt", "x").status, 400);
    }
    // An upload that went through one of the links would show up here as "planted.txt".
    EXPECT_EQ(namesIn(outside.path()), std::vector<std::string>{"secret.txt"});

    // Deleting a link removes the link, not what it points at.
    EXPECT_EQ(
        http->request("DELETE", "item", {{"id", idOf("Internal/out")}, {"recursive", "1"}}).status,
        200);
    // symlink_status looks at the link itself. A plain exists() follows it, and would also report
    // false for a link left in place whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "Internal" / "out")));
    EXPECT_EQ(readFile(outside.path() / "secret.txt"), "outside");
}

TEST_F(MetadataTest, SpecialFilesAreListedButNeverOpened) {
    ASSERT_EQ(::mkfifo((root / "Internal" / "pipe").c_str(), 0600), 0);
    auto entry = findEntry("Internal/pipe");
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->isFolder);
    // Opening a FIFO for reading would wait for a writer forever.
    EXPECT_EQ(http->get("content", {{"id", entry->id}}).status, 403);
    EXPECT_EQ(http->get("thumb", {{"id", entry->id}}).status, 404);
}

TEST_F(MetadataTest, WorkingSetHoldsTheStoragesAndTheLatestFiles) {
    // The files and their times are put in place while the service is stopped, so the working set
    // comes from what it finds on starting.
    stop();
    fs::create_directories(root / "Internal" / "DCIM");
    struct File {
        const char* path;
        double mtime;
    } files[] = {
        {"Internal/old.txt", 1000},       {"Internal/DCIM/new.jpg", 5000}, {"SD/middle.txt", 3000},
        {"Internal/DCIM/older.jpg", 500}, {"SD/newest.txt", 9000},
    };
    for (const auto& f : files) {
        writeFile(root / f.path, f.path);
        setMtime(root / f.path, f.mtime);
    }
    setMtime(root / "Internal" / "DCIM", 99999);  // folders never count
    ServiceOptions o = options();
    // With room for three files, those with times 9000, 5000 and 3000 stay, while 1000 and 500
    // drop out.
    o.workingSetFiles = 3;
    start(o);

    PhoneListing set = listingOf(http->get("workingset"));
    std::vector<std::string> names;
    for (const auto& e : set.items) names.push_back(e.name);
    // The storages come first and do not use up the limit, so a limit of 3 gives five entries. The
    // files follow from newest to oldest, whichever storage or folder they are in.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Internal", "SD", "newest.txt", "new.jpg", "middle.txt"}));
    EXPECT_TRUE(set.items[0].isStorage);
    // The set is a flat list, but each entry keeps its real parent: "new.jpg" belongs to DCIM, not
    // to the storage.
    EXPECT_EQ(set.items[3].parentID, idOf("Internal/DCIM"));
}

TEST_F(MetadataTest, WorkingSetKeepsAtMostAThousandFiles) {
    stop();
    for (int i = 0; i < 1005; ++i) {
        fs::path p = root / "SD" / ("f" + std::to_string(i));
        writeFile(p, "");
        // Every file gets a time of its own, one second apart, so the order has no ties and the
        // cut falls at a known place.
        setMtime(p, 100000 + i);
    }
    start();
    PhoneListing set = listingOf(http->get("workingset"));
    // 1005 files exist, f0 to f1004, and the 1000 newest are f5 to f1004; the two storages come on
    // top. The size must hold before the entries are indexed below.
    ASSERT_EQ(set.items.size(), 2u + 1000u);
    EXPECT_EQ(set.items[2].name, "f1004");
    EXPECT_EQ(set.items.back().name, "f5");
}

}  // namespace
}  // namespace zolvin::service::testing
