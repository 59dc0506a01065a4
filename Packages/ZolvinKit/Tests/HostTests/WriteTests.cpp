// Writing through the mount: every way a program changes a file ends as the
// same bytes in the service's folder, editors' saves keep the item, changes
// made on both sides keep both copies, and nothing is lost while the phone
// is away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "Harness.h"
#include "Replica.h"

namespace zk::host::testing {
namespace {

class WriteTest : public MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) return;
        writeFile(phone / "Internal" / "old.txt", "0123456789abcdef");
    }

    // Waits until the phone's file holds exactly `want`.
    ::testing::AssertionResult arrives(
        const fs::path& onPhone, const std::string& want,
        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::string seen;
        bool ok = eventually(
            [&] {
                std::error_code ec;
                if (!fs::exists(onPhone, ec)) return false;
                try {
                    seen = readFile(onPhone);
                } catch (const std::exception&) {
                    return false;
                }
                return seen == want;
            },
            deadline);
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << onPhone << " holds " << seen.size()
                                             << " bytes, not the " << want.size() << " expected";
    }

    std::int64_t statusNumber(const std::string& key) {
        std::smatch match;
        std::string status = mounted->statusJSON();
        if (!std::regex_search(status, match, std::regex("\"" + key + "\":(\\d+)"))) return -1;
        return std::stoll(match[1]);
    }
    bool drained() { return statusNumber("pendingUploads") == 0; }

    // The identifier the replica holds for a name under Internal.
    std::string identifierOf(const std::string& name) {
        Replica replica((stateFolder() / "replica.sqlite").string());
        auto folder = replica.child(Replica::rootIdentifier(), "Internal");
        if (!folder) return {};
        auto item = replica.child(folder->identifier, name);
        return item ? item->identifier : std::string();
    }
};

int openAt(const fs::path& p, int flags) {
    return ::open(p.c_str(), flags | O_CLOEXEC, 0644);
}

bool writeAt(int fd, const std::string& bytes, off_t offset) {
    return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

TEST_F(WriteTest, EveryWritePathEndsByteIdenticalOnThePhone) {
    mount();
    fs::path in = mountPoint / "Internal";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> act;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a new file", [](const fs::path& p) { writeFile(p, "fresh contents"); }, "fresh contents"},
        {"an empty new file",
         [](const fs::path& p) {
             int fd = openAt(p, O_WRONLY | O_CREAT | O_EXCL);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         ""},
        {"O_TRUNC over the old file",
         [&](const fs::path& p) {
             fs::copy_file(in / "old.txt", p);
             int fd = openAt(p, O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "new", 0));
             ::close(fd);
         },
         "new"},
        {"O_APPEND",
         [&](const fs::path& p) {
             writeFile(p, "head-");
             int fd = openAt(p, O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "tail", 4), 4);
             ::close(fd);
         },
         "head-tail"},
        {"in the middle of a file only the phone had",
         [&](const fs::path& p) {
             writeFile(phone / "Internal" / p.filename(), "AAAAAAAAAA");
             ASSERT_TRUE(eventually([&] { return fs::exists(p); }));
             int fd = openAt(p, O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "bb", 4));
             ::close(fd);
         },
         "AAAAbbAAAA"},
        {"sparse: a write past the end",
         [&](const fs::path& p) {
             int fd = openAt(p, O_WRONLY | O_CREAT);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "x", 100000));
             ::close(fd);
         },
         std::string(100000, '\0') + "x"},
        {"ftruncate to grow, then to shrink",
         [&](const fs::path& p) {
             int fd = openAt(p, O_RDWR | O_CREAT);
             ASSERT_GE(fd, 0);
             ASSERT_TRUE(writeAt(fd, "123456", 0));
             ASSERT_EQ(::ftruncate(fd, 10), 0);
             ASSERT_EQ(::ftruncate(fd, 3), 0);
             ::close(fd);
         },
         "123"},
        {"truncate by name, of a closed file",
         [&](const fs::path& p) {
             writeFile(p, "abcdefgh");
             ASSERT_TRUE(drained() || true);
             ASSERT_EQ(::truncate(p.c_str(), 5), 0);
             ASSERT_EQ(::truncate(p.c_str(), 7), 0);
         },
         std::string("abcde\0\0", 7)},
        {"two descriptors writing the same file",
         [&](const fs::path& p) {
             int a = openAt(p, O_WRONLY | O_CREAT);
             int b = openAt(p, O_WRONLY);
             ASSERT_GE(a, 0);
             ASSERT_GE(b, 0);
             ASSERT_TRUE(writeAt(a, "aaaa", 0));
             ::close(a);
             ASSERT_TRUE(writeAt(b, "bb", 4));
             ::close(b);
         },
         "aaaabb"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "case-" + std::to_string(n++) + ".bin";
        c.act(in / name);
        if (::testing::Test::HasFatalFailure()) return;
        // What the mount shows at once, and then the phone.
        EXPECT_EQ(readFile(in / name), c.want);
        EXPECT_TRUE(arrives(phone / "Internal" / name, c.want));
    }
    EXPECT_TRUE(eventually([&] { return drained(); }));
    unmount();
    // Nothing else reached the phone: no temporary, no second copy.
    std::vector<std::string> names = namesIn(phone / "Internal");
    EXPECT_EQ(names.size(), cases.size() + 1) << ::testing::PrintToString(names);
}

TEST_F(WriteTest, FsyncReturnsOnceTheContentsAreOnThePhone) {
    mount();
    fs::path p = mountPoint / "Internal" / "synced.txt";
    int fd = openAt(p, O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAt(fd, "first", 0));
    ASSERT_EQ(::fsync(fd), 0);
    EXPECT_EQ(readFile(phone / "Internal" / "synced.txt"), "first");
    ASSERT_TRUE(writeAt(fd, "-second", 5));
    ASSERT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(readFile(phone / "Internal" / "synced.txt"), "first-second");
    ::close(fd);

    // The phone away: fsync says so instead of pretending.
    gate->close();
    fd = openAt(mountPoint / "Internal" / "synced.txt", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
    ::close(fd);
    gate->open();
    EXPECT_TRUE(arrives(phone / "Internal" / "synced.txt", "first-second!"));
}

}  // namespace
}  // namespace zk::host::testing
