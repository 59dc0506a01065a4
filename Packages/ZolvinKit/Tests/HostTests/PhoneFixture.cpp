#include "PhoneFixture.h"

#include <chrono>
#include <fstream>
#include <random>

#include "FinderClient.h"
#include "Tasks/Task.h"

namespace hosttest {

namespace {

constexpr const char* kToken = "host-test-token-7c1d";

class FixedManager : public zk::fp::Manager {
  public:
    explicit FixedManager(std::string directory) : directory_(std::move(directory)) {}
    std::string temporaryDirectoryURL() const override { return directory_; }

  private:
    std::string directory_;
};

}  // namespace

Scratch::Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zolvin-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

PhoneTest::PhoneTest() {
    fs::create_directories(root / "Internal");
    zolvin::service::ServiceOptions options;
    options.root = root;
    options.stateDir = scratch.path() / "state";
    options.token = kToken;
    service_ = std::make_unique<zolvin::service::PhoneService>(options);
    runner_ = std::thread([s = service_.get()] { s->run(); });
    auto manager = std::make_shared<const FixedManager>(temporary.string());
    previous_ = zk::fp::installManagerLookup(
        [manager](const zk::fp::Domain&) -> std::shared_ptr<const zk::fp::Manager> {
            return manager;
        });
    extension = zolvin::makeExtension(zk::fp::Domain{
        "phone-1", "My Phone",
        zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(service_->port()))},
                       {"token", zk::Value(kToken)}}});
}

PhoneTest::~PhoneTest() {
    stopService();
    zk::fp::installManagerLookup(std::move(previous_));
}

void PhoneTest::stopService() {
    if (!service_) return;
    service_->stop();
    runner_.join();
    service_.reset();
}

zolvin::PhoneEntry PhoneTest::put(const std::string& name, const std::string& bytes) {
    writeFile(root / "Internal" / name, bytes);
    const zolvin::FinderClient& client = *extension->client();
    // The service learns of new files through inotify: look until it lists
    // this one (at most ten seconds).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::string storage;
        for (const auto& e : zk::blockOn(client.list("root")).items)
            if (e.name == "Internal") storage = e.id;
        for (const auto& e : zk::blockOn(client.list(storage)).items)
            if (e.name == name && e.size == bytes.size()) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << name << " never listed";
    return {};
}

}  // namespace hosttest
