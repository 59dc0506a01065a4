// Reading files through a real mount: bytes identical to the phone's, the
// cache serving them offline, new contents after a change on the phone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "Harness.h"

namespace zk::host::testing {
namespace {

// A fixed seed gives the same bytes on each run, so a mismatch can be reproduced. The cast keeps
// the low 8 bits of each 32-bit value from the generator.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// read() of the whole file through one descriptor, or the errno.
std::pair<std::string, int> readThrough(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, errno};
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // errno is saved first because close() may overwrite it. The bytes read before the
            // failure go back with the error, so a caller has to look at both.
            int e = errno;
            ::close(fd);
            return {bytes, e};
        }
        if (n == 0) break;
        // A read may fill less than the buffer, so just the n bytes received are appended.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {bytes, 0};
}

class ReadTest : public MountTest {
  protected:
    fs::path m(const std::string& relative) const { return mountPoint / relative; }
};

TEST_F(ReadTest, ReadsAreByteIdenticalToThePhone) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The sizes cover different read patterns: the empty file ends at the first read, 12345 is
    // three 4096-byte pages plus 57, and (9 << 20) + 7 fills the 64 KiB buffer 144 times with 7
    // bytes left over.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"small.txt", "hello phone\n"},
        {"odd-size.bin", randomBytes(12345, 1)},
        {"several-chunks.bin", randomBytes((9 << 20) + 7, 2)},
    };
    for (const auto& c : cases) writeFile(phone / "Internal" / c.name, c.bytes);
    mount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [bytes, error] = readThrough(m(std::string("Internal/") + c.name));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(bytes.size(), c.bytes.size());
        EXPECT_TRUE(bytes == c.bytes);
    }
}

TEST_F(ReadTest, CachedFilesStayReadableOfflineOthersFailFast) {
    writeFile(phone / "Internal" / "read.txt", "read before");
    writeFile(phone / "Internal" / "unread.txt", "never read");
    mount();
    // This read is what brings the contents of read.txt over while the phone can be reached;
    // unread.txt is listed below but not opened.
    ASSERT_EQ(readThrough(m("Internal/read.txt")).first, "read before");
    ASSERT_EQ(namesIn(m("Internal")).size(), 2u);

    gate->close();
    // The mount notices the closed gate some time later, so the test polls. Reading earlier could
    // still be answered by the phone.
    ASSERT_TRUE(eventually([&] { return !mounted->online(); }));
    // Dropped from the page cache, the bytes must come from the content cache.
    int fd = ::open(m("Internal/read.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Offset 0 with length 0 covers the whole file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    EXPECT_EQ(readThrough(m("Internal/read.txt")), std::make_pair(std::string("read before"), 0));

    // One second separates a prompt refusal from waiting out a network timeout; the steady clock
    // is not moved by changes of the system time.
    auto started = std::chrono::steady_clock::now();
    auto [bytes, error] = readThrough(m("Internal/unread.txt"));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    gate->open();
    ASSERT_TRUE(eventually([&] { return mounted->online(); }));
    EXPECT_EQ(readThrough(m("Internal/unread.txt")), std::make_pair(std::string("never read"), 0));
}

TEST_F(ReadTest, NewContentsOnThePhoneAreReadAfterTheChangeArrives) {
    writeFile(phone / "Internal" / "doc.txt", "first");
    mount();
    ASSERT_EQ(readThrough(m("Internal/doc.txt")).first, "first");
    // The new text has 14 bytes against 5, so a size left over from the first version would cut it
    // to "secon" and fail the comparison.
    writeFile(phone / "Internal" / "doc.txt", "second, longer");
    EXPECT_TRUE(eventually([&] {
        return readThrough(m("Internal/doc.txt")).first == "second, longer";
    })) << "read: "
        << readThrough(m("Internal/doc.txt")).first << " errno "
        << readThrough(m("Internal/doc.txt")).second << " size "
        << fs::file_size(m("Internal/doc.txt"));
}

}  // namespace
}  // namespace zk::host::testing
