// "folder", "move" and DELETE "item": changing the tree.

#include <functional>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using TreeEditTest = ServiceTest;

// Sends the name and parent exactly as given, bad values included, and returns the response
// unjudged, so accepted and refused requests share one path. A caller that expects success has to
// check the status itself.
Response makeFolder(const Http& http, const std::string& parent, const std::string& name) {
    return http.request("POST", "folder", {{"name", name}, {"parent", parent}});
}
// The name always travels with the parent: a pure rename passes the folder the entry is already
// in, a pure move passes its present name.
Response move(const Http& http, const std::string& id, const std::string& parent,
              const std::string& name) {
    return http.request("POST", "move", {{"id", id}, {"name", name}, {"parent", parent}});
}
// The flag is text rather than a bool so that Deletion can also send values the service must
// refuse, such as "yes", "2" or nothing at all.
Response remove(const Http& http, const std::string& id, const std::string& recursive) {
    return http.request("DELETE", "item", {{"id", id}, {"recursive", recursive}});
}

TEST_F(TreeEditTest, FolderIsCreated) {
    Response r = makeFolder(*http, idOf("SD"), "Music");
    // An assertion rather than an expectation, because every check down to the nested folder reads
    // the entry out of this response.
    ASSERT_EQ(r.status, 201) << r.body;
    PhoneEntry entry = entryOf(r);
    EXPECT_EQ(entry.name, "Music");
    EXPECT_EQ(entry.parentID, idOf("SD"));
    EXPECT_TRUE(entry.isFolder);
    EXPECT_FALSE(entry.isStorage);
    EXPECT_TRUE(fs::is_directory(root / "SD" / "Music"));
    // The id from the first response serves as the parent of the second request, so a new folder
    // has to be usable at once, with no listing in between.
    EXPECT_EQ(entryOf(makeFolder(*http, entry.id, "Albums")).parentID, entry.id);
    EXPECT_TRUE(fs::is_directory(root / "SD" / "Music" / "Albums"));
}

TEST_F(TreeEditTest, FolderRefusals) {
    // Both entries are made straight on disk, not through the service, so a name counts as taken
    // however it came to be there.
    fs::create_directory(root / "SD" / "Existing");
    writeFile(root / "SD" / "file.txt", "f");
    const std::string sd = idOf("SD");
    struct Case {
        const char* what;
        std::string parent;
        // A std::string because the NUL case is built with an explicit length of 3. As a plain C
        // string it would end at the NUL and arrive as "a", a perfectly good name.
        std::string name;
        long status;
        std::string existing;  // relative path of the entry a 409 names
    } cases[] = {
        {"folder name taken", sd, "Existing", 409, "SD/Existing"},
        {"file name taken", sd, "file.txt", 409, "SD/file.txt"},
        {"into the root", "root", "New", 403, ""},
        {"unknown parent", "unknown", "New", 404, ""},
        {"parent is a file", idOf("SD/file.txt"), "New", 400, ""},
        {"empty name", sd, "", 400, ""},
        {"dot dot", sd, "..", 400, ""},
        {"slash", sd, "a/b", 400, ""},
        {"NUL", sd, std::string("a\0b", 3), 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = makeFolder(*http, c.parent, c.name);
        EXPECT_EQ(r.status, c.status);
        // Only the two 409 rows fill this in. There the response must carry the entry that already
        // holds the name, so its id is compared with the one looked up by path.
        if (!c.existing.empty()) {
            EXPECT_EQ(entryOf(r).id, idOf(c.existing));
        }
    }
    // Checked once after the loop: a folder made by any refused request, in the root or in SD,
    // would show up as an extra name.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"Internal", "SD"}));
    EXPECT_EQ(namesIn(root / "SD"), (std::vector<std::string>{"Existing", "file.txt"}));
}

// The rows form a chain and must stay in order, each starting where the one before ended. The file
// goes from Internal/a.txt to Internal/b.txt, SD/b.txt and Internal/Docs/c.txt, then travels
// inside Docs when that becomes SD/Papers. The last row asks for no change at all and must still
// succeed.
TEST_F(TreeEditTest, MovesAndRenamesKeepTheId) {
    struct Case {
        const char* what;
        const char* from;
        const char* toFolder;
        const char* toName;
    } cases[] = {
        {"rename", "Internal/a.txt", "Internal", "b.txt"},
        {"move to another storage", "Internal/b.txt", "SD", "b.txt"},
        {"move and rename", "SD/b.txt", "Internal/Docs", "c.txt"},
        {"folder with contents", "Internal/Docs", "SD", "Papers"},
        {"same place and name", "SD/Papers", "SD", "Papers"},
    };
    writeFile(root / "Internal" / "a.txt", "travelling");
    fs::create_directory(root / "Internal" / "Docs");
    // Taken before the first move, to be compared at the very end with the id of the same file
    // under its last path.
    const std::string id = idOf("Internal/a.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Looked up inside the loop, since most of these paths exist only once the earlier rows
        // have run. SD/Papers, for one, appears in the fourth step.
        const std::string moving = idOf(c.from);
        const std::string target = idOf(c.toFolder);
        Response r = move(*http, moving, target, c.toName);
        // Stops the whole test on failure: the next row would start from a path that was never
        // created.
        ASSERT_EQ(r.status, 200) << r.body;
        PhoneEntry entry = entryOf(r);
        EXPECT_EQ(entry.id, moving);
        EXPECT_EQ(entry.parentID, target);
        EXPECT_EQ(entry.name, c.toName);
        EXPECT_TRUE(fs::exists(root / c.toFolder / c.toName));
        // A fresh lookup by path shows that the id really belongs to the entry at its new place
        // and was not just echoed back in the response.
        EXPECT_EQ(idOf(std::string(c.toFolder) + "/" + c.toName), moving);
    }
    EXPECT_EQ(readFile(root / "SD" / "Papers" / "c.txt"), "travelling");
    // The last two rows name only the folder, so this shows that contents keep their ids as well
    // when a parent is moved and renamed.
    EXPECT_EQ(idOf("SD/Papers/c.txt"), id);
}

TEST_F(TreeEditTest, MoveRefusalsChangeNothing) {
    fs::create_directories(root / "Internal" / "A" / "B");
    writeFile(root / "Internal" / "file.txt", "f");
    // Plays two parts: a target that is not a folder, and a taken name. Its contents differ from
    // the "f" in Internal, so a move that overwrote it would be noticed at the end.
    writeFile(root / "SD" / "file.txt", "other");
    // Looked up once and reused by many rows. That works only because no row may succeed; a move
    // that went through would also disturb the rows after it.
    const std::string a = idOf("Internal/A");
    const std::string file = idOf("Internal/file.txt");
    // The rows cover each side of a move: what is moved, where to, and under which name. Moving A
    // into A/B is refused because A would then hang below its own child, cut off from the rest of
    // the tree.
    struct Case {
        const char* what;
        std::string id;
        std::string parent;
        std::string name;
        long status;
    } cases[] = {
        {"a storage", idOf("SD"), idOf("Internal"), "SD", 403},
        {"a storage renamed in place", idOf("SD"), "root", "Card", 403},
        {"the root", "root", idOf("Internal"), "root", 403},
        {"into the root", file, "root", "file.txt", 403},
        {"unknown entry", "unknown", idOf("SD"), "x", 404},
        {"unknown target", file, "unknown", "file.txt", 404},
        {"target is a file", file, idOf("SD/file.txt"), "x", 400},
        {"folder into itself", a, a, "A", 400},
        {"folder into its child", a, idOf("Internal/A/B"), "A", 400},
        {"name taken", file, idOf("SD"), "file.txt", 409},
        {"name taken by a folder", file, idOf("Internal"), "A", 409},
        {"hostile name", file, idOf("SD"), "../file.txt", 400},
        {"empty name", file, idOf("SD"), "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = move(*http, c.id, c.parent, c.name);
        EXPECT_EQ(r.status, c.status);
        // The entry sent with a 409 is the one in the way, so its name equals the requested one:
        // "file.txt" in SD, or the folder "A" in Internal.
        if (c.status == 409) {
            EXPECT_EQ(entryOf(r).name, c.name);
        }
    }
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"Internal", "SD"}));
    EXPECT_EQ(namesIn(root / "Internal"), (std::vector<std::string>{"A", "file.txt"}));
    EXPECT_EQ(namesIn(root / "Internal" / "A"), std::vector<std::string>{"B"});
    EXPECT_EQ(readFile(root / "SD" / "file.txt"), "other");
}

// The order of rows matters. The refusals for the full folder run while it still exists, then it
// is deleted recursively, and the last row repeats that very request to get a 404.
TEST_F(TreeEditTest, Deletion) {
    fs::create_directories(root / "Internal" / "full" / "deeper");
    writeFile(root / "Internal" / "full" / "deeper" / "f.txt", "f");
    fs::create_directory(root / "Internal" / "empty");
    writeFile(root / "Internal" / "file.txt", "x");
    // This id has to be fetched before the loop, as the last row uses it after the folder is gone.
    // The ids inside the table are likewise looked up while it is built, before the first
    // deletion.
    const std::string full = idOf("Internal/full");
    struct Case {
        const char* what;
        std::string id;
        std::string recursive;
        long status;
        std::string reason;
        const char* gone;  // what no longer exists afterwards, if anything
    } cases[] = {
        {"recursive not 0 or 1", full, "yes", 400, "", nullptr},
        {"recursive empty", full, "", 400, "", nullptr},
        {"recursive 2", full, "2", 400, "", nullptr},
        {"folder with contents", full, "0", 409, "not-empty", nullptr},
        {"a storage", idOf("SD"), "1", 403, "", nullptr},
        {"the root", "root", "1", 403, "", nullptr},
        {"empty folder", idOf("Internal/empty"), "0", 200, "", "Internal/empty"},
        {"file", idOf("Internal/file.txt"), "0", 200, "", "Internal/file.txt"},
        {"folder with contents, recursive", full, "1", 200, "", "Internal/full"},
        {"already deleted", full, "1", 404, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = remove(*http, c.id, c.recursive);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Only the folder refused for its contents expects a reason. In all other rows, successes
        // included, the header must read as empty.
        EXPECT_EQ(r.header("x-zolvin-reason"), c.reason);
        // A deletion has to show in both places: the path is gone from disk and the service no
        // longer finds an entry for it.
        if (c.gone) {
            EXPECT_FALSE(fs::exists(root / c.gone));
            EXPECT_FALSE(findEntry(c.gone).has_value());
        }
    }
    EXPECT_TRUE(fs::is_directory(root / "SD"));
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

TEST_F(TreeEditTest, NothingDirectlyInTheRootChanges) {
    // The service gives this file an id although it lies outside both storages, so the requests
    // below are refused for where the entry is and not for being unknown.
    writeFile(root / "stray.txt", "put there by hand");
    const std::string stray = idOf("stray.txt");
    const std::string sd = idOf("SD");
    // Must outlive the loop: the lambdas capture by reference and read it only when they are
    // called.
    RequestOptions body;
    body.body = "new contents";
    struct Case {
        const char* what;
        // The rows use different calls with different arguments, so each one stores its request as
        // a function. Nothing is sent while the table is built.
        std::function<Response()> request;
    } cases[] = {
        {"replace a file there",
         [&] {
             return http->request("PUT", "content", {{"id", stray}}, body);
         }},
        {"delete a file there", [&] { return remove(*http, stray, "0"); }},
        {"rename a file there", [&] { return move(*http, stray, "root", "renamed.txt"); }},
        {"move a file out", [&] { return move(*http, stray, sd, "stray.txt"); }},
        {"rename a storage", [&] { return move(*http, sd, "root", "Card"); }},
        {"delete a storage", [&] { return remove(*http, sd, "1"); }},
        {"new file there", [&] { return upload("root", "new.txt", "x"); }},
        {"new folder there", [&] { return makeFolder(*http, "root", "New"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.request().status, 403);
    }
    // One listing covers several rows: a renamed or deleted stray file, a renamed SD and a new
    // file or folder would each change it.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"Internal", "SD", "stray.txt"}));
    EXPECT_EQ(readFile(root / "stray.txt"), "put there by hand");
    // Catches the move out of the root, which would have left stray.txt here.
    EXPECT_EQ(namesIn(root / "SD"), std::vector<std::string>{});
}

TEST_F(TreeEditTest, RecursiveDeletionNeverFollowsLinksOut) {
    // A separate scratch folder stands for data beyond the service's root, reachable from it only
    // through the links made below.
    ScratchDir outside;
    fs::create_directory(outside.path() / "precious");
    writeFile(outside.path() / "precious" / "photo.jpg", "irreplaceable");
    fs::create_directories(root / "Internal" / "trash" / "sub");
    fs::create_directory_symlink(outside.path() / "precious", root / "Internal" / "trash" / "link");
    // The second link sits one level deeper and points at the folder above "precious". A deletion
    // that followed links could reach the photo by either route, so both the top level and the
    // descent into subfolders are covered.
    fs::create_directory_symlink(outside.path(), root / "Internal" / "trash" / "sub" / "up");
    ASSERT_EQ(remove(*http, idOf("Internal/trash"), "1").status, 200);
    EXPECT_FALSE(fs::exists(root / "Internal" / "trash"));
    EXPECT_EQ(readFile(outside.path() / "precious" / "photo.jpg"), "irreplaceable");
    // And nothing of the service's own is left behind in the folder.
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvin::service::testing
