// The mounter as the user service runs it: zolvin-finder mounter in a
// process of its own, driven only through the registry (zolvin-finder
// domain add / remove), against the reference service.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Bookmarks.h"
#include "Harness.h"
#include "PrivateBus.h"
#include "TestSupport.h"

namespace zk::host::testing {
namespace {

// The mounter's steps (inotify, a tick, a mount, a poll) run in another
// process; under the sanitizers on a loaded machine they take seconds.
constexpr auto kMountDeadline = std::chrono::seconds(30);

class MounterTest : public ProgramFixture {
  protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (IsSkipped()) return;
        phones = scratch / "Phones";
        busAddress = "unix:path=" + (scratch / "no-bus").string();
        gtkBookmarks = scratch / "xdg-config" / "gtk-3.0" / "bookmarks";
        fs::create_directories(gtkBookmarks.parent_path());
        writeFile(gtkBookmarks, theirs);
    }
    void TearDown() override {
        stopMounter();
        MountTest::TearDown();
    }

    // The child's environment: every folder of the user in the scratch
    // folder, and a session bus that is not there (notifications are
    // logged).
    void environment() {
        setenv("HOME", (scratch / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch / "xdg-config").c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch / "xdg-data").c_str(), 1);
        setenv("XDG_STATE_HOME", (scratch / "xdg-state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (scratch / "xdg-cache").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    }

    pid_t spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
        return spawnFinder(
            std::move(args), [this] { environment(); }, out, err);
    }

    Finished finder(std::vector<std::string> args) {
        pid_t child = spawn(std::move(args), scratch / "out", scratch / "err");
        return finish(child, scratch / "out", scratch / "err");
    }

    void startMounter() {
        mounter = spawn({"mounter", "--folder", phones.string(), "--poll", "0.2"},
                        scratch / "mounter.out", scratch / "mounter.err");
    }
    // SIGTERM, as systemd stops the service; the exit status.
    int stopMounter() {
        if (mounter <= 0) return -1;
        ::kill(mounter, SIGTERM);
        int status = 0;
        waitpid(mounter, &status, 0);
        mounter = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Finished add(const std::string& id, const std::string& name, std::uint16_t port) {
        return finder({"domain", "add", "--identifier", id, "--display-name", name, "--port",
                       std::to_string(port), "--token-file", (scratch / "token").string()});
    }

    std::string log() { return readFile(scratch / "mounter.err"); }

    const std::string theirs = "file:///home/ann/Music\nsftp://nas/srv NAS\n";
    fs::path phones;
    fs::path gtkBookmarks;
    pid_t mounter = -1;
    std::string busAddress;  // the mounter's session bus
};

TEST_F(MounterTest, MountsWhatIsRegisteredFollowsANewPortAndUnmountsWhatIsRemoved) {
    startMounter();
    Finished added = add("pixel", "Pixel 7", gate->port());
    ASSERT_EQ(added.status, 0) << added.err;

    fs::path folder = phones / "Pixel 7";
    ASSERT_TRUE(eventually([&] { return isMounted(folder); }, kMountDeadline)) << log();
    EXPECT_EQ(namesIn(folder / "Internal"), (std::vector<std::string>{"a.txt"}));
    // Bookmarked while mounted, after the person's own entries.
    fs::path places = scratch / "xdg-data" / "user-places.xbel";
    EXPECT_TRUE(eventually([&] {
        return fs::exists(places) &&
               readFile(places).find(fileURI(folder.string())) != std::string::npos;
    }));
    EXPECT_EQ(readFile(gtkBookmarks), theirs + fileURI(folder.string()) + " Pixel 7\n");

    // A second phone with the same name gets a folder of its own.
    ASSERT_EQ(add("tablet", "Pixel 7", gate->port()).status, 0);
    fs::path second = phones / "Pixel 7 (2)";
    ASSERT_TRUE(eventually([&] { return isMounted(second); }, kMountDeadline)) << log();
    std::string both =
        theirs + fileURI(folder.string()) + " Pixel 7\n" + fileURI(second.string()) + " Pixel 7\n";
    EXPECT_TRUE(eventually([&] { return readFile(gtkBookmarks) == both; }))
        << readFile(gtkBookmarks);

    Finished status = finder({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    for (const std::string& part :
         std::vector<std::string>{"\"identifier\":\"pixel\"", "\"mounted\":true",
                                  "\"mountPoint\":\"" + folder.string() + "\"", "\"online\":true"})
        EXPECT_NE(status.out.find(part), std::string::npos) << part << " in " << status.out;

    // The companion application came back on another port: the mount stays
    // and reaches the phone there.
    Gate moved(service->port());
    ASSERT_EQ(add("pixel", "Pixel 7", moved.port()).status, 0);
    ASSERT_TRUE(eventually([&] {
        return log().find("now uses port " + std::to_string(moved.port())) != std::string::npos;
    })) << log();
    gate->close();
    writeFile(phone / "Internal" / "b.txt", "made on the phone");
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "Internal" / "b.txt"); })) << log();
    EXPECT_EQ(readFile(folder / "Internal" / "b.txt"), "made on the phone");
    EXPECT_TRUE(isMounted(folder));

    // Removed: what was written just before reaches the phone first; then
    // unmounted, its folder and its bookmark gone, the person's entries left
    // byte for byte.
    std::string big(32 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    writeFile(folder / "Internal" / "written-last.bin", big);
    Finished removed = finder({"domain", "remove", "pixel"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_TRUE(eventually([&] { return !isMounted(folder); })) << log();
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
    EXPECT_TRUE(readFile(phone / "Internal" / "written-last.bin") == big)
        << "the upload did not drain before the unmount";
    EXPECT_EQ(readFile(gtkBookmarks), theirs + fileURI(second.string()) + " Pixel 7\n");

    EXPECT_EQ(stopMounter(), 0) << log();
    EXPECT_FALSE(isMounted(second));
    EXPECT_EQ(readFile(gtkBookmarks), theirs);
    EXPECT_EQ(log().find(token), std::string::npos) << "the token reached the log";
}

TEST_F(MounterTest, AConflictKeptAndThePhoneGoingAwayAndBackAreToldToTheDesktop) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    RecordingNotificationService desktop(bus.address());
    ASSERT_TRUE(desktop.ready());
    busAddress = bus.address();
    writeFile(phone / "Internal" / "notes.txt", "phone: first");
    // The phone's SD card with 256 KiB free, where the machine allows it.
    fs::path sd = phone / "SD";
    bool small = ::mount("tmpfs", sd.c_str(), "tmpfs", 0, "size=256k") == 0;
    struct Unmount {
        fs::path p;
        bool on;
        ~Unmount() {
            if (on) ::umount2(p.c_str(), MNT_DETACH);
        }
    } unmountLater{sd, small};
    startMounter();
    ASSERT_EQ(add("pixel", "Pixel 7", gate->port()).status, 0);
    fs::path folder = phones / "Pixel 7";
    ASSERT_TRUE(eventually([&] { return isMounted(folder); }, kMountDeadline)) << log();

    // Changed on both sides: both copies are kept, and the person is told.
    int fd = ::open((folder / "Internal" / "notes.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "ours!", 5, 0), 5);
    writeFile(phone / "Internal" / "notes.txt", "phone: second, longer");
    writeFile(phone / "Internal" / "marker", "m");
    ASSERT_TRUE(
        eventually([&] { return fs::exists(folder / "Internal" / "marker"); }, kMountDeadline));
    ::close(fd);
    const std::string conflict =
        "ZolvinKit|Pixel 7: conflict kept|Both copies were kept; zolvin-finder status lists them.";
    ASSERT_TRUE(eventually([&] { return desktop.shown() == std::vector<std::string>{conflict}; },
                           kMountDeadline))
        << log();

    // An upload the phone refuses (it has 256 KiB free): told too.
    std::vector<std::string> told{conflict};
    if (small) {
        writeFile(folder / "SD" / "big.bin", std::string(1 << 20, 'b'));
        told.push_back(
            "ZolvinKit|Pixel 7: an upload was refused|The file is kept on this computer; "
            "zolvin-finder status lists it.");
        ASSERT_TRUE(eventually([&] { return desktop.shown() == told; }, kMountDeadline)) << log();
    }

    gate->close();
    told.push_back("ZolvinKit|Pixel 7 is offline|Cached files stay readable.");
    ASSERT_TRUE(eventually([&] { return desktop.shown() == told; }, kMountDeadline)) << log();
    gate->open();
    told.push_back("ZolvinKit|Pixel 7 is back|The phone answers again.");
    EXPECT_TRUE(eventually([&] { return desktop.shown() == told; }, kMountDeadline)) << log();
    EXPECT_EQ(stopMounter(), 0);
}

TEST_F(MounterTest, RegistryCommandsRefuseBadInputAndNeverShowTheToken) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"domain", "add", "--identifier", "x", "--port", "80"}, "go together"},
        {{"domain", "add", "--identifier", "x", "--port", "80", "--token-file", "/nonexistent"},
         "/nonexistent"},
        {{"domain", "add", "--identifier", "x", "--port", "99999", "--token-file",
          (scratch / "token").string()},
         "65535"},
        {{"domain", "remove", "never-added"}, "is not registered"},
        {{"domain", "rename"}, "unknown action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Finished run = finder(c.args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    ASSERT_EQ(add("pixel", "Pixel 7", 8123).status, 0);
    Finished list = finder({"domain", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\"tokenFile\":\"" + (scratch / "token").string() + "\""),
              std::string::npos)
        << list.out;
    EXPECT_EQ(list.out.find(token), std::string::npos);
}

TEST(MounterUnit, TheUserUnitPassesSystemdAnalyzeVerify) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    zk::testing::ScratchFolder runtime;
    std::string command = "XDG_RUNTIME_DIR=" + runtime.path().string() +
                          " systemd-analyze --user verify --man=no " ZOLVIN_MOUNTER_TEST_UNIT
                          " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << output;
    // Warnings (an unknown key, a missing program) do not fail verify.
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace zk::host::testing
