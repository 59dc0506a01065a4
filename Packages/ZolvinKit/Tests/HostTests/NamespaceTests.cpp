// mkdir, rename, move, unlink and rmdir through a real mount, checked on the
// phone's folder; and the errno each refusal gives a program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Harness.h"

namespace zk::host::testing {
namespace {

// Seeds a phone folder, mounts it, and gives the tests two views of the same files: m() goes
// through the mount as a program would, while phone / ... looks straight at the phone's folder.
// Tests act through the first and check the result in the second, so a change that only showed in
// the mount would fail. SetUp runs anew before each test, so renames and removals in one test
// don't carry over to the next.
class NamespaceTest : public MountTest {
  protected:
    // A skip raised in the base SetUp only returns from that function, so IsSkipped() has to be
    // asked here before anything is written or mounted. The seeds are in place before mount(), and
    // tests compare whole listings of Internal against exactly these three names: a new seed here
    // means changing those lists.
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(phone / "Internal" / "full");
        writeFile(phone / "Internal" / "full" / "inside.txt", "x");
        writeFile(phone / "Internal" / "a.txt", "aaa");
        writeFile(phone / "Internal" / "b.txt", "bbb");
        mount();
    }
    // The argument must be relative, without a leading slash: fs::path's operator/ drops the left
    // side when the right side is absolute, and the call would then miss the mount.
    fs::path m(const std::string& relative) const { return mountPoint / relative; }
};

// Each mkdir is checked on the phone as soon as it returns, with no waiting, so the call must not
// succeed before the phone has the folder.
TEST_F(NamespaceTest, MkdirMakesTheFolderOnThePhone) {
    ASSERT_EQ(errnoOf(::mkdir(m("Internal/new").c_str(), 0755)), 0);
    EXPECT_TRUE(fs::is_directory(phone / "Internal" / "new"));
    struct stat st {};
    ASSERT_EQ(::stat(m("Internal/new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The new folder is known to be empty: making something in it needs no
    // listing.
    ASSERT_EQ(errnoOf(::mkdir(m("Internal/new/deeper").c_str(), 0755)), 0);
    EXPECT_TRUE(fs::is_directory(phone / "Internal" / "new" / "deeper"));
}

// Takes one file through two steps, a rename within Internal and then a move from Internal to SD,
// and compares the inode number from before the first step with the one after the second. Either
// step giving the file a new identity would fail the last comparison.
TEST_F(NamespaceTest, RenameAndMoveChangeThePhoneAndKeepTheInode) {
    struct stat before {};
    ASSERT_EQ(::stat(m("Internal/a.txt").c_str(), &before), 0);

    ASSERT_EQ(errnoOf(std::rename(m("Internal/a.txt").c_str(), m("Internal/c.txt").c_str())), 0);
    EXPECT_FALSE(fs::exists(phone / "Internal" / "a.txt"));
    EXPECT_EQ(readFile(phone / "Internal" / "c.txt"), "aaa");

    ASSERT_EQ(errnoOf(std::rename(m("Internal/c.txt").c_str(), m("SD/moved.txt").c_str())), 0);
    EXPECT_EQ(readFile(phone / "SD" / "moved.txt"), "aaa");
    // The whole listing is compared, so a leftover or doubled entry in the target folder fails
    // too.
    EXPECT_EQ(namesIn(m("SD")), (std::vector<std::string>{"moved.txt"}));

    struct stat after {};
    ASSERT_EQ(::stat(m("SD/moved.txt").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A folder moves with what it holds.
    ASSERT_EQ(errnoOf(std::rename(m("Internal/full").c_str(), m("SD/full").c_str())), 0);
    EXPECT_EQ(readFile(phone / "SD" / "full" / "inside.txt"), "x");
    EXPECT_EQ(namesIn(m("SD/full")), (std::vector<std::string>{"inside.txt"}));
}

// The target holds "bbb" and the source "aaa", so reading "aaa" from b.txt shows that the content
// was replaced, not just that one of the two names went away.
TEST_F(NamespaceTest, RenameOntoAnExistingFileReplacesIt) {
    ASSERT_EQ(errnoOf(std::rename(m("Internal/a.txt").c_str(), m("Internal/b.txt").c_str())), 0);
    EXPECT_EQ(readFile(phone / "Internal" / "b.txt"), "aaa");
    EXPECT_FALSE(fs::exists(phone / "Internal" / "a.txt"));
    EXPECT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"b.txt", "full"}));
}

// The order matters: inside.txt must go before its folder, since rmdir of a folder that still
// holds something is refused with ENOTEMPTY.
TEST_F(NamespaceTest, UnlinkAndRmdirRemoveFromThePhone) {
    ASSERT_EQ(errnoOf(::unlink(m("Internal/a.txt").c_str())), 0);
    EXPECT_FALSE(fs::exists(phone / "Internal" / "a.txt"));
    ASSERT_EQ(errnoOf(::unlink(m("Internal/full/inside.txt").c_str())), 0);
    ASSERT_EQ(errnoOf(::rmdir(m("Internal/full").c_str())), 0);
    EXPECT_FALSE(fs::exists(phone / "Internal" / "full"));
    EXPECT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"b.txt"}));
}

// As on a local disk, a file removed while it is open stays readable through
// the descriptor, and fstat shows it with no links, until the last close.
TEST_F(NamespaceTest, AFileRemovedWhileOpenStaysReadableUntilClosed) {
    // An empty written means the case reads before the unlink instead of writing. Writes start at
    // offset 0 without truncating, so "BB" over "bbb" leaves "BBb", still 3 bytes long.
    struct Case {
        const char* what;
        std::string path;
        int flags;
        std::string written;   // through the descriptor, before the unlink
        std::string expected;  // read back after it
    } cases[] = {
        {"a phone file open for reading", "Internal/a.txt", O_RDONLY, "", "aaa"},
        {"a phone file open for writing", "Internal/b.txt", O_RDWR, "BB", "BBb"},
        {"a new file not sent yet", "Internal/new.txt", O_RDWR | O_CREAT, "fresh", "fresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = ::open(m(c.path).c_str(), c.flags | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (c.written.empty()) {
            // The buffer is larger than the file, so a result of exactly 3 is the full length of
            // "aaa".
            char first[8];
            ASSERT_EQ(::pread(fd, first, sizeof first, 0), 3);
        } else {
            ASSERT_EQ(::pwrite(fd, c.written.data(), c.written.size(), 0),
                      static_cast<ssize_t>(c.written.size()));
        }
        ASSERT_EQ(errnoOf(::unlink(m(c.path).c_str())), 0);
        // The name disappears at once, although the descriptor is still open.
        EXPECT_EQ(errnoOf(::access(m(c.path).c_str(), F_OK)), ENOENT);
        struct stat st {};
        ASSERT_EQ(errnoOf(::fstat(fd, &st)), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.expected.size()));
        // 16 bytes is more than any expected content, so the read also shows that nothing follows
        // it. The check on n comes before the cast, because -1 as a size would make substr return
        // the whole buffer.
        std::string back(16, '\0');
        ssize_t n = ::pread(fd, back.data(), back.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        EXPECT_EQ(back.substr(0, static_cast<std::size_t>(n)), c.expected);
        EXPECT_EQ(::close(fd), 0);
        // Looked at after the close, so that a late upload of the written data, above all of the
        // new file, would be caught if it brought the name back on the phone.
        EXPECT_FALSE(fs::exists(phone / c.path));
    }
    EXPECT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"full"}));
}

// Every case must return -1 with its exact errno and leave the phone as it was. The cases share
// one mount and run in order, so a call that wrongly went through could also upset the cases after
// it.
TEST_F(NamespaceTest, RefusalsGiveTheirErrno) {
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
        std::function<bool()> phoneUnchanged;
    };
    // Compares the complete listing of Internal on the phone, which catches added names as well as
    // lost ones. Cases aimed at SD or at the content of full bring their own check.
    auto internalUnchanged = [&] {
        return namesIn(phone / "Internal") == std::vector<std::string>{"a.txt", "b.txt", "full"};
    };
    std::vector<Case> cases = {
        {"rmdir of a folder that holds something",
         [&] { return ::rmdir(m("Internal/full").c_str()); }, ENOTEMPTY,
         [&] { return fs::exists(phone / "Internal" / "full" / "inside.txt"); }},
        {"mkdir of a name that is taken", [&] { return ::mkdir(m("Internal/full").c_str(), 0755); },
         EEXIST, internalUnchanged},
        {"mkdir of a file's name", [&] { return ::mkdir(m("Internal/a.txt").c_str(), 0755); },
         EEXIST, internalUnchanged},
        {"unlink of a missing name", [&] { return ::unlink(m("Internal/nothing").c_str()); },
         ENOENT, internalUnchanged},
        {"unlink of a folder", [&] { return ::unlink(m("Internal/full").c_str()); }, EISDIR,
         internalUnchanged},
        {"rmdir of a file", [&] { return ::rmdir(m("Internal/a.txt").c_str()); }, ENOTDIR,
         internalUnchanged},
        {"removing a storage area", [&] { return ::rmdir(m("SD").c_str()); }, EACCES,
         [&] { return fs::is_directory(phone / "SD"); }},
        {"renaming a storage area", [&] { return std::rename(m("SD").c_str(), m("Card").c_str()); },
         EACCES, [&] { return fs::is_directory(phone / "SD"); }},
        {"creating a file under a name that reads as a cut name",
         [&] {
             // open returns a descriptor on success, so it is mapped to 0 or -1 to fit the common
             // check in the loop; errno stays as open left it.
             return ::open(m("Internal/y%~0123").c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : -1;
         },
         EINVAL, internalUnchanged},
        {"creating a file exclusively where a folder is",
         [&] {
             return ::open(m("Internal/full").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644) >= 0 ? 0
                                                                                               : -1;
         },
         EEXIST, internalUnchanged},
        {"a symbolic link", [&] { return ::symlink("a.txt", m("Internal/link").c_str()); }, EROFS,
         internalUnchanged},
        {"a name that reads as a cut name",
         [&] { return ::mkdir(m("Internal/x%~0123").c_str(), 0755); }, EINVAL, internalUnchanged},
        {"creating a file under a name longer than NAME_MAX",
         [&] {
             // 256 characters is one more than Linux's NAME_MAX of 255.
             return ::open(m("Internal/" + std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY,
                           0644) >= 0
                        ? 0
                        : -1;
         },
         ENAMETOOLONG, internalUnchanged},
        {"mkdir of a name longer than NAME_MAX",
         [&] { return ::mkdir(m("Internal/" + std::string(256, 'n')).c_str(), 0755); },
         ENAMETOOLONG, internalUnchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a value left by an earlier case can't pass for this one's.
        errno = 0;
        int result = c.call();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.expected) << std::strerror(errno);
        EXPECT_TRUE(c.phoneUnchanged());
    }
}

// Covers names the mount has not heard of, where the refusal has to come from the phone's side.
// The outcome for mkdir differs from RefusalsGiveTheirErrno: a folder already known to the mount
// gives EEXIST there, while an unseen one counts as made here.
TEST_F(NamespaceTest, ANameTakenOnThePhoneButNotYetSeenGivesEexist) {
    // No poll during the test: the replica cannot learn of "late".
    unmount();
    // SetUp has already mounted with the usual interval, hence the unmount first and a second
    // mount that polls once an hour.
    mount(std::chrono::hours(1));
    // Listing SD before "late" exists lets the mount see it as empty; the two entries are then
    // made directly on the phone, behind its back.
    ASSERT_EQ(namesIn(m("SD")).size(), 0u);
    fs::create_directories(phone / "SD" / "late");
    writeFile(phone / "SD" / "late.txt", "l");
    EXPECT_EQ(errnoOf(std::rename(m("Internal/full").c_str(), m("SD/late").c_str())), EEXIST);
    // The refused move must leave the source whole.
    EXPECT_TRUE(fs::exists(phone / "Internal" / "full" / "inside.txt"));
    EXPECT_EQ(errnoOf(::mkdir(m("SD/late.txt").c_str(), 0755)), EEXIST);
    EXPECT_EQ(readFile(phone / "SD" / "late.txt"), "l");
    // A folder already there is what mkdir wanted: the provider counts it as
    // made, and the mount shows it.
    EXPECT_EQ(errnoOf(::mkdir(m("SD/late").c_str(), 0755)), 0);
}

}  // namespace
}  // namespace zk::host::testing
