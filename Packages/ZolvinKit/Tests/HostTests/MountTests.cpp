// Real mounts of the reference service: what a program sees through the
// mount, checked against the phone's own folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Harness.h"

namespace zk::host::testing {
namespace {

using namespace std::chrono_literals;

class BrowseTest : public MountTest {};

TEST_F(BrowseTest, ShowsThePhonesTreeWithItsSizesOwnerAndModes) {
    fs::create_directories(phone / "Internal" / "DCIM");
    writeFile(phone / "Internal" / "DCIM" / "a.jpg", std::string(1234, 'x'));
    writeFile(phone / "Internal" / "notes.txt", "hello");
    mount();

    EXPECT_EQ(namesIn(mountPoint), (std::vector<std::string>{"Internal", "SD"}));
    EXPECT_EQ(namesIn(mountPoint / "Internal"), (std::vector<std::string>{"DCIM", "notes.txt"}));
    struct stat st {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "DCIM" / "a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    struct stat real {};
    ASSERT_EQ(::stat((phone / "Internal" / "DCIM" / "a.jpg").c_str(), &real), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, real.st_mtim.tv_sec);
    ASSERT_EQ(::stat((mountPoint / "Internal" / "DCIM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
}

TEST_F(BrowseTest, InodeNumbersStayTheSameAcrossRemounts) {
    writeFile(phone / "Internal" / "kept.txt", "k");
    mount();
    struct stat before {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "kept.txt").c_str(), &before), 0);
    unmount();
    ASSERT_FALSE(isMounted(mountPoint));
    mount();
    struct stat after {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "kept.txt").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(BrowseTest, ABigFolderListsCompletely) {
    constexpr int kFiles = 20000;
    fs::create_directories(phone / "Internal" / "big");
    for (int i = 0; i < kFiles; ++i)
        writeFile(phone / "Internal" / "big" / ("f" + std::to_string(i)), "");
    gate.reset();
    stopService();
    startService();
    mount();
    auto names = namesIn(mountPoint / "Internal" / "big");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(names, namesIn(phone / "Internal" / "big"));
}

}  // namespace
}  // namespace zk::host::testing
