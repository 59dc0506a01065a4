#include "Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "FileProviderExtension.h"

namespace zk::host::testing {

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

int errnoOf(int result) {
    return result == 0 ? 0 : errno;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool isMounted(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string want = " " + path.string() + " ";
    while (std::getline(in, line))
        if (line.find(want) != std::string::npos) return true;
    return false;
}

void MountTest::SetUp() {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse here: real mounts cannot be tested";
    std::string pattern = (fs::temp_directory_path() / "zolvin-host-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
    phone = scratch / "phone";
    mountPoint = scratch / "mnt";
    fs::create_directories(phone / "Internal");
    fs::create_directories(phone / "SD");
    fs::create_directories(mountPoint);
    fs::create_directories(scratch / "service-state");
    startService();
}

void MountTest::TearDown() {
    if (scratch.empty()) return;
    unmount();
    zk::fp::installManagerLookup(std::move(previousLookup));
    gate.reset();
    stopService();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

void MountTest::startService(std::size_t historyLimit) {
    zolvin::service::ServiceOptions o;
    o.root = phone;
    o.stateDir = scratch / "service-state";
    o.token = token;
    o.historyLimit = historyLimit;
    service = std::make_unique<zolvin::service::PhoneService>(std::move(o));
    gate = std::make_unique<Gate>(service->port());
    runner = std::thread([s = service.get()] { s->run(); });
}

void MountTest::stopService() {
    if (!service) return;
    service->stop();
    runner.join();
    service.reset();
}

void MountTest::mount(std::chrono::milliseconds poll) {
    zk::fp::Domain domain;
    domain.identifier = "phone";
    domain.displayName = "Phone";
    domain.userInfo = zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(gate->port()))},
                                     {"token", zk::Value(token)}};
    MountOptions options;
    options.mountPoint = mountPoint;
    options.stateFolder = stateFolder();
    options.poll = poll;
    options.callDeadline = std::chrono::seconds(5);
    options.quietLimit = quietLimit;
    auto extension = zolvin::makeExtension(domain);
    content = std::make_shared<ContentStore>(extension, (scratch / "cache").string(),
                                             std::uint64_t{1} << 30);
    // Fetched contents land in the store's own folder, as the daemon sets up.
    class Folder : public zk::fp::Manager {
      public:
        explicit Folder(std::string f) : folder_(std::move(f)) {}
        std::string temporaryDirectoryURL() const override { return folder_; }

      private:
        std::string folder_;
    };
    auto manager = std::make_shared<const Folder>(content->temporaryFolder());
    auto previous = zk::fp::installManagerLookup(
        [manager](const zk::fp::Domain&) -> std::shared_ptr<const zk::fp::Manager> {
            return manager;
        });
    if (!previousLookup) previousLookup = std::move(previous);
    options.content = content;
    mounted = std::make_unique<Mount>(extension, options);
    mounted->start();
}

void MountTest::unmount() {
    mounted.reset();
    content.reset();
}

}  // namespace zk::host::testing
