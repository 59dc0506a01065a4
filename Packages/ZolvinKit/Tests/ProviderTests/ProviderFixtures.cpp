#include "ProviderFixtures.h"

#include <unistd.h>

#include <fstream>
#include <latch>
#include <random>

#include "Logging/Logger.h"
#include "Tasks/ThreadPool.h"

namespace providertest {

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zk-provider-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDirectory::files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string ScratchDirectory::write(const std::string& name, const std::string& bytes) const {
    auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return file.string();
}

LogCapture::LogCapture()
    : sink_([this](const zk::LogRecord& r) {
          std::lock_guard lock(mutex_);
          records_.push_back(r);
      }) {}

std::vector<zk::LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::providerMessages() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.subsystem == zk::subsystemIdentifier() && r.category == "provider")
            out.push_back(r.message);
    return out;
}

namespace {

struct FixedManager : zk::fp::Manager {
    std::optional<std::string> directory;
    explicit FixedManager(std::optional<std::string> d) : directory(std::move(d)) {}
    std::string temporaryDirectoryURL() const override {
        if (!directory) throw zk::PlatformError(zk::kCocoaErrorDomain, 4);
        return *directory;
    }
};

}  // namespace

ManagerScope::ManagerScope(std::optional<std::string> directory) {
    auto manager = std::make_shared<const FixedManager>(std::move(directory));
    previous_ = zk::fp::installManagerLookup(
        [manager](const zk::fp::Domain&) -> std::shared_ptr<const zk::fp::Manager> {
            return manager;
        });
}

ManagerScope::~ManagerScope() {
    zk::fp::installManagerLookup(std::move(previous_));
}

NoManagerScope::NoManagerScope() : previous_(zk::fp::installManagerLookup({})) {}
NoManagerScope::~NoManagerScope() {
    zk::fp::installManagerLookup(std::move(previous_));
}

struct PoolPause::Latches {
    explicit Latches(std::ptrdiff_t threads) : started(threads) {}
    std::latch started;
    std::latch released{1};
    bool resumed = false;  // only touched by the pausing thread
};

PoolPause::PoolPause() {
    auto& pool = zk::ThreadPool::shared();
    latches_ = std::make_shared<Latches>(static_cast<std::ptrdiff_t>(pool.size()));
    for (std::size_t i = 0; i < pool.size(); ++i) {
        pool.post(std::function<void()>([latches = latches_] {
            latches->started.count_down();
            latches->released.wait();
        }));
    }
    latches_->started.wait();
}

void PoolPause::resume() {
    if (latches_->resumed) return;
    latches_->resumed = true;
    latches_->released.count_down();
}

}  // namespace providertest
