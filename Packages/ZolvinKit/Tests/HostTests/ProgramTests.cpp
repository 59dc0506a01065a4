// zolvin-finder mount, status and unmount as a user runs them: a daemon of
// its own, which a kill -9 must not turn into a dead mount.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "Harness.h"

namespace zk::host::testing {
namespace {

using Outcome = Finished;

// Each step runs the real program as a child process and judges it by exit status, output, the
// mount table and the phone's folder. The state lies under scratch, so successive mounts within
// one test share a replica and a queue.
class ProgramTest : public ProgramFixture {
  protected:
    void TearDown() override {
        // The daemon outlives the command that started it, so a mount left by a failed assertion
        // is taken down with the program before the base class clears up.
        if (!scratch.empty() && isMounted(mountPoint)) finder({"unmount", mountPoint});
        MountTest::TearDown();
    }

    Outcome finder(std::vector<std::string> args) {
        std::vector<std::string> all;
        // Only mount needs to be told how to reach the phone. Its options go before the command
        // word, while status and unmount are given just the caller's arguments.
        if (!args.empty() && args[0] == "mount") {
            std::vector<std::string> domain = {"--port", std::to_string(gate->port()),
                                               "--token-file", (scratch / "token").string(),
                                               "--quiet"};
            all.insert(all.end(), domain.begin(), domain.end());
        }
        all.insert(all.end(), args.begin(), args.end());
        fs::path out = scratch / "out", err = scratch / "err";
        pid_t child = spawnFinder(
            all,
            [&] {
                // Keeps the replica, the queue, the log and the cache inside scratch, away from
                // the user's own folders. Tests below look for daemon.log and the staged copies
                // under xdg-state.
                setenv("XDG_STATE_HOME", (scratch / "xdg-state").c_str(), 1);
                setenv("XDG_CACHE_HOME", (scratch / "xdg-cache").c_str(), 1);
            },
            out, err);
        return finish(child, out, err);
    }

    // Gives -1 when status fails or names no pid. Callers must check for a value above 0 before
    // they pass it to kill, where -1 means every process the user may signal.
    pid_t daemonPid() {
        Outcome status = finder({"status", mountPoint});
        std::smatch match;
        if (status.status != 0 ||
            !std::regex_search(status.out, match, std::regex("\"pid\":(\\d+)")))
            return -1;
        return static_cast<pid_t>(std::stol(match[1]));
    }
};

TEST_F(ProgramTest, MountsReportsAndUnmounts) {
    Outcome mount = finder({"mount", mountPoint});
    ASSERT_EQ(mount.status, 0) << mount.err;
    EXPECT_TRUE(isMounted(mountPoint));
    EXPECT_EQ(namesIn(mountPoint / "Internal"), (std::vector<std::string>{"a.txt"}));

    Outcome status = finder({"status", mountPoint});
    ASSERT_EQ(status.status, 0) << status.err;
    for (const char* key :
         {"\"online\":true", "\"anchorAgeSeconds\":", "\"transfers\":[", "\"pendingUploads\":0",
          "\"conflictsKept\":0", "\"cacheBytesUsed\":", "\"cacheLimit\":"})
        EXPECT_NE(status.out.find(key), std::string::npos) << key << " in " << status.out;
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);

    Outcome unmount = finder({"unmount", mountPoint});
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_FALSE(isMounted(mountPoint));
    // Signal 0 delivers nothing and only asks whether the process exists. It may take the daemon a
    // moment to exit after the mount is gone, hence the wait.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the daemon stays";
}

// Kills the daemon with a signal it cannot handle, so none of its own cleanup runs, and then
// mounts again at the same place.
TEST_F(ProgramTest, AKilledDaemonLeavesNoDeadMountAndTheReplicaServesAgain) {
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    struct stat before {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "a.txt").c_str(), &before), 0);
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // No unmount command is run here: the mount has to disappear without help from the user or
    // from the dead daemon.
    EXPECT_TRUE(eventually([&] { return !isMounted(mountPoint); }))
        << "a dead mount is left behind";

    Outcome again = finder({"mount", mountPoint});
    ASSERT_EQ(again.status, 0) << again.err;
    struct stat after {};
    ASSERT_EQ(::stat((mountPoint / "Internal" / "a.txt").c_str(), &after), 0);
    // The inode number has to survive the restart, which shows that the second daemon went on with
    // the stored replica instead of building a new one.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the replica was not reused";
}

TEST_F(ProgramTest, TheDaemonLogsToAFileOfItsStateFolderWithoutTheToken) {
    if (::access("/run/systemd/journal/socket", W_OK) == 0)
        GTEST_SKIP() << "a journal runs here: the daemon logs there, not to a file";
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    fs::path log = scratch / "xdg-state" / "zolvin-finder" / "phone" / "daemon.log";
    // Taking the phone away gives the daemon something to log that the test can wait for.
    gate->close();
    EXPECT_TRUE(eventually([&] {
        // The existence check comes first because the log may not have been made yet when the
        // first attempt runs.
        return fs::exists(log) &&
               readFile(log).find("the phone cannot be reached") != std::string::npos;
    })) << (fs::exists(log) ? readFile(log) : "no " + log.string());
    std::string lines = readFile(log);
    EXPECT_NE(lines.find("started for phone"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(token), std::string::npos) << "the token is in the log";
    // Compares the whole set of permission bits, so the mode must be exactly 0600: a bit for group
    // or others fails the test.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    gate->open();
}

// Goes through the reasons for refusing a mount: an unsuitable folder, a folder already mounted,
// and a phone that is away with no replica to fall back on.
TEST_F(ProgramTest, RefusesWithOneClearLine) {
    fs::create_directories(scratch / "full");
    writeFile(scratch / "full" / "x", "x");
    writeFile(scratch / "file", "f");
    struct Case {
        const char* what;
        fs::path mountPoint;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"missing", scratch / "missing", "No such file or directory"},
        {"a file", scratch / "file", "is not a folder"},
        {"not empty", scratch / "full", "is not empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome run = finder({"mount", c.mountPoint});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Exactly one newline, so the message is a single finished line without a trace or usage
        // text after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }

    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    Outcome twice = finder({"mount", mountPoint});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("already mounted"), std::string::npos) << twice.err;
    // The daemon must be gone before its state folder is removed below.
    ASSERT_EQ(finder({"unmount", mountPoint}).status, 0);

    // No phone and no replica yet: nothing to show.
    fs::remove_all(scratch / "xdg-state");
    // The mounts above left a replica in the state folder; with that removed and the gate closed,
    // neither source of a listing remains.
    gate->close();
    Outcome away = finder({"mount", mountPoint});
    EXPECT_EQ(away.status, 1);
    EXPECT_NE(away.err.find("cannot be reached"), std::string::npos) << away.err;
    EXPECT_FALSE(isMounted(mountPoint));
}

// A big file whose bytes tell their offsets apart, made outside the mount.
fs::path makeBig(const fs::path& where, std::size_t mib) {
    std::string block(1 << 20, '\0');
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < mib; ++i) {
        // Each 8-byte slot holds its own number as seven hex digits and the closing zero byte. In
        // block 1 at j = 16 that is (1048576 + 16) / 8 = 131074, written as 0020002. The modulo
        // keeps the number within seven digits; at 96 MiB there are 12582912 slots, so none
        // repeats.
        for (std::size_t j = 0; j < block.size(); j += 8)
            std::snprintf(block.data() + j, 8, "%07zx", (i * block.size() + j) / 8 % 0xfffffff);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return where;
}

// Compares through cmp, so big files are not loaded into the test. A missing file makes cmp fail
// and counts as different. The paths stand in single quotes for the shell and must not contain
// one.
bool sameBytes(const fs::path& a, const fs::path& b) {
    std::string command = "cmp -s '" + a.string() + "' '" + b.string() + "'";
    return std::system(command.c_str()) == 0;
}

TEST_F(ProgramTest, ChangesClosedBeforeAKillArriveOnceAfterTheNextMount) {
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    // Lists the folder while the phone still answers, so that the writes after the gate closes
    // work on a folder the replica knows.
    ASSERT_EQ(namesIn(mountPoint / "Internal"), std::vector<std::string>{"a.txt"});
    gate->close();  // nothing can leave before the kill
    writeFile(mountPoint / "Internal" / "kept.txt", "closed before kill -9");
    writeFile(mountPoint / "Internal" / "a.txt", "changed before kill -9");
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !isMounted(mountPoint); }));
    // Confirms that the kill came before anything was sent; otherwise the arrival below would
    // prove nothing about the stored queue.
    EXPECT_FALSE(fs::exists(phone / "Internal" / "kept.txt"));
    gate->open();

    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    EXPECT_TRUE(eventually([&] {
        return fs::exists(phone / "Internal" / "kept.txt") &&
               readFile(phone / "Internal" / "kept.txt") == "closed before kill -9" &&
               readFile(phone / "Internal" / "a.txt") == "changed before kill -9";
    }));
    ASSERT_EQ(finder({"unmount", mountPoint}).status, 0);
    // The exact list of names also rules out a second copy of either file under another name.
    EXPECT_EQ(namesIn(phone / "Internal"), (std::vector<std::string>{"a.txt", "kept.txt"}));
}

// Small files are journaled with their bytes in their rows and their staged
// copies are not synced: a power cut may take those copies. Here the daemon
// is killed and the copies are then spoiled (as unsynced bytes may be after
// a power cut); the next mount still sends every file once, whole.
TEST_F(ProgramTest, SmallFilesClosedBeforeAKillArriveWholeEvenWhenTheirStagedCopiesAreLost) {
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    ASSERT_EQ(namesIn(mountPoint / "Internal"), std::vector<std::string>{"a.txt"});
    // One change to an existing file and three new files of 0, 4096 and 65536 bytes. The empty one
    // shows that having no bytes is kept apart from having lost them.
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"a.txt", "an existing file changed"},
        {"empty.txt", ""},
        {"four.bin", std::string(4096, 'f')},
        {"limit.bin", std::string(64 * 1024, 'l')},
    };
    gate->close();  // nothing can leave before the kill
    for (const auto& c : cases) writeFile(mountPoint / "Internal" / c.name, c.contents);
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !isMounted(mountPoint); }));
    std::size_t spoiled = 0;
    for (const auto& e : fs::recursive_directory_iterator(scratch / "xdg-state")) {
        // Touches only regular files that lie directly in a folder named staged, so the journal
        // itself stays whole.
        if (!e.is_regular_file() || e.path().parent_path().filename() != "staged") continue;
        // Other bytes are written rather than the file removed, so an upload taken from a staged
        // copy would show up as wrong contents on the phone.
        writeFile(e.path(), "lost in the power cut");
        ++spoiled;
    }
    // One per file, and the empty files made ahead for the next ones.
    EXPECT_GE(spoiled, std::size(cases));
    gate->open();

    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    // Unmounting without --now returns after the queue is sent, so the phone's files can be
    // compared at once, without polling.
    Outcome unmount = finder({"unmount", mountPoint});
    ASSERT_EQ(unmount.status, 0) << unmount.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(readFile(phone / "Internal" / c.name) == c.contents);
    }
    EXPECT_EQ(namesIn(phone / "Internal"),
              (std::vector<std::string>{"a.txt", "empty.txt", "four.bin", "limit.bin"}));
}

TEST_F(ProgramTest, AFileKilledInTheMiddleOfItsUploadArrivesOnceAndWhole) {
    // The upload has to last long enough for a separate status command to catch it under way,
    // hence 96 MiB.
    fs::path source = makeBig(scratch / "big.src", 96);
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    fs::copy_file(source, mountPoint / "Internal" / "big.bin");
    // Killed while the phone receives it.
    bool sending = eventually(
        [&] {
            // Every attempt starts the program anew and reads its report, so the upload is seen
            // just as a user would see it.
            return finder({"status", mountPoint}).out.find("\"sending\":true") != std::string::npos;
        },
        std::chrono::seconds(20));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(sending) << "the upload was never seen under way";
    ASSERT_TRUE(eventually([&] { return !isMounted(mountPoint); }));

    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    // unmount waits for the queue: once it returns, the file is there.
    Outcome unmount = finder({"unmount", mountPoint});
    ASSERT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_TRUE(sameBytes(source, phone / "Internal" / "big.bin"));
    // Waits for exactly these two names, so a partial file left from the broken upload or a second
    // copy of it fails the test.
    EXPECT_TRUE(eventually([&] {
        return namesIn(phone / "Internal") == std::vector<std::string>{"a.txt", "big.bin"};
    })) << ::testing::PrintToString(namesIn(phone / "Internal"));
}

// Covers both ways of unmounting with a change still queued: the plain one sends it first, --now
// leaves it in the stored state for a later daemon.
TEST_F(ProgramTest, UnmountWaitsForTheQueueAndNowKeepsItForTheNextMount) {
    fs::path source = makeBig(scratch / "wait.src", 32);
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    fs::copy_file(source, mountPoint / "Internal" / "waited.bin");
    Outcome unmount = finder({"unmount", mountPoint});
    ASSERT_EQ(unmount.status, 0) << unmount.err;
    // Compared right after the command returns, as the plain unmount must not finish before the
    // phone has the whole file.
    EXPECT_TRUE(sameBytes(source, phone / "Internal" / "waited.bin"));

    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    ASSERT_FALSE(namesIn(mountPoint / "Internal").empty());
    // With the gate closed the new file cannot slip out before the unmount, so its absence on the
    // phone below is certain.
    gate->close();
    writeFile(mountPoint / "Internal" / "later.txt", "sent by the next mount");
    Outcome now = finder({"unmount", "--now", mountPoint});
    ASSERT_EQ(now.status, 0) << now.err;
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_FALSE(fs::exists(phone / "Internal" / "later.txt"));
    gate->open();
    Outcome again = finder({"mount", mountPoint});
    ASSERT_EQ(again.status, 0) << again.err;
    // The plain unmount serves as the wait for the queue, so the file can be read from the phone
    // straight after it.
    ASSERT_EQ(finder({"unmount", mountPoint}).status, 0);
    EXPECT_EQ(readFile(phone / "Internal" / "later.txt"), "sent by the next mount");
}

}  // namespace
// A file held open for writing is never sent before it is closed, so waiting
// for the queue would never end: unmount says the mount is busy and leaves it
// mounted; --now unmounts and the next mount sends what was written.
TEST_F(ProgramTest, UnmountIsBusyWhileAFileIsHeldOpenForWriting) {
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    int fd = ::open((mountPoint / "Internal" / "held.txt").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "written while held", 18), 18);

    // The descriptor is still open here, and the command has to come back with status 1 instead of
    // waiting for a close.
    Outcome busy = finder({"unmount", mountPoint});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("busy: 1 file is still open for writing"), std::string::npos)
        << busy.err;
    EXPECT_TRUE(isMounted(mountPoint));

    // Also runs with the descriptor open. It is closed only after the mount is gone, so what was
    // written must have been kept without a normal close.
    Outcome now = finder({"unmount", "--now", mountPoint});
    ASSERT_EQ(now.status, 0) << now.err;
    EXPECT_FALSE(isMounted(mountPoint));
    ::close(fd);
    EXPECT_FALSE(fs::exists(phone / "Internal" / "held.txt"));
    // A mount followed by a plain unmount is enough to send what the earlier daemon left behind.
    ASSERT_EQ(finder({"mount", mountPoint}).status, 0);
    ASSERT_EQ(finder({"unmount", mountPoint}).status, 0);
    EXPECT_EQ(readFile(phone / "Internal" / "held.txt"), "written while held");
}

}  // namespace zk::host::testing
