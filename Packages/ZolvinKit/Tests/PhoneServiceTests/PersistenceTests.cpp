// Ids across restarts of the service.

#include <stdexcept>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using PersistenceTest = ServiceTest;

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
    fs::rename(root / "Internal" / "note.txt", root / "SD" / "Holiday" / "note-moved.txt");
    writeFile(root / "Internal" / "edited.tmp", "version two");
    fs::rename(root / "Internal" / "edited.tmp", root / "Internal" / "edited.txt");
    start();
    EXPECT_EQ(idOf("SD/Holiday"), album);
    EXPECT_EQ(idOf("SD/Holiday/a.jpg"), photo);
    EXPECT_EQ(idOf("SD/Holiday/note-moved.txt"), note);
    EXPECT_EQ(idOf("Internal/edited.txt"), edited);
}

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
        writeFile(root / "SD" / ("disk-" + std::to_string(run)), "d");
        EXPECT_TRUE(seen.insert(idOf("SD/disk-" + std::to_string(run))).second);
        fs::remove(root / "SD" / "first.txt");
    }
}

TEST_F(PersistenceTest, AStateFolderServesOneServiceAtATime) {
    ServiceOptions o = options();
    EXPECT_THROW(PhoneService second(o), std::runtime_error);
}

TEST_F(PersistenceTest, UnfinishedUploadsOfAStoppedRunAreRemoved) {
    stop();
    writeFile(root / "Internal" / ".zolvin-partial-0123456789abcdef", "half an upload");
    start();
    EXPECT_EQ(listingOf(http->get("list", {{"id", idOf("Internal")}})).items.size(), 0u);
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvin::service::testing
