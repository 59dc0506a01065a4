// The small tables of the host: local names, the errno of each provider
// error, the replica's schema.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "Errno.h"
#include "FileProvider/FileProviderError.h"
#include "Names.h"
#include "Replica.h"
#include "TestSupport.h"
#include "URLLoading/URLError.h"

namespace zk::host {
namespace {

namespace fs = std::filesystem;

TEST(NamesTest, PhoneNamesBecomeLinuxNamesAndBack) {
    struct Case {
        std::string phone;
        std::string local;
    };
    // A percent sign is escaped where it would otherwise read as something else: "%2F" would
    // decode to a slash and "%~" is the mark of a cut name, while "100% sure" and "50%" stay as
    // they are. The name with a NUL is built with its length, 8, because the literal alone would
    // end at the NUL.
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"a/b", "a%2Fb"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"", "%"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"100% sure", "100% sure"},
        {"50%", "50%"},
        {"%2F", "%252F"},
        {"a%~b", "a%25~b"},
        {"%", "%25"},  // would read as the empty name otherwise
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        EXPECT_EQ(localName(c.phone), c.local);
        // The way back must give the exact phone name, so two phone names can't share one of these
        // local names.
        EXPECT_EQ(phoneName(c.local), c.phone);
    }
}

TEST(NamesTest, LongNamesAreCutDistinctlyAndNeverReadBack) {
    // The two names differ in their last byte alone, which lies beyond the cut. Shortening by
    // itself would make them equal.
    std::string a(300, 'a');
    std::string b = a;
    b.back() = 'b';
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";  // 400 bytes
    // The 120 slashes fit as they are but grow to 360 bytes as "%2F", so the limit has to be
    // applied to the escaped form.
    for (const auto& name : {a, b, accents, std::string(120, '/')}) {
        SCOPED_TRACE(name.size());
        std::string local = localName(name);
        EXPECT_LE(local.size(), kMaxLocalName);
        EXPECT_EQ(local.find('/'), std::string::npos);
        // A cut name has lost part of the original, so phoneName() refuses it instead of returning
        // a wrong phone name.
        EXPECT_FALSE(phoneName(local).has_value());
        // Cut at a character boundary: the part kept is valid UTF-8 for
        // the accented name.
        if (name == accents) {
            // 18 bytes are the tail added by the cut; what precedes it consists of two-byte
            // characters and must have an even length. With a limit of 255 there would be room for
            // 237 bytes, so the cut has to step back to 236.
            EXPECT_EQ((local.size() - 18) % 2, 0u);
        }
    }
    EXPECT_NE(localName(a), localName(b));
    // 255 bytes fit as they are.
    EXPECT_EQ(localName(std::string(255, 'x')), std::string(255, 'x'));
}

TEST(NamesTest, NamesLocalNameNeverGivesAreRefused) {
    for (const char* local : {"%2f", "a%00", "x%~00112233"}) {
        SCOPED_TRACE(local);
        auto phone = phoneName(local);
        // "%2f" decodes to "/", which shows as "%2F": only one spelling is
        // ours.
        EXPECT_FALSE(phone.has_value() && localName(*phone) != local);
    }
    EXPECT_FALSE(phoneName("%2f").has_value());
    EXPECT_FALSE(phoneName("x%~00112233").has_value());
}

TEST(ErrnoTest, EachProviderErrorHasItsErrno) {
    struct Case {
        const char* what;
        zk::PlatformError error;
        int expected;
    };
    namespace code = zk::fp::ErrorCode;
    // The domain and the code together choose the errno. Different causes may share one, as the
    // unreachable server, the failed connection and the lost connection do with EHOSTDOWN, and an
    // error from an unknown domain falls back to EIO.
    const std::vector<Case> cases = {
        {"no such item", zk::fp::error(code::noSuchItem), ENOENT},
        {"collision", zk::fp::error(code::filenameCollision), EEXIST},
        {"not empty", zk::fp::error(code::directoryNotEmpty), ENOTEMPTY},
        {"quota", zk::fp::error(code::insufficientQuota), ENOSPC},
        {"unreachable", zk::fp::error(code::serverUnreachable), EHOSTDOWN},
        {"anchor expired", zk::fp::error(code::syncAnchorExpired), ESTALE},
        {"excluded", zk::fp::error(code::excludedFromSync), EPERM},
        {"no provider", zk::fp::error(code::providerNotFound), ENODEV},
        {"cancelled", zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::userCancelled),
         EINTR},
        {"not authenticated",
         zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::fileWriteNoPermission), EACCES},
        {"phone failed", zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::fileWriteUnknown),
         EIO},
        {"unreadable answer",
         zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::coderReadCorrupt), EIO},
        {"timed out", zk::URLError(zk::URLError::timedOut), ETIMEDOUT},
        {"cannot connect", zk::URLError(zk::URLError::cannotConnectToHost), EHOSTDOWN},
        {"connection lost", zk::URLError(zk::URLError::networkConnectionLost), EHOSTDOWN},
        {"transfer cancelled", zk::URLError(zk::URLError::cancelled), EINTR},
        {"unknown domain", zk::PlatformError("SomeDomain", 1), EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errnoFor(c.error), c.expected);
    }
    // Being offline is judged separately from the errno: an unreachable server counts, while a
    // missing item is an ordinary answer.
    EXPECT_TRUE(meansOffline(zk::fp::error(code::serverUnreachable)));
    EXPECT_FALSE(meansOffline(zk::fp::error(code::noSuchItem)));
}

class ReplicaSchemaTest : public ::testing::Test {
  protected:
    // Sets the schema version through plain SQLite, without Replica, which would bring the file to
    // its own version on opening. sqlite3_open() creates a missing file. A failed ASSERT here
    // leaves this helper, not the calling test.
    void setVersion(int version) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string sql = "PRAGMA user_version = " + std::to_string(version);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // Members are initialized in the order of declaration, and each of these three uses the one
    // before it, so their order must stay.
    zk::testing::ScratchFolder scratch;
    fs::path folder = scratch.path();
    std::string path = (folder / "replica.sqlite").string();
};

TEST_F(ReplicaSchemaTest, OpensWhatItCanAndRefusesWhatItCannot) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"no file: created at the current version", [] {}, true},
        {"an empty database: brought to the current version", [&] { setVersion(0); }, true},
        {"a newer schema: refused",
         [&] {
             { Replica r(path); }
             // The replica made just above is closed at the end of its block, so the version is
             // raised in a file that already has the complete current schema. The number alone
             // must lead to the refusal.
             setVersion(Replica::kSchemaVersion + 1);
         },
         false},
        {"not a database: refused",
         [&] {
             FILE* f = std::fopen(path.c_str(), "w");
             std::fputs("this is not SQLite, and long enough to be read as a header....", f);
             std::fclose(f);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a file, whatever the previous one left. Removing a file that
        // isn't there is no error.
        fs::remove(path);
        c.prepare();
        if (c.opens) {
            Replica replica(path);
            // Opening also creates the root row, under inode 1, so even a fresh replica can answer
            // for its top folder.
            auto root = replica.byInode(1);
            ASSERT_TRUE(root.has_value());
            EXPECT_EQ(root->identifier, Replica::rootIdentifier());
        } else {
            // The braces matter: Replica(path) as a statement would declare a new variable called
            // path instead of opening the file.
            EXPECT_THROW(Replica{path}, ReplicaError);
        }
    }
}

TEST_F(ReplicaSchemaTest, KeepsItemsAnchorAndInodesAcrossOpens) {
    std::uint64_t inode = 0;
    {
        Replica replica(path);
        replica.write([&](Replica::Writer& w) {
            ReplicaItem item;
            item.identifier = "x1";
            item.parent = Replica::rootIdentifier();
            item.name = "a/b";
            item.localName = "a%2Fb";
            // This is 2^64 - 1, while SQLite's integers are signed and end at 2^63 - 1. The value
            // has to survive the conversion into the column and back.
            item.size = 18446744073709551615ull;
            // put() returns the row as stored, and its inode is the number the replica has just
            // assigned.
            inode = w.put(item).first.inode;
            // The length is given because the anchor is arbitrary bytes: 12 with the NUL in the
            // middle, which a C string would cut to 6.
            w.setAnchor(std::string("anchor\0bytes", 12));
        });
    }
    // The first replica was closed at the end of the block, so what is read from here on comes
    // from the file.
    Replica replica(path);
    // Children are looked up by the local, escaped name; the phone's spelling "a/b" is just data
    // in the row.
    auto item = replica.child(Replica::rootIdentifier(), "a%2Fb");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->inode, inode);
    EXPECT_EQ(item->name, "a/b");
    EXPECT_EQ(item->size, 18446744073709551615ull);
    EXPECT_EQ(replica.anchor(), std::string("anchor\0bytes", 12));
    // Removed inode numbers are never given again.
    replica.write([&](Replica::Writer& w) {
        // x1 holds the highest inode when it is removed. A plain SQLite rowid would be the highest
        // existing one plus 1 and so hand out the same number again, which would let an old inode
        // number lead to a different file.
        w.remove("x1");
        ReplicaItem again;
        again.identifier = "x2";
        again.parent = Replica::rootIdentifier();
        again.name = again.localName = "c";
        EXPECT_GT(w.put(again).first.inode, inode);
    });
}

// A replica written by the release whose rows named their folder by its
// identifier (schema 2) opens with every item under the same inode, its
// folders and names as they were, the journal untouched, and inode numbers
// of removed rows still never given again.
TEST_F(ReplicaSchemaTest, AReplicaOfTheEarlierSchemaKeepsItsInodes) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The gaps between the inodes make renumbering visible. The root names itself as its
        // parent, "stray" names a folder that has no row, and inode 20 is inserted and deleted so
        // that SQLite's counter stands at 20 while the highest remaining row is 11.
        const char* earlier = R"sql(
CREATE TABLE items(
    inode INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL UNIQUE,
    parent TEXT NOT NULL,
    name TEXT NOT NULL,
    local_name TEXT NOT NULL,
    is_folder INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified REAL,
    created REAL,
    content_version BLOB NOT NULL,
    metadata_version BLOB NOT NULL,
    capabilities INTEGER NOT NULL,
    complete INTEGER NOT NULL DEFAULT 0,
    listed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX items_children ON items(parent);
CREATE INDEX items_names ON items(parent, local_name);
CREATE TABLE sync(key TEXT PRIMARY KEY, value BLOB NOT NULL, stored REAL NOT NULL);
CREATE TABLE pending(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    identifier TEXT,
    parent TEXT,
    name TEXT,
    local_path TEXT,
    base_content_version BLOB,
    base_metadata_version BLOB,
    queued REAL NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'queued',
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '');
CREATE TABLE conflicts(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL,
    name TEXT NOT NULL,
    original TEXT NOT NULL,
    kept REAL NOT NULL);
INSERT INTO items(inode, identifier, parent, name, local_name, is_folder, size,
                  content_version, metadata_version, capabilities, complete)
    VALUES(1, 'NSFileProviderRootContainerItemIdentifier',
           'NSFileProviderRootContainerItemIdentifier', '', '', 1, 0, '', '', 3, 1),
          (5, 'album', 'NSFileProviderRootContainerItemIdentifier', 'Album', 'Album', 1, 0,
           'c', 'm', 31, 1),
          (7, 'photo', 'album', 'a/b.jpg', 'a%2Fb.jpg', 0, 12, 'c1', 'm1', 31, 0),
          (9, 'local:new', 'album', 'new.txt', 'new.txt', 0, 3, '', '', 31, 0),
          (11, 'stray', 'gone-folder', 'stray', 'stray', 0, 1, '', '', 31, 0),
          (20, 'last', 'NSFileProviderRootContainerItemIdentifier', 'last', 'last', 0, 0,
           '', '', 31, 0);
DELETE FROM items WHERE inode = 20;
INSERT INTO sync(key, value, stored) VALUES('anchor', 'a1', 1);
INSERT INTO pending(kind, identifier, parent, name, local_path, queued)
    VALUES('create', 'local:new', 'album', 'new.txt', '/staged/1', 2);
PRAGMA user_version = 2;
)sql";
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // The connection is closed before the replica opens the file, so that no second connection
        // is in the way of the schema change.
        sqlite3_close(db);
    }
    // Opening is what converts the file: there is no separate upgrade call, and the checks below
    // see the result.
    Replica replica(path);
    auto album = replica.child(Replica::rootIdentifier(), "Album");
    ASSERT_TRUE(album.has_value());
    EXPECT_EQ(album->inode, 5u);
    EXPECT_EQ(album->parent, Replica::rootIdentifier());
    // The earlier schema has no such column. The value is found by looking up the parent's
    // identifier, here the root with inode 1.
    EXPECT_EQ(album->parentInode, 1u);
    EXPECT_TRUE(album->complete);
    // This form of child() takes the folder's inode, so it succeeds only if the link to the folder
    // was converted as well.
    auto photo = replica.child(5, "a%2Fb.jpg");
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->inode, 7u);
    EXPECT_EQ(photo->identifier, "photo");
    EXPECT_EQ(photo->parent, "album");
    EXPECT_EQ(photo->name, "a/b.jpg");
    EXPECT_EQ(photo->size, 12u);
    EXPECT_EQ(photo->contentVersion, "c1");
    std::vector<std::uint64_t> inodes;
    for (const auto& row : replica.entryRows(5, 0, 10)) inodes.push_back(row.inode);
    EXPECT_EQ(inodes, (std::vector<std::uint64_t>{7, 9}));
    // The expected one is "local:new", whose creation is still waiting in the journal.
    EXPECT_EQ(replica.localItems().size(), 1u);
    // A row whose folder the replica never had is under no folder.
    auto stray = replica.byIdentifier("stray");
    ASSERT_TRUE(stray.has_value());
    // Inode 0 stands for no folder. The row is kept and can be found by its identifier, but no
    // folder lists it.
    EXPECT_EQ(stray->parentInode, 0u);
    // Album is the one child left: the root must not list itself although its old row names itself
    // as parent, "last" was deleted, and "stray" has no folder.
    EXPECT_EQ(replica.children(Replica::rootIdentifier(), 0, 10).size(), 1u);
    EXPECT_EQ(replica.anchor(), "a1");
    ASSERT_EQ(replica.pending().size(), 1u);
    EXPECT_EQ(replica.pending()[0].localPath, "/staged/1");
    replica.write([&](Replica::Writer& w) {
        ReplicaItem next;
        next.identifier = "next";
        next.parent = "album";
        next.name = next.localName = "next";
        auto stored = w.put(next).first;
        // The counter has to come along with the rows. Continuing from the highest remaining row,
        // 11, would give 12, a number below the 20 already used.
        EXPECT_GT(stored.inode, 20u);
        // The item names its folder by identifier, and put() fills in the inode that belongs to
        // it.
        EXPECT_EQ(stored.parentInode, 5u);
        // The folder goes with everything in it.
        auto removed = w.remove("album");
        // The four are the album, the photo, "local:new" and the item "next" stored just above in
        // the same transaction.
        EXPECT_EQ(removed.size(), 4u);
    });
    EXPECT_FALSE(replica.byInode(7).has_value());
}

// A listing's write of an item the replica already holds (here, one that
// moved to the folder being listed) updates that row: same inode, new folder
// and values, and its old folder no longer shows it.
TEST_F(ReplicaSchemaTest, StoringAKnownItemUpdatesItsRowInPlace) {
    Replica replica(path);
    auto item = [](std::string id, std::string parent, std::string name, bool isFolder) {
        ReplicaItem r;
        r.identifier = std::move(id);
        r.parent = std::move(parent);
        r.name = r.localName = std::move(name);
        r.isFolder = isFolder;
        return r;
    };
    replica.write([&](Replica::Writer& w) {
        w.store(item("from", Replica::rootIdentifier(), "from", true));
        w.store(item("to", Replica::rootIdentifier(), "to", true));
        w.store(item("photo", "from", "old.jpg", false));
    });
    auto before = replica.child(Replica::rootIdentifier(), "from");
    ASSERT_TRUE(before.has_value());
    auto photo = replica.child(before->inode, "old.jpg");
    ASSERT_TRUE(photo.has_value());
    auto moved = item("photo", "to", "new.jpg", false);
    // The new size differs from the default of the first store, so the check further down shows
    // that the values were updated along with the folder and the name.
    moved.size = 42;
    // The row is recognised by its identifier, "photo", since both the folder and the name are
    // different this time.
    replica.write([&](Replica::Writer& w) { w.store(moved); });
    auto to = replica.child(Replica::rootIdentifier(), "to");
    ASSERT_TRUE(to.has_value());
    auto after = replica.child(to->inode, "new.jpg");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->inode, photo->inode);
    EXPECT_EQ(after->parent, "to");
    EXPECT_EQ(after->size, 42u);
    EXPECT_FALSE(replica.hasChildren(before->inode));
    // Root, "from", "to" and the photo make 4; a second row for the moved photo would make 5.
    EXPECT_EQ(replica.itemCount(), 4u);
}

// A listing's rows written together, several to a statement: each row
// keeps what it was given, new rows take inodes in the listing's order, and
// a row the replica holds already (here in the second statement's rows)
// keeps its inode, as store() of each would.
TEST_F(ReplicaSchemaTest, StoringRowsTogetherWritesEachAsStoringItAlone) {
    Replica replica(path);
    // Neighbouring rows differ in nearly every column, so a value that ends up in the wrong row of
    // a shared statement is noticed. The times are left out at different intervals: row 12 has
    // neither, row 3 lacks the modified time and row 4 the created one.
    auto item = [](int i, std::string parent) {
        ReplicaItem r;
        r.identifier = "id-" + std::to_string(i);
        r.parent = std::move(parent);
        r.name = "Photo:" + std::to_string(i);
        r.localName = "Photo%3A" + std::to_string(i);
        r.isFolder = i % 5 == 0;
        r.size = static_cast<std::uint64_t>(i) * 1000;
        if (i % 3) r.modified = 1.7e9 + i;
        if (i % 4) r.created = 1.6e9 + i;
        r.contentVersion = "c" + std::to_string(i);
        // The NUL inside the version shows whether it is written with its full length: cut there,
        // each row would have the same "m".
        r.metadataVersion = std::string("m\0", 2) + std::to_string(i);
        r.capabilities = static_cast<std::uint64_t>(i % 8);
        return r;
    };
    // With kInsertRows rows to a statement, index kInsertRows + 3 is the fourth row of the second
    // one, and the count makes two full statements and a remainder of 5. For 10 rows to a
    // statement that would be index 13 of 25.
    const int known = Replica::kInsertRows + 3;
    const int count = 2 * Replica::kInsertRows + 5;
    replica.write([&](Replica::Writer& w) {
        w.store(item(-1, Replica::rootIdentifier()));
        auto album = item(-2, Replica::rootIdentifier());
        album.isFolder = true;
        w.store(album);
        // The known row starts under "id--1" and is later stored under "id--2", so the batch has
        // to move it as well as keep its inode.
        w.store(item(known, "id--1"));
    });
    auto old = replica.byIdentifier("id-" + std::to_string(known));
    ASSERT_TRUE(old.has_value());
    std::vector<ReplicaItem> rows;
    for (int i = 0; i < count; ++i) rows.push_back(item(i, "id--2"));
    std::vector<const ReplicaItem*> pointers;
    // The addresses are taken after the vector is complete, because growing it could move its
    // elements and leave the earlier pointers dangling. The rows must also outlive the storeAll()
    // call.
    for (const auto& r : rows) pointers.push_back(&r);
    replica.write([&](Replica::Writer& w) { w.storeAll(pointers); });

    auto album = replica.byIdentifier("id--2");
    ASSERT_TRUE(album.has_value());
    // The limit of 1000 has to stay above the count, 2 * kInsertRows + 5, or the listing would be
    // cut short.
    auto stored = replica.children(album->inode, 0, 1000);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(count));
    std::vector<std::string> order;
    for (const auto& r : stored) order.push_back(r.identifier);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i)
        if (i != known) expected.push_back("id-" + std::to_string(i));
    // The known row keeps its older (smaller) inode, so it comes first.
    expected.insert(expected.begin(), "id-" + std::to_string(known));
    EXPECT_EQ(order, expected);
    for (const auto& r : stored) {
        SCOPED_TRACE(r.identifier);
        // The number after "id-" is enough to build the expected row again: "id-13" gives 13. The
        // parent is the new folder for the known row too.
        auto want = item(std::stoi(r.identifier.substr(3)), "id--2");
        EXPECT_EQ(r.parent, want.parent);
        EXPECT_EQ(r.name, want.name);
        EXPECT_EQ(r.localName, want.localName);
        EXPECT_EQ(r.isFolder, want.isFolder);
        EXPECT_EQ(r.size, want.size);
        EXPECT_EQ(r.modified, want.modified);
        EXPECT_EQ(r.created, want.created);
        EXPECT_EQ(r.contentVersion, want.contentVersion);
        EXPECT_EQ(r.metadataVersion, want.metadataVersion);
        EXPECT_EQ(r.capabilities, want.capabilities);
        EXPECT_EQ(r.parentInode, album->inode);
    }
    EXPECT_EQ(replica.byIdentifier("id-" + std::to_string(known))->inode, old->inode);
    auto first = replica.byIdentifier("id-0");
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->inode, album->inode);
    EXPECT_FALSE(replica.hasChildren(replica.byIdentifier("id--1")->inode));
    // That is the root, the two rows stored beforehand, and the listing. The known row is already
    // part of the count, so a duplicate of it would show up here.
    EXPECT_EQ(replica.itemCount(), 1u + 2u + static_cast<std::size_t>(count));
}

// Lookups and folder reads of FUSE requests never wait for a write under
// way: they see the last committed rows, and the new ones once it commits.
TEST_F(ReplicaSchemaTest, ReadsGoOnWhileAWriteIsUnderWay) {
    Replica replica(path);
    auto itemNamed = [](const std::string& name) {
        ReplicaItem item;
        item.identifier = "id-" + name;
        item.parent = Replica::rootIdentifier();
        item.name = item.localName = name;
        return item;
    };
    replica.write([&](Replica::Writer& w) { w.store(itemNamed("before")); });
    // The two promises fix the order of the threads: the first tells the test that the row is
    // written but not committed, the second holds the transaction open until the reads are done.
    std::promise<void> inside;
    std::promise<void> finish;
    std::thread writer([&] {
        replica.write([&](Replica::Writer& w) {
            w.store(itemNamed("during"));
            // Signalled after the store, so the reads run while there is an uncommitted row they
            // could wrongly see.
            inside.set_value();
            finish.get_future().wait();
        });
    });
    inside.get_future().wait();
    // Answered while the writer holds its transaction open.
    auto before = replica.child(Replica::rootIdentifier(), "before");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(replica.byInode(before->inode)->identifier, "id-before");
    EXPECT_FALSE(replica.child(Replica::rootIdentifier(), "during").has_value());
    EXPECT_EQ(replica.children(Replica::rootIdentifier(), 0, 10).size(), 1u);
    // This must come before join(): the writer waits for it inside its transaction, and joining
    // first would block both threads for good.
    finish.set_value();
    writer.join();
    // After the join the write has returned and its transaction is committed, so the same lookups
    // now find the second row.
    EXPECT_TRUE(replica.child(Replica::rootIdentifier(), "during").has_value());
    EXPECT_EQ(replica.children(Replica::rootIdentifier(), 0, 10).size(), 2u);
}

}  // namespace
}  // namespace zk::host
