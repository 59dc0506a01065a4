// Changes made on the phone reach the mount through the poller; an expired
// anchor makes the host read its folders again.
#include <sys/stat.h>
#include <unistd.h>

#include "Harness.h"

namespace zk::host::testing {
namespace {

class ChangeTest : public MountTest {
  protected:
    fs::path m(const std::string& relative) const { return mountPoint / relative; }
};

// The order matters: names and sizes are first read through the mount so that stale answers are
// possible, and only then is the phone's folder changed behind its back.
TEST_F(ChangeTest, ChangesOnThePhoneAppearThroughTheMount) {
    writeFile(phone / "Internal" / "old.txt", "1");
    writeFile(phone / "Internal" / "gone.txt", "2");
    writeFile(phone / "Internal" / "grows.txt", "3");
    fs::create_directories(phone / "SD" / "sub");
    mount();
    // The kernel now holds these names and attributes.
    ASSERT_EQ(namesIn(m("Internal")),
              (std::vector<std::string>{"gone.txt", "grows.txt", "old.txt"}));
    ASSERT_EQ(namesIn(m("SD/sub")).size(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(m("Internal/grows.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 1);
    // A negative entry the kernel may remember.
    ASSERT_NE(::stat(m("Internal/new.txt").c_str(), &st), 0);

    writeFile(phone / "Internal" / "new.txt", "new");
    fs::remove(phone / "Internal" / "gone.txt");
    // Moving across folders touches two listings: the name has to leave Internal and turn up in
    // SD/sub, and each is waited for below.
    fs::rename(phone / "Internal" / "old.txt", phone / "SD" / "sub" / "renamed.txt");
    writeFile(phone / "Internal" / "grows.txt", "three");

    EXPECT_TRUE(eventually([&] {
        return namesIn(m("Internal")) == std::vector<std::string>{"grows.txt", "new.txt"};
    })) << "now: "
        << ::testing::PrintToString(namesIn(m("Internal")));
    EXPECT_TRUE(eventually(
        [&] { return namesIn(m("SD/sub")) == std::vector<std::string>{"renamed.txt"}; }));
    // The size goes from 1 to 5, the length of "three", so a cached attribute would keep this from
    // passing.
    EXPECT_TRUE(eventually([&] {
        struct stat now {};
        return ::stat(m("Internal/grows.txt").c_str(), &now) == 0 && now.st_size == 5;
    }));
    // No waiting here: the listing already shows new.txt, so the earlier failed lookup must no
    // longer be remembered either.
    EXPECT_EQ(::stat(m("Internal/new.txt").c_str(), &st), 0);
    EXPECT_NE(::stat(m("Internal/gone.txt").c_str(), &st), 0);
}

TEST_F(ChangeTest, AnExpiredAnchorReadsTheFoldersAgainAndKeepsInodes) {
    gate.reset();
    stopService();
    startService(4);  // the service remembers only 4 changes
    for (int i = 0; i < 3; ++i) writeFile(phone / "Internal" / ("keep" + std::to_string(i)), "k");
    writeFile(phone / "Internal" / "gone.txt", "g");
    mount(std::chrono::hours(1));
    ASSERT_EQ(namesIn(m("Internal")).size(), 4u);
    struct stat kept {};
    // The inode number is taken before unmounting, to be compared with the one the second mount
    // gives.
    ASSERT_EQ(::stat(m("Internal/keep0").c_str(), &kept), 0);
    unmount();

    // More changes than the service remembers, while nothing polls.
    for (int i = 0; i < 10; ++i) writeFile(phone / "Internal" / ("new" + std::to_string(i)), "n");
    // Ten new files and this removal are well over the 4 changes the service remembers, so the
    // anchor from the first mount can no longer be answered with a list of changes.
    fs::remove(phone / "Internal" / "gone.txt");

    mount();
    // Read straight from the phone's folder: the three keep files and ten new ones, without
    // gone.txt.
    auto expected = namesIn(phone / "Internal");
    EXPECT_TRUE(eventually([&] { return namesIn(m("Internal")) == expected; }))
        << "now: " << ::testing::PrintToString(namesIn(m("Internal")));
    struct stat again {};
    ASSERT_EQ(::stat(m("Internal/keep0").c_str(), &again), 0);
    // Reading the folders again must match known items to their old inodes, or programs that track
    // files by inode would see keep0 as a different file.
    EXPECT_EQ(kept.st_ino, again.st_ino);
}

}  // namespace
}  // namespace zk::host::testing
