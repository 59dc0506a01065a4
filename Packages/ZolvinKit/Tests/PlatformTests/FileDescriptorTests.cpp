#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "Foundation/FileDescriptor.h"
#include "TestSupport.h"

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, OwnsExactlyOnce) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    {
        zk::FileDescriptor a(raw[0]);
        zk::FileDescriptor b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw[0]);
        zk::FileDescriptor c(raw[1]);
        c = std::move(b);  // closes raw[1], takes raw[0]
        EXPECT_FALSE(isOpen(raw[1]));
        EXPECT_TRUE(isOpen(raw[0]));
        EXPECT_EQ(c.release(), raw[0]);
    }
    // Released: the owner's end did not close it.
    EXPECT_TRUE(isOpen(raw[0]));
    ::close(raw[0]);
}

TEST(FileDescriptor, CloseReportsItsFailure) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    zk::FileDescriptor quiet(raw);
    ASSERT_EQ(::close(raw), 0);  // closed behind the owner's back
    errno = 0;
    EXPECT_FALSE(quiet.closeNoThrow());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(quiet);
    EXPECT_TRUE(quiet.closeNoThrow()) << "nothing open is nothing to fail";

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    zk::FileDescriptor loud(raw);
    ASSERT_EQ(::close(raw), 0);
    try {
        loud.close();
        ADD_FAILURE() << "close of a closed descriptor did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
    EXPECT_FALSE(loud) << "given up even when close failed";
}

// Signals land on the blocked thread as EINTR (no SA_RESTART), and a full
// pipe forces short writes: the loops must carry every byte through both.
class InterruptedPipe : public ::testing::Test {
  protected:
    static void ignore(int) {}
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = ignore;  // no SA_RESTART: blocked calls fail with EINTR
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_), 0);
        // A side that gives up closes its end; the other then fails (EPIPE)
        // instead of blocking or killing the test.
        struct sigaction ignorePipe {};
        ignorePipe.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &oldPipe_), 0);
        int raw[2];
        ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
        in_.reset(raw[0]);
        out_.reset(raw[1]);
        ::fcntl(raw[1], F_SETPIPE_SZ, 4096);
    }
    void TearDown() override {
        ::sigaction(SIGUSR1, &old_, nullptr);
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    }

    // Runs `blocked` on a thread of its own while another thread keeps
    // interrupting it, and `other` on this thread.
    template <class Blocked, class Other>
    void interrupting(Blocked blocked, Other other) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            blocked();
            done = true;
        });
        pthread_t target = worker.native_handle();
        std::thread pester([&] {
            while (!done) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::yield();
            }
        });
        other();
        worker.join();
        pester.join();
    }

    zk::FileDescriptor in_, out_;
    struct sigaction old_ {};
    struct sigaction oldPipe_ {};
};

TEST_F(InterruptedPipe, WriteFullDeliversEveryByte) {
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    ssize_t wrote = -2;
    std::string received(sent.size(), '\0');
    ssize_t got = -2;
    interrupting(
        [&] {
            wrote = zk::writeFull(out_.get(), sent.data(), sent.size());
            out_.reset();
        },
        [&] {
            // Small reads keep the pipe full, so the writer blocks often.
            std::size_t at = 0;
            while (at < received.size()) {
                ssize_t n = zk::readNoInt(in_.get(), received.data() + at,
                                          std::min<std::size_t>(1000, received.size() - at));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            got = static_cast<ssize_t>(at);
        });
    EXPECT_EQ(wrote, static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(got, static_cast<ssize_t>(sent.size()));
    EXPECT_TRUE(received == sent);
}

TEST_F(InterruptedPipe, ReadFullWaitsForTheWholeCountOrTheEnd) {
    std::string sent(200 * 999, 'x');
    std::string received(sent.size() + 100, '\0');
    ssize_t got = -2;
    interrupting(
        [&] {
            got = zk::readFull(in_.get(), received.data(), received.size());
            in_.reset();
        },
        [&] {
            // Pauses between pieces leave the reader blocked on an empty
            // pipe, where the signals reach it.
            for (std::size_t at = 0; at < sent.size(); at += 999) {
                ASSERT_EQ(zk::writeFull(out_.get(), sent.data() + at, 999), 999);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            out_.reset();
        });
    // Fewer than asked only because the writer closed its end.
    EXPECT_EQ(got, static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(received.substr(0, sent.size()), sent);
}

TEST(FileDescriptorHelpers, PositionalReadAndWrite) {
    zk::testing::ScratchFolder scratch;
    zk::FileDescriptor fd(::open(scratch.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(zk::pwriteFull(fd.get(), "world", 5, 6), 5);
    ASSERT_EQ(zk::pwriteFull(fd.get(), "hello ", 6, 0), 6);
    char buffer[32] = {};
    EXPECT_EQ(zk::preadFull(fd.get(), buffer, sizeof buffer, 3), 8) << "short only at the end";
    EXPECT_EQ(std::string(buffer, 8), "lo world");
    EXPECT_EQ(zk::preadFull(fd.get(), buffer, 4, 100), 0);
    // The positional calls leave the file offset alone.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(zk::pwriteFull(-1, "x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileDescriptorHelpers, ReadFileLimitedBoundsMemory) {
    zk::testing::ScratchFolder scratch;
    std::string exact = scratch.write("exact", std::string(100, 'a'));
    std::string over = scratch.write("over", std::string(101, 'a'));
    EXPECT_EQ(zk::readFileLimited(exact, 100), std::string(100, 'a'));
    EXPECT_EQ(zk::readFileLimited(scratch.write("empty", ""), 100), "");
    struct Case {
        std::string path;
        int error;
    } cases[] = {{over, EFBIG},
                 {"/dev/zero", EFBIG},
                 {scratch.file("missing"), ENOENT},
                 {scratch.path().string(), EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            zk::readFileLimited(c.path, 100);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos);
        }
    }
}

// Copies between files of one file system (done in the kernel) and between a
// memory file and a disk file (which the kernel may refuse, so the buffered
// loop runs): the range lands at its offset, nothing around it changes, and
// neither descriptor's offset moves.
TEST(FileDescriptorHelpers, CopyRangeCopiesInTheKernelOrThroughABuffer) {
    zk::testing::ScratchFolder scratch;
    std::string source(3 << 20, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 % 251);
    auto diskFile = [&](const char* name, const std::string& contents) {
        zk::FileDescriptor fd(::open(scratch.write(name, contents).c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fd);
        return fd;
    };
    zk::FileDescriptor memory(::memfd_create("source", MFD_CLOEXEC));
    ASSERT_TRUE(memory);
    ASSERT_EQ(zk::pwriteFull(memory.get(), source.data(), source.size(), 0),
              static_cast<ssize_t>(source.size()));
    struct Case {
        const char* what;
        int from;
    } cases[] = {{"disk to disk", diskFile("source", source).release()},
                 {"memory to disk", memory.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before(4 << 20, '#');
        zk::FileDescriptor to = diskFile("target", before);
        // 2 MiB + 5 bytes from offset 1000 of the source, to offset 77.
        const std::uint64_t length = (2 << 20) + 5;
        EXPECT_EQ(zk::copyRange(c.from, 1000, to.get(), 77, length), 0);
        std::string expected = before;
        expected.replace(77, length, source.substr(1000, length));
        EXPECT_EQ(zk::testing::readFile(scratch.file("target")), expected);
        EXPECT_EQ(::lseek(c.from, 0, SEEK_CUR), 0);
        EXPECT_EQ(::lseek(to.get(), 0, SEEK_CUR), 0);
        // A source that ends before the length asked for.
        EXPECT_EQ(zk::copyRange(c.from, static_cast<off_t>(source.size()) - 10, to.get(), 0, 20),
                  EIO);
    }
    ::close(cases[0].from);
    EXPECT_EQ(zk::copyRange(-1, 0, memory.get(), 0, 1), EBADF);
}

}  // namespace
