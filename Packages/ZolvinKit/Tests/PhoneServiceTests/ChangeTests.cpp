// "anchor" and "changes": every change, through the service or on disk.

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using ChangeTest = ServiceTest;

// Finds an entry by its id among the updated ones, or gives null, which some tests treat as a
// failure and one expects. The pointer leads into c.updated, so it holds only while that
// PhoneChanges lives and its list is left alone.
const PhoneEntry* updatedEntry(const PhoneChanges& c, const std::string& id) {
    for (const auto& e : c.updated)
        if (e.id == id) return &e;
    return nullptr;
}

// Both the id and the parent must match in one deletion. An item reported gone from the wrong
// folder therefore counts as not deleted.
bool wasDeleted(const PhoneChanges& c, const std::string& id, const std::string& parentID) {
    return std::any_of(c.deleted.begin(), c.deleted.end(), [&](const PhoneChanges::Deletion& d) {
        return d.id == id && d.parentID == parentID;
    });
}

// Each id at most once, across both lists.
void expectEachIdOnce(const PhoneChanges& c) {
    std::vector<std::string> ids;
    for (const auto& e : c.updated) ids.push_back(e.id);
    for (const auto& d : c.deleted) ids.push_back(d.id);
    // Sorting puts equal ids side by side, which is all that adjacent_find can see. An id that is
    // in both updated and deleted is caught in the same way as one listed twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id appears twice";
}

// Six requests boil down to three reported items: the new folder and the overwritten file as
// updated, and the file that was uploaded, renamed and removed as deleted.
TEST_F(ChangeTest, ChangesMadeThroughTheService) {
    const std::string internal = idOf("Internal");
    // Taken before the first change, so that everything below counts as later than this anchor.
    const std::string start = currentAnchor();
    const std::string folder =
        entryOf(http->request("POST", "folder", {{"name", "F"}, {"parent", internal}})).id;
    const std::string kept = entryOf(upload(folder, "kept.txt", "one")).id;
    const std::string dropped = entryOf(upload(folder, "dropped.txt", "two")).id;
    ASSERT_EQ(http->request("POST", "move",
                            {{"id", dropped}, {"name", "renamed.txt"}, {"parent", folder}})
                  .status,
              200);
    // The new body has 15 bytes against 3 in the first upload, so the size checked below tells the
    // two states apart.
    RequestOptions o;
    o.body = "one, longer now";
    ASSERT_EQ(http->request("PUT", "content", {{"id", kept}}, o).status, 200);
    ASSERT_EQ(http->request("DELETE", "item", {{"id", dropped}, {"recursive", "0"}}).status, 200);

    PhoneChanges changes = changesSince(start);
    expectEachIdOnce(changes);
    ASSERT_NE(updatedEntry(changes, folder), nullptr);
    const PhoneEntry* latest = updatedEntry(changes, kept);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->size, o.body->size());  // the latest state, not the first
    // The item was created and renamed after the starting anchor, yet only its end counts: it is
    // missing from updated and is named once as deleted, with the folder it was in.
    EXPECT_EQ(updatedEntry(changes, dropped), nullptr);
    EXPECT_TRUE(wasDeleted(changes, dropped, folder));
    // The exact counts also show that the parent, Internal, is not reported as updated when
    // something is added inside it.
    EXPECT_EQ(changes.updated.size(), 2u);
    EXPECT_EQ(changes.deleted.size(), 1u);
    EXPECT_NE(changes.anchor, start);
    EXPECT_EQ(changes.anchor, currentAnchor());

    // Asking again from the anchor just received must give nothing and the same anchor, or a
    // client that repeats the question would never come to rest.
    PhoneChanges none = changesSince(changes.anchor);
    EXPECT_TRUE(none.updated.empty());
    EXPECT_TRUE(none.deleted.empty());
    EXPECT_EQ(none.anchor, changes.anchor);
}

// All the cases run in turn against one service and one tree, and nothing is cleaned up between
// them. Each case therefore needs file names that no other case uses.
TEST_F(ChangeTest, ChangesMadeDirectlyOnDisk) {
    const fs::path in = root / "Internal";
    const fs::path sd = root / "SD";
    struct Ids {
        std::map<std::string, std::string> of;  // relative path before the action -> id
    };
    // setup runs before the anchor is taken, so its changes stay out of the result. The paths in
    // remember must exist once setup is done, action makes the change under test, and check judges
    // what was reported.
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::vector<std::string> remember;
        std::function<void()> action;
        std::function<void(const ServiceTest&, const PhoneChanges&, Ids&)> check;
    };
    // The checks look up ids through this pointer, as the fixture they are handed is an unnamed
    // const reference.
    auto self = this;
    std::vector<Case> cases = {
        {"a new file",
         [] {},
         {},
         [&] { writeFile(in / "new.txt", "new"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids&) {
             // A new file has no id to remember beforehand, so its id is asked for after the
             // action.
             const PhoneEntry* e = updatedEntry(c, self->idOf("Internal/new.txt"));
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->parentID, self->idOf("Internal"));
             EXPECT_EQ(e->size, 3u);
         }},
        {"appending",
         [&] { writeFile(in / "log.txt", "1"); },
         {"Internal/log.txt"},
         [&] { writeFile(in / "log.txt", "1234"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             // The entry is looked up by the id from before the write, so a file that got a new id
             // would fail here. Its size must have gone from 1 to 4.
             const PhoneEntry* e = updatedEntry(c, ids.of["Internal/log.txt"]);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->size, 4u);
         }},
        {"a rename keeps the id",
         [&] { writeFile(in / "old-name.txt", "r"); },
         {"Internal/old-name.txt"},
         [&] { fs::rename(in / "old-name.txt", in / "new-name.txt"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             // The new name must appear under the old id. The empty deleted list rules out a
             // rename reported as one file gone and another one new.
             const PhoneEntry* e = updatedEntry(c, ids.of["Internal/old-name.txt"]);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->name, "new-name.txt");
             EXPECT_TRUE(c.deleted.empty());
         }},
        {"a move across storages keeps the id",
         [&] { writeFile(in / "mover.txt", "m"); },
         {"Internal/mover.txt"},
         [&] { fs::rename(in / "mover.txt", sd / "mover.txt"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             // The two storages are sibling folders under one root, so this is a plain rename on
             // disk that changes only the parent.
             const PhoneEntry* e = updatedEntry(c, ids.of["Internal/mover.txt"]);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->parentID, self->idOf("SD"));
             EXPECT_TRUE(c.deleted.empty());
         }},
        {"a deletion names the folder",
         [&] { writeFile(in / "doomed.txt", "d"); },
         {"Internal/doomed.txt"},
         [&] { fs::remove(in / "doomed.txt"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             EXPECT_TRUE(wasDeleted(c, ids.of["Internal/doomed.txt"], self->idOf("Internal")));
             // The folder that lost the file must not show up as updated either.
             EXPECT_TRUE(c.updated.empty());
         }},
        {"a whole new tree",
         [] {},
         {},
         [&] {
             // The folders and the file are made back to back with no request in between, so the
             // file must be found even though its folder is itself news to the service.
             fs::create_directories(in / "d1" / "d2");
             writeFile(in / "d1" / "d2" / "deep.txt", "deep");
         },
         [&](const ServiceTest&, const PhoneChanges& c, Ids&) {
             const std::string d1 = self->idOf("Internal/d1");
             const std::string d2 = self->idOf("Internal/d1/d2");
             const std::string deep = self->idOf("Internal/d1/d2/deep.txt");
             // These must hold before the pointers are used below. A failed ASSERT leaves only
             // this lambda, so the later cases still run.
             ASSERT_NE(updatedEntry(c, d1), nullptr);
             ASSERT_NE(updatedEntry(c, d2), nullptr);
             ASSERT_NE(updatedEntry(c, deep), nullptr);
             EXPECT_EQ(updatedEntry(c, d2)->parentID, d1);
             EXPECT_EQ(updatedEntry(c, deep)->parentID, d2);
         }},
        {"a whole tree removed",
         [&] {
             fs::create_directories(in / "t" / "u");
             writeFile(in / "t" / "u" / "leaf.txt", "leaf");
         },
         {"Internal/t", "Internal/t/u", "Internal/t/u/leaf.txt"},
         [&] { fs::remove_all(in / "t"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             // Every level is reported by itself with its own parent, even where that parent is
             // gone too. The remembered ids are needed because the paths no longer lead anywhere.
             EXPECT_TRUE(wasDeleted(c, ids.of["Internal/t"], self->idOf("Internal")));
             EXPECT_TRUE(wasDeleted(c, ids.of["Internal/t/u"], ids.of["Internal/t"]));
             EXPECT_TRUE(wasDeleted(c, ids.of["Internal/t/u/leaf.txt"], ids.of["Internal/t/u"]));
         }},
        {"contents replaced through a rename keep the id",
         [&] { writeFile(in / "saved.txt", "v1"); },
         {"Internal/saved.txt"},
         [&] {
             // This is how many programs save: the new text goes into a file beside the old one,
             // which then takes its place. On disk it is another file, but the id has to stay with
             // the path.
             writeFile(in / ".saved.txt.tmp", "version two");
             fs::rename(in / ".saved.txt.tmp", in / "saved.txt");
         },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             const PhoneEntry* e = updatedEntry(c, ids.of["Internal/saved.txt"]);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->size, 11u);
             EXPECT_EQ(self->idOf("Internal/saved.txt"), ids.of["Internal/saved.txt"]);
             // Only the saved file's id is barred from the deletions, which leaves room for the
             // temporary file to be reported gone.
             for (const auto& d : c.deleted) EXPECT_NE(d.id, ids.of["Internal/saved.txt"]);
         }},
        {"a moved folder keeps its contents' ids",
         [&] {
             fs::create_directory(in / "album");
             writeFile(in / "album" / "pic.jpg", "p");
         },
         {"Internal/album", "Internal/album/pic.jpg"},
         [&] { fs::rename(in / "album", sd / "album"); },
         [&](const ServiceTest&, const PhoneChanges& c, Ids& ids) {
             // The folder must be reported with its new parent. The picture inside is only checked
             // for keeping its id under the new path, not for being reported.
             const PhoneEntry* e = updatedEntry(c, ids.of["Internal/album"]);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->parentID, self->idOf("SD"));
             EXPECT_EQ(self->idOf("SD/album/pic.jpg"), ids.of["Internal/album/pic.jpg"]);
             EXPECT_TRUE(c.deleted.empty());
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        Ids ids;
        // Ids are asked for before the action, since afterwards the old path may be gone or may
        // belong to something else.
        for (const auto& path : c.remember) ids.of[path] = idOf(path);
        const std::string before = currentAnchor();
        c.action();
        // No waiting: each request first takes in what the kernel reported.
        PhoneChanges changes = changesSince(before);
        expectEachIdOnce(changes);
        c.check(*this, changes, ids);
    }
}

TEST_F(ChangeTest, UnknownAnchorsAre410) {
    writeFile(root / "SD" / "x", "x");
    const std::string current = currentAnchor();
    // An anchor is a key, a hyphen and a number. The split is at the last hyphen, so a key with
    // hyphens of its own stays whole.
    const std::string key = current.substr(0, current.rfind('-'));
    const std::string seq = current.substr(current.rfind('-') + 1);
    // Each of these differs from the current anchor in one way: empty, without a number, one ahead
    // of the present, with a leading zero, with a trailing letter, negative, under another key, or
    // too large for 64 bits. With a current number of 7, for example, 8, 07 and 7x are all
    // refused.
    for (const std::string& anchor :
         {std::string(""), std::string("garbage"), key, key + "-",
          key + "-" + std::to_string(std::stoull(seq) + 1), key + "-0" + seq, key + "-" + seq + "x",
          key + "-" + "-1", "other-" + seq, key + "-99999999999999999999999"}) {
        SCOPED_TRACE("anchor \"" + anchor + "\"");
        Response r = http->get("changes", {{"anchor", anchor}});
        EXPECT_EQ(r.status, 410);
    }
    // The untouched anchor still works, so the refusals above come from the alterations.
    EXPECT_EQ(http->get("changes", {{"anchor", current}}).status, 200);
}

TEST_F(ChangeTest, AnchorsOlderThanTheKeptHistoryAre410) {
    stop();
    ServiceOptions o = options();
    // Four files are created after the old anchor and three after the middle one. With room for
    // three changes, the first can no longer be answered in full, while the second just fits.
    o.historyLimit = 3;
    start(o);
    const std::string old = currentAnchor();
    writeFile(root / "SD" / "1", "");
    const std::string middle = currentAnchor();
    for (const char* name : {"2", "3", "4"}) writeFile(root / "SD" / name, "");
    EXPECT_EQ(http->get("changes", {{"anchor", old}}).status, 410);
    PhoneChanges recent = changesSince(middle);
    EXPECT_EQ(recent.updated.size(), 3u);
}

TEST_F(ChangeTest, AnchorsOfAnEarlierRunAre410) {
    writeFile(root / "SD" / "x", "x");
    const std::string earlier = currentAnchor();
    stop();
    start();
    // Nothing on disk changed between the two runs, so it is the restart alone that makes the
    // earlier anchor unknown.
    EXPECT_EQ(http->get("changes", {{"anchor", earlier}}).status, 410);
    EXPECT_EQ(http->get("changes", {{"anchor", currentAnchor()}}).status, 200);
}

TEST_F(ChangeTest, ListingsCarryTheCurrentAnchor) {
    writeFile(root / "SD" / "x", "x");
    // Nothing changes after this, so both kinds of listing must carry this same anchor, and
    // reading them must not move it on.
    const std::string anchor = currentAnchor();
    EXPECT_EQ(listingOf(http->get("list", {{"id", "root"}})).anchor, anchor);
    EXPECT_EQ(listingOf(http->get("workingset")).anchor, anchor);
}

}  // namespace
}  // namespace zolvin::service::testing
