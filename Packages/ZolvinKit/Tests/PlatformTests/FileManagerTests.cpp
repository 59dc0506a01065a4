/*
 * Runs zk::FileManager's move and remove on real files in a temporary folder that each test gets
 * for itself. Failures are compared by error code through codeOf, and afterwards the files are
 * read back to see that a failed move left both ends as they were. The move between file systems
 * needs root, because it mounts a small tmpfs inside that folder.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Foundation/Error.h"
#include "Foundation/FileManager.h"

namespace {

namespace fs = std::filesystem;

class FileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zk-fm-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer, and
        // the string holds the real path only after this call.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
    }
    void TearDown() override {
        // The unmount has to come first, since a mount point cannot be removed. MNT_DETACH lets it
        // succeed even if something in there is still open.
        if (mounted) ::umount2(mountPoint().c_str(), MNT_DETACH);
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ec);
    }
    std::string path(const char* name) const { return (root / name).string(); }
    std::string mountPoint() const { return (root / "small").string(); }
    void write(const std::string& p, const std::string& contents) {
        std::ofstream(p, std::ios::binary) << contents;
    }
    std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::string s;
        // With NUL as the delimiter, line breaks are read as ordinary contents and the whole file
        // arrives in one call. It would stop at a NUL byte, which these tests do not write.
        std::getline(in, s, '\0');
        return s;
    }
    // A 1 MiB file system of its own: a different device, and easy to fill.
    bool mountSmall() {
        fs::create_directory(mountPoint());
        // The result is remembered so that TearDown unmounts only what was mounted.
        mounted = ::mount("tmpfs", mountPoint().c_str(), "tmpfs", 0, "size=1m") == 0;
        return mounted;
    }

    fs::path root;
    bool mounted = false;
};

// Returns 0 when nothing was thrown, so a call that wrongly succeeds fails the comparison with the
// expected code. Exceptions of other types pass through and fail the test.
std::int64_t codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const zk::PlatformError& e) {
        EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
        return e.code();
    }
    return 0;
}

TEST_F(FileManagerTest, MoveWithinOneFileSystem) {
    write(path("a"), "contents");
    zk::FileManager::moveItem(path("a"), path("b"));
    EXPECT_FALSE(fs::exists(path("a")));
    EXPECT_EQ(read(path("b")), "contents");
}

TEST_F(FileManagerTest, MoveFailures) {
    write(path("a"), "a");
    write(path("taken"), "keep");
    struct Case {
        const char* name;
        std::string from, to;
        std::int64_t code;
    } cases[] = {
        {"missing source", path("missing"), path("x"), zk::CocoaError::noSuchFile},
        {"missing folder", path("a"), path("no/such/folder/x"), zk::CocoaError::noSuchFile},
        {"destination exists", path("a"), path("taken"), zk::CocoaError::fileWriteFileExists},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { zk::FileManager::moveItem(c.from, c.to); }), c.code);
    }
    EXPECT_EQ(read(path("a")), "a");
    EXPECT_EQ(read(path("taken")), "keep");
}

TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesOrLeavesEverythingAsItWas) {
    // The user is checked first, so without root no mount is even tried.
    if (geteuid() != 0 || !mountSmall()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    write(path("fits"), std::string(1000, 'f'));
    zk::FileManager::moveItem(path("fits"), mountPoint() + "/fits");
    EXPECT_FALSE(fs::exists(path("fits")));
    EXPECT_EQ(read(mountPoint() + "/fits"), std::string(1000, 'f'));

    // 4 MiB cannot fit into the 1 MiB file system, so the copy runs out of space. The source must
    // then still have its full size, and no partial copy may remain at the destination.
    write(path("big"), std::string(4 << 20, 'b'));
    EXPECT_EQ(codeOf([&] { zk::FileManager::moveItem(path("big"), mountPoint() + "/big"); }),
              zk::CocoaError::fileWriteOutOfSpace);
    EXPECT_EQ(fs::file_size(path("big")), 4u << 20);
    EXPECT_FALSE(fs::exists(mountPoint() + "/big"));
}

TEST_F(FileManagerTest, RemoveFileFolderAndMissing) {
    write(path("f"), "x");
    fs::create_directories(path("d/e"));
    write(path("d/e/g"), "y");
    zk::FileManager::removeItem(path("f"));
    zk::FileManager::removeItem(path("d"));
    EXPECT_FALSE(fs::exists(path("f")));
    EXPECT_FALSE(fs::exists(path("d")));
    // The file was removed above, so a second removal is an error and not a silent success.
    EXPECT_EQ(codeOf([&] { zk::FileManager::removeItem(path("f")); }),
              zk::CocoaError::noSuchFile);
}

}  // namespace
