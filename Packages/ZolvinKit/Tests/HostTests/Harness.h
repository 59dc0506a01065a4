#pragma once
// What the host tests share: a scratch folder holding the phone's folder,
// the service's state and the host's state; the reference service running
// in this process on a free port; and a real mount of it through /dev/fuse.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ContentStore.h"
#include "FileProvider/Domain.h"
#include "FileProvider/ReplicatedExtension.h"
#include "Gate.h"
#include "ManagerScope.h"
#include "Mount.h"
#include "PhoneService.h"
#include "TestSupport.h"

namespace zk::host::testing {

namespace fs = std::filesystem;

using zk::testing::ManagerScope;
using zk::testing::namesIn;
using zk::testing::readFile;
using zk::testing::writeFile;

// errno of the failed call, 0 when it succeeded.
int errnoOf(int result);

// Polls the condition until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// True when path is a mount point in /proc/self/mountinfo.
bool isMounted(const fs::path& path);

// zolvin-finder run in a process of its own: the exit status (-1 when it
// did not exit) and what it wrote.
struct Finished {
    int status = -1;
    std::string out, err;
};
// Starts zolvin-finder with `args` in a child, which calls `prepare` (to set
// its environment) before it runs the program, with stdout and stderr going
// to the files. The child's pid.
pid_t spawnFinder(std::vector<std::string> args, const std::function<void()>& prepare,
                  const fs::path& out, const fs::path& err);
// Waits for the child and reads what it wrote.
Finished finish(pid_t child, const fs::path& out, const fs::path& err);
// The reference service, running in this process on a free port until
// stopped or destroyed.
class RunningService {
  public:
    explicit RunningService(zolvin::service::ServiceOptions options);
    ~RunningService() { stop(); }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    std::uint16_t port() const { return service_->port(); }
    void stop();

  private:
    std::unique_ptr<zolvin::service::PhoneService> service_;
    std::thread runner_;
};

// A domain whose provider reaches the service on 127.0.0.1:`port`.
zk::fp::Domain serviceDomain(std::string identifier, std::string displayName, std::uint16_t port,
                             const std::string& token);

class MountTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The service over `phone` on a free port, reached through `gate`.
    void startService(std::size_t historyLimit = 100000);
    void stopService();
    // Mounts `mountPoint` in this process. Throws MountError.
    void mount(std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    void unmount();
    // The domain's state folder.
    fs::path stateFolder() const { return scratch / "host-state" / "phone"; }

    std::optional<zk::testing::ScratchFolder> scratchFolder;  // made once /dev/fuse is there
    fs::path scratch;                                         // scratchFolder's path
    fs::path phone;                                           // the folder the service serves
    fs::path mountPoint;                                      // where the phone is mounted
    std::string token = "host-test-token-0123456789";
    // How long a call waits before it asks whether the phone still answers.
    std::chrono::milliseconds quietLimit = MountOptions{}.quietLimit;
    std::unique_ptr<Gate> gate;  // the host reaches the service through it
    std::optional<RunningService> service;
    std::shared_ptr<ContentStore> content;
    std::unique_ptr<Mount> mounted;
    // When set before mount(): the mount reaches the phone through what it
    // makes of the provider (the content store keeps the provider itself).
    std::function<std::shared_ptr<zk::fp::ReplicatedExtension>(
        std::shared_ptr<zk::fp::ReplicatedExtension>)>
        wrapExtension;
    std::optional<ManagerScope> manager;  // while mounted: the content store's folder
};

// For the tests that run zolvin-finder as a program: the token in the file
// scratch/token, and one file on the phone, Internal/a.txt ("a").
class ProgramFixture : public MountTest {
  protected:
    void SetUp() override;
};

// Forwards every call to `inner`; a test's wrapper overrides only the calls
// it changes.
template <class Inner = zk::fp::ReplicatedExtension>
class ForwardingExtension : public zk::fp::ReplicatedExtension {
  public:
    explicit ForwardingExtension(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    const std::shared_ptr<Inner>& inner() const { return inner_; }

    void invalidate() override { inner_->invalidate(); }
    std::shared_ptr<zk::Progress> item(const zk::fp::ItemIdentifier& identifier,
                                       const zk::fp::Request& request,
                                       zk::fp::ItemCompletion completion) override {
        return inner_->item(identifier, request, std::move(completion));
    }
    std::shared_ptr<zk::fp::Enumerator> enumerator(const zk::fp::ItemIdentifier& container,
                                                   const zk::fp::Request& request) override {
        return inner_->enumerator(container, request);
    }
    std::shared_ptr<zk::Progress> fetchContents(
        const zk::fp::ItemIdentifier& identifier, std::optional<zk::fp::ItemVersion> version,
        const zk::fp::Request& request, zk::fp::FetchContentsCompletion completion) override {
        return inner_->fetchContents(identifier, std::move(version), request,
                                     std::move(completion));
    }
    std::shared_ptr<zk::Progress> createItem(std::shared_ptr<const zk::fp::Item> t,
                                             zk::fp::ItemFields f, std::optional<std::string> c,
                                             zk::fp::CreateItemOptions o, const zk::fp::Request& r,
                                             zk::fp::ItemChangeCompletion h) override {
        return inner_->createItem(std::move(t), f, std::move(c), o, r, std::move(h));
    }
    std::shared_ptr<zk::Progress> modifyItem(std::shared_ptr<const zk::fp::Item> i,
                                             zk::fp::ItemVersion v, zk::fp::ItemFields f,
                                             std::optional<std::string> c,
                                             zk::fp::ModifyItemOptions o, const zk::fp::Request& r,
                                             zk::fp::ItemChangeCompletion h) override {
        return inner_->modifyItem(std::move(i), std::move(v), f, std::move(c), o, r, std::move(h));
    }
    std::shared_ptr<zk::Progress> deleteItem(const zk::fp::ItemIdentifier& i, zk::fp::ItemVersion v,
                                             zk::fp::DeleteItemOptions o, const zk::fp::Request& r,
                                             zk::fp::ErrorCompletion h) override {
        return inner_->deleteItem(i, std::move(v), o, r, std::move(h));
    }

  protected:
    std::shared_ptr<Inner> inner_;
};

}  // namespace zk::host::testing
