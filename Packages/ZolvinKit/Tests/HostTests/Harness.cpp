/*
 * Runs the pieces a host test needs: child processes, checks on mounts, and the chain from service
 * through gate and provider to a mount. SetUp makes the folders and starts the service with its
 * gate; the test calls mount() itself when its files are ready. TearDown takes the chain apart
 * from the mount back to the scratch folder, so nothing is removed while a later piece still uses
 * it.
 */
#include "Harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "FileProviderExtension.h"

namespace zk::host::testing {

int errnoOf(int result) {
    // errno is read only here, so pass the call itself as the argument, with no other call in
    // between.
    return result == 0 ? 0 : errno;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look counts a condition that came true during the final sleep, and checks once even
    // with a zero deadline.
    return condition();
}

bool isMounted(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // The kernel writes space, tab, newline and backslash as octal escapes.
    std::string want = " ";
    // The spaces around the path keep /tmp/mnt from matching /tmp/mnt2. A folder "/tmp/my dir" is
    // searched for as "/tmp/my\040dir", space being octal 040.
    for (char c : path.string()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
            want += escaped;
        } else {
            want += c;
        }
    }
    want += " ";
    while (std::getline(in, line))
        if (line.find(want) != std::string::npos) return true;
    return false;
}

pid_t spawnFinder(std::vector<std::string> args, const std::function<void()>& prepare,
                  const fs::path& out, const fs::path& err) {
    // execv takes the program's path from argv[0], so it goes in front of the caller's arguments.
    args.insert(args.begin(), ZOLVIN_FINDER_PROGRAM);
    pid_t child = fork();
    if (child == 0) {
        prepare();
        // _exit skips the exit handlers and stdio buffers inherited from the test process. Status
        // 126 means the output files could not be opened, 127 that the program could not be run.
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

Finished finish(pid_t child, const fs::path& out, const fs::path& err) {
    Finished run;
    // Waiting first means the files are read only after the child has ended.
    waitpid(child, &run.status, 0);
    run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// The thread uses a plain pointer to the service, which stays valid because stop() joins the
// thread before destroying it.
RunningService::RunningService(zolvin::service::ServiceOptions options)
    : service_(std::make_unique<zolvin::service::PhoneService>(std::move(options))),
      runner_([s = service_.get()] { s->run(); }) {}

void RunningService::stop() {
    // A second call does nothing, so a test may stop the service before the destructor does.
    if (!service_) return;
    service_->stop();
    runner_.join();
    service_.reset();
}

zk::fp::Domain serviceDomain(std::string identifier, std::string displayName, std::uint16_t port,
                             const std::string& token) {
    return zk::fp::Domain{std::move(identifier), std::move(displayName),
                          zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(port))},
                                         {"token", zk::Value(token)}}};
}

void MountTest::SetUp() {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse here: real mounts cannot be tested";
    scratchFolder.emplace();
    scratch = scratchFolder->path();
    phone = scratch / "phone";
    mountPoint = scratch / "mnt";
    fs::create_directories(phone / "Internal");
    fs::create_directories(phone / "SD");
    fs::create_directories(mountPoint);
    fs::create_directories(scratch / "service-state");
    startService();
}

void MountTest::TearDown() {
    // scratch stays empty when SetUp skipped, and then there is nothing to take down.
    if (scratch.empty()) return;
    unmount();
    manager.reset();
    gate.reset();
    stopService();
    scratchFolder.reset();
}

void MountTest::startService(std::size_t historyLimit) {
    zolvin::service::ServiceOptions o;
    o.root = phone;
    o.stateDir = scratch / "service-state";
    o.token = token;
    o.historyLimit = historyLimit;
    service.emplace(std::move(o));
    // A new gate gets its own port, so a mount made before a restart still points at the old one;
    // call mount() again afterwards.
    gate = std::make_unique<Gate>(service->port());
}

void MountTest::stopService() {
    service.reset();
}

void MountTest::mount(std::chrono::milliseconds poll) {
    MountOptions options;
    options.mountPoint = mountPoint;
    options.stateFolder = stateFolder();
    options.poll = poll;
    options.callDeadline = std::chrono::seconds(5);
    options.quietLimit = quietLimit;
    auto extension = zolvin::makeExtension(serviceDomain("phone", "Phone", gate->port(), token));
    content = std::make_shared<ContentStore>(extension, (scratch / "cache").string(),
                                             std::uint64_t{1} << 30);
    // Fetched contents land in the store's own folder, as the daemon sets up.
    manager.reset();
    manager.emplace(content->temporaryFolder());
    options.content = content;
    mounted =
        std::make_unique<Mount>(wrapExtension ? wrapExtension(extension) : extension, options);
    // mounted already owns the Mount here, so if start() throws, TearDown still destroys it.
    mounted->start();
}

void MountTest::unmount() {
    // The mount goes first because it uses the content store.
    mounted.reset();
    content.reset();
}

void ProgramFixture::SetUp() {
    MountTest::SetUp();
    // A skip returns only from the base SetUp. Without this check the empty scratch would put the
    // token file in the working directory.
    if (IsSkipped()) return;
    writeFile(scratch / "token", token + "\n");
    writeFile(phone / "Internal" / "a.txt", "a");
}

}  // namespace zk::host::testing
