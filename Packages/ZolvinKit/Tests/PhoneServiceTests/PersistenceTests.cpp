// Ids across restarts of the service.

#include <gmock/gmock.h>
#include <signal.h>

#include <functional>
#include <stdexcept>

#include "Harness.h"
#include "Program.h"

namespace zolvin::service::testing {
namespace {

using PersistenceTest = ServiceTest;

// Covers storages, nested folders and files in both storages, since each id must come back from
// the state folder and not just those at the top.
TEST_F(PersistenceTest, IdsSurviveARestart) {
    fs::create_directories(root / "Internal" / "DCIM" / "Camera");
    writeFile(root / "Internal" / "DCIM" / "Camera" / "1.jpg", "1");
    writeFile(root / "SD" / "song.mp3", "la");
    const std::vector<std::string> paths = {
        "Internal",   "SD", "Internal/DCIM", "Internal/DCIM/Camera", "Internal/DCIM/Camera/1.jpg",
        "SD/song.mp3"};
    std::map<std::string, std::string> before;
    for (const auto& p : paths) before[p] = idOf(p);
    stop();
    start();
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(idOf(p), before[p]);
    }
}

// Two rules meet here: an entry that was moved or renamed keeps its id at the new place, and a
// path whose file was replaced keeps the id it had. The ids are read before stop(), because idOf()
// asks the running service.
TEST_F(PersistenceTest, IdsFollowEntriesMovedWhileTheServiceWasStopped) {
    fs::create_directories(root / "Internal" / "Album");
    writeFile(root / "Internal" / "Album" / "a.jpg", "a");
    writeFile(root / "Internal" / "note.txt", "n");
    writeFile(root / "Internal" / "edited.txt", "v1");
    const std::string album = idOf("Internal/Album");
    const std::string photo = idOf("Internal/Album/a.jpg");
    const std::string note = idOf("Internal/note.txt");
    const std::string edited = idOf("Internal/edited.txt");
    stop();
    fs::rename(root / "Internal" / "Album", root / "SD" / "Holiday");
    // Goes into the folder under its new name, so the renaming of the album has to come first. The
    // file changes folder, storage and name at once.
    fs::rename(root / "Internal" / "note.txt", root / "SD" / "Holiday" / "note-moved.txt");
    // Saves the way many editors do: a new file is written beside the old one and renamed over it.
    // The file on disk is then a different one, and only its path links it to the old id.
    writeFile(root / "Internal" / "edited.tmp", "version two");
    fs::rename(root / "Internal" / "edited.tmp", root / "Internal" / "edited.txt");
    start();
    EXPECT_EQ(idOf("SD/Holiday"), album);
    EXPECT_EQ(idOf("SD/Holiday/a.jpg"), photo);
    EXPECT_EQ(idOf("SD/Holiday/note-moved.txt"), note);
    EXPECT_EQ(idOf("Internal/edited.txt"), edited);
}

// Deleted entries are the hard case, as their ids are no longer in use yet must stay spent, even
// across restarts. `seen` collects the ids, and insert() reports false in `second` when one turns
// up again.
TEST_F(PersistenceTest, IdsAreNeverHandedOutTwice) {
    std::set<std::string> seen;
    writeFile(root / "SD" / "first.txt", "1");
    seen.insert(idOf("SD/first.txt"));
    seen.insert(idOf("SD"));
    seen.insert(idOf("Internal"));
    ASSERT_EQ(
        http->request("DELETE", "item", {{"id", idOf("SD/first.txt")}, {"recursive", "0"}}).status,
        200);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        stop();
        start();
        Response made = upload(idOf("SD"), "first.txt", "again");
        ASSERT_EQ(made.status, 201);
        EXPECT_TRUE(seen.insert(entryOf(made).id).second) << "id reused: " << entryOf(made).id;
        // This file gets its id when a listing discovers it, while the one above got its id
        // through an upload. Both ways must draw on unused ids.
        writeFile(root / "SD" / ("disk-" + std::to_string(run)), "d");
        EXPECT_TRUE(seen.insert(idOf("SD/disk-" + std::to_string(run))).second);
        // Frees the name for the next round's upload, this time by a removal on disk just before
        // the restart instead of through a DELETE request.
        fs::remove(root / "SD" / "first.txt");
    }
}

TEST_F(PersistenceTest, AStateFolderServesOneServiceAtATime) {
    // The fixture's service is still running on the same state folder, so the second one has to
    // fail in its constructor.
    ServiceOptions o = options();
    EXPECT_THROW(PhoneService second(o), std::runtime_error);
}

TEST_F(PersistenceTest, UnfinishedUploadsOfAStoppedRunAreRemoved) {
    stop();
    writeFile(root / "Internal" / ".zolvin-partial-0123456789abcdef", "half an upload");
    start();
    EXPECT_EQ(listingOf(http->get("list", {{"id", idOf("Internal")}})).items.size(), 0u);
    // The listing alone could merely be hiding the leftover; the look at the disk shows that it
    // was deleted.
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

TEST_F(PersistenceTest, IdsHandedOutJustBeforeAKillAreKept) {
    // The fixture's service must let go of the state folder before the separate program can use
    // it.
    stop();
    fs::create_directories(root / "Internal" / "Made on disk");
    Program program({"--root", root.string(), "--state-dir", state.string()},
                    {"ZOLVIN_TOKEN=" + token});
    const std::uint16_t port = portOf(program.firstLine());
    ASSERT_NE(port, 0);
    // From here on idOf() and upload() talk to the program instead of the service in this process.
    http = std::make_unique<Http>(port, token);
    // Ids handed out a moment before the end: a folder and a file that
    // appeared on disk, and a file a client uploaded.
    writeFile(root / "Internal" / "Made on disk" / "photo.jpg", "p");
    const std::map<std::string, std::string> handedOut = {
        {"Internal/Made on disk", idOf("Internal/Made on disk")},
        {"Internal/Made on disk/photo.jpg", idOf("Internal/Made on disk/photo.jpg")},
        {"SD/uploaded.txt", entryOf(upload(idOf("SD"), "uploaded.txt", "u")).id},
    };
    // SIGKILL cannot be caught, so the program gets no chance to save on its way out: whatever the
    // next run knows was stored before. Waiting for the end, reported as 128 + 9 = 137, makes sure
    // that the state folder is free for start().
    program.signal(SIGKILL);
    ASSERT_EQ(program.wait(), 128 + SIGKILL);

    start();
    for (const auto& [path, id] : handedOut) {
        SCOPED_TRACE(path);
        EXPECT_EQ(idOf(path), id);
        EXPECT_EQ(http->get("item", {{"id", id}}).status, 200);
    }
}

// What a damaged state folder holds, and that the service refuses it rather
// than handing out ids it cannot vouch for.
TEST_F(PersistenceTest, AStateFolderThatDoesNotCheckOutIsRefused) {
    fs::create_directories(root / "Internal" / "Album");
    writeFile(root / "Internal" / "Album" / "a.jpg", "a");
    const std::string album = idOf("Internal/Album");
    const std::string photo = idOf("Internal/Album/a.jpg");
    stop();
    // Copies of a good state, taken after stop() so that no running service changes the files any
    // more. Each case below starts from them.
    const std::string counter = readFile(state / "counter");
    const std::string ids = readFile(state / "ids");
    // An id is a key, a hyphen and a number, and the key is the part that the made-up ids below
    // need in order to look like this folder's own.
    const std::string key = album.substr(0, album.find('-'));
    auto line = [](const std::vector<std::string>& fields) {
        std::string out;
        for (const auto& f : fields) out += (out.empty() ? "" : "\t") + f;
        return out + "\n";
    };
    // Writes the good ids anew with `text` behind them, so the added line is the one thing wrong
    // with the file.
    auto appendToIds = [&](const std::string& text) { writeFile(state / "ids", ids + text); };

    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* file;  // the file the refusal names; null when the folder is fine
    };
    // The first two cases must start normally. The cut journal line lacks its name field and the
    // line end, as after a crash in the middle of writing, and is no reason to refuse the folder.
    const Case cases[] = {
        {"untouched", [] {}, nullptr},
        {"a last journal line cut short by a crash",
         [&] { writeFile(state / "journal", "+\t" + key + "-3\t" + album + "\tf\t1\t2"); },
         nullptr},
        {"negative counter",
         [&] { writeFile(state / "counter", "zolvin-ids-v1 " + key + " -5\n"); }, "counter"},
        {"counter that is no number",
         [&] { writeFile(state / "counter", "zolvin-ids-v1 " + key + " 12abc\n"); }, "counter"},
        {"counter missing beside saved ids", [&] { fs::remove(state / "counter"); }, "counter"},
        {"one id saved twice",
         [&] {
             // The name differs from the saved "a.jpg", so the id is what clashes and not the
             // place.
             appendToIds(line({photo, album, "f", "1", "2", "other.jpg"}));
         },
         "ids"},
        {"the root's id saved",
         [&] {
             appendToIds(line({"root", "root", "d", "1", "2", "x"}));
         },
         "ids"},
        {"an id beyond the counter",
         [&] {
             appendToIds(line({key + "-999999999", album, "f", "1", "2", "x"}));
         },
         "ids"},
        {"an id of another state folder",
         [&] {
             appendToIds(line({"0000abcd-7", album, "f", "1", "2", "x"}));
         },
         "ids"},
        {"an entry in a folder that is not saved",
         [&] {
             // The parent, number 101, has no line of its own in the file.
             appendToIds(line({key + "-100", key + "-101", "f", "1", "2", "x"}));
         },
         "ids"},
        {"two entries at one place",
         [&] {
             // The album already holds "a.jpg" under the id in `photo`; this line puts a second id
             // at the same place.
             appendToIds(line({key + "-100", album, "f", "1", "2", "a.jpg"}));
         },
         "ids"},
        {"a journal record that is none", [&] { writeFile(state / "journal", "garbage\n"); },
         "journal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before, including what a successful start may have written. Removing a
        // file that does not exist is no error here.
        for (const char* file : {"journal", "deleting"}) fs::remove(state / file);
        writeFile(state / "counter", counter);
        writeFile(state / "ids", ids);
        c.damage();
        if (!c.file) {
            ASSERT_NO_THROW(start());
            EXPECT_EQ(idOf("Internal/Album"), album);
            EXPECT_EQ(idOf("Internal/Album/a.jpg"), photo);
            stop();
            continue;
        }
        try {
            // Built directly and not through start(), as the refusal is expected from the
            // constructor itself.
            PhoneService refused(options());
            ADD_FAILURE() << "the damaged state folder was used";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("does not check out"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr((state / c.file).string()));
        }
        // Nothing on disk was touched on the way.
        EXPECT_EQ(readFile(root / "Internal" / "Album" / "a.jpg"), "a");
    }
    // The last case left a broken journal behind. With the good files back, the service has to
    // start again, so the refusals must not have left the folder locked or altered.
    writeFile(state / "counter", counter);
    writeFile(state / "ids", ids);
    fs::remove(state / "journal");
    start();
}

}  // namespace
}  // namespace zolvin::service::testing
