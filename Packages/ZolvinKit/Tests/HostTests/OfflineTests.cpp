// The phone goes away and comes back: the replica stays browsable, calls
// that need the phone fail fast, the mount resumes by itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Harness.h"

namespace zk::host::testing {
namespace {

// The two hold-back cases differ in what the gate does: closed, the mount learns that it is
// offline and answers from that; held, each call has to give up by its own time limit.
class OfflineTest : public MountTest {
  protected:
    // The argument must be relative: operator/ drops mountPoint when its right side is an absolute
    // path.
    fs::path m(const std::string& relative) const { return mountPoint / relative; }
};

// Lists one folder through the mount and leaves another unlisted, then closes the gate, so the
// offline part has both a listing the replica holds and one it lacks.
TEST_F(OfflineTest, BrowsesTheReplicaFailsFastAndResumes) {
    fs::create_directories(phone / "Internal" / "seen");
    writeFile(phone / "Internal" / "seen" / "a.txt", "a");
    // Two levels down: opening Internal lists the folders in it ahead.
    fs::create_directories(phone / "Internal" / "deep" / "unseen");
    mount();
    ASSERT_EQ(namesIn(m("Internal/seen")), (std::vector<std::string>{"a.txt"}));

    gate->close();
    // The cases below expect exactly EHOSTDOWN, so they start only once the mount has noticed the
    // loss. A call made earlier could still be trying the connection.
    ASSERT_TRUE(eventually([&] { return !mounted->online(); }));

    // What the replica holds stays browsable.
    EXPECT_EQ(namesIn(m("Internal/seen")), (std::vector<std::string>{"a.txt"}));
    struct stat st {};
    EXPECT_EQ(::stat(m("Internal/seen/a.txt").c_str(), &st), 0);

    // What needs the phone fails at once.
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    // The first three would change the phone's folder and the last needs a listing that was never
    // fetched. Each lambda returns -1 with errno set, as the system call left it.
    std::vector<Case> cases = {
        {"mkdir", [&] { return ::mkdir(m("Internal/new").c_str(), 0755); }},
        {"rename",
         [&] {
             return ::rename(m("Internal/seen/a.txt").c_str(), m("Internal/seen/b.txt").c_str());
         }},
        {"unlink", [&] { return ::unlink(m("Internal/seen/a.txt").c_str()); }},
        {"listing a folder never listed",
         [&] { return ::stat(m("Internal/deep/unseen/x").c_str(), &st); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = std::chrono::steady_clock::now();
        // Cleared so that the value left by the case before cannot satisfy the check on errno.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EHOSTDOWN);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    // Looks into the phone's folder directly, past the mount: the refused rename and unlink must
    // not have been carried out there.
    EXPECT_TRUE(fs::exists(phone / "Internal" / "seen" / "a.txt"));

    gate->open();
    ASSERT_TRUE(eventually([&] { return mounted->online(); }));
    // The same path that was refused while offline, so this also shows that the refused mkdir left
    // no entry behind to answer EEXIST.
    EXPECT_EQ(::mkdir(m("Internal/new").c_str(), 0755), 0);
    // There is no waiting here: the folder must be on the phone by the time mkdir has returned.
    EXPECT_TRUE(fs::is_directory(phone / "Internal" / "new"));
}

// Here the gate holds instead of closing, so the mount gets no sign of a lost connection and only
// a time limit can end a call.
TEST_F(OfflineTest, APhoneThatAcceptsButNeverAnswersFailsCallsWithinASecond) {
    // Two levels down: opening Internal lists the folders in it ahead.
    fs::create_directories(phone / "Internal" / "deep" / "unseen");
    std::string big(3 << 20, '\0');
    // The pattern runs through 256 values and moves on by one with each 4096-byte page: byte 0 is
    // 0, byte 4096 is 28672 + 1, which is 1 as a char. A page delivered in place of a near one is
    // therefore noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    writeFile(phone / "Internal" / "big.bin", big);
    writeFile(phone / "Internal" / "small.txt", "small");
    // No poll in the test's time: each call has to find out by itself.
    mount(std::chrono::minutes(10));
    ASSERT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"big.bin", "deep", "small.txt"}));
    gate->hold();

    struct Case {
        const char* what;
        std::function<int()> call;
    };
    // Gives 0 when the byte was read, otherwise -1 with errno from the failing open or pread. A
    // read at or past the end gives no byte and counts as a failure too.
    auto readByte = [&](const char* name, off_t at) {
        int fd = ::open(m(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char byte;
        ssize_t n = ::pread(fd, &byte, 1, at);
        // Kept across close, which may set errno itself.
        int e = errno;
        ::close(fd);
        errno = e;
        return n == 1 ? 0 : -1;
    };
    struct stat st {};
    std::vector<Case> cases = {
        {"listing a folder never listed",
         [&] { return ::stat(m("Internal/deep/unseen/x").c_str(), &st); }},
        {"reading a file never read", [&] { return readByte("Internal/big.bin", 1 << 20); }},
        {"reading another", [&] { return readByte("Internal/small.txt", 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        // Both answers are right: the call may run into its time limit or find the phone already
        // marked as away by an earlier case.
        EXPECT_TRUE(errno == EHOSTDOWN || errno == ETIMEDOUT) << std::strerror(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }

    // The hung transfers were given up, not kept: once the phone answers,
    // the same bytes come whole.
    gate->open();
    ASSERT_TRUE(eventually([&] { return readByte("Internal/big.bin", 0) == 0; }));
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB.
    EXPECT_TRUE(readFile(m("Internal/big.bin")) == big);
}

// The first mount, with the phone there, fills the replica that the second one has to live on.
TEST_F(OfflineTest, MountsTheReplicaWhenThePhoneIsAway) {
    writeFile(phone / "Internal" / "a.txt", "a");
    mount();
    ASSERT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"a.txt"}));
    unmount();
    gate->close();

    mount();
    EXPECT_FALSE(mounted->online());
    EXPECT_EQ(namesIn(m("Internal")), (std::vector<std::string>{"a.txt"}));

    // Written on the phone's side while it is away, so the name can reach the mount only by
    // catching up after the gate opens, without a new mount.
    writeFile(phone / "Internal" / "b.txt", "b");
    gate->open();
    EXPECT_TRUE(eventually([&] {
        return namesIn(m("Internal")) == std::vector<std::string>{"a.txt", "b.txt"};
    }));
}

TEST_F(OfflineTest, WithoutAReplicaThePhoneMustAnswer) {
    gate->close();
    try {
        mount();
        // Reached only if mount() returned. Another type of exception passes the handler below and
        // fails the test as well.
        FAIL() << "mounted without phone and without replica";
    } catch (const MountError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(isMounted(mountPoint));
}

}  // namespace
}  // namespace zk::host::testing
