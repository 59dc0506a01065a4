#pragma once
// The reference phone service over a scratch folder, running in this process
// on a free port, and the extension built for it through makeExtension. The
// domain's manager gives a temporary directory chosen by the test. The
// pieces are the mount tests' (Harness.h); this fixture mounts nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FileProvider/PartialContentFetching.h"
#include "FileProvider/ReplicatedExtension.h"
#include "FileProviderExtension.h"
#include "Harness.h"
#include "PhoneEntry.h"
#include "PhoneService.h"
#include "TestSupport.h"

namespace hosttest {

namespace fs = std::filesystem;

using zk::host::testing::ForwardingExtension;
using zk::host::testing::RunningService;
using zk::testing::ManagerScope;
using zk::testing::ScratchFolder;
using zk::testing::writeFile;

std::string randomBytes(std::size_t size, unsigned seed);

// Forwards every call to the real extension and counts the content fetches.
// Without `partial` it hides the partial-content interface, as a provider
// without it would.
class CountingExtension : public ForwardingExtension<zolvin::PhoneFileProvider> {
  public:
    using ForwardingExtension::ForwardingExtension;

    std::atomic<int> wholeFetches{0};
    std::atomic<int> partialFetches{0};
    std::atomic<std::uint64_t> partialBytesAsked{0};

    std::shared_ptr<zk::Progress> fetchContents(
        const zk::fp::ItemIdentifier& identifier, std::optional<zk::fp::ItemVersion> version,
        const zk::fp::Request& request, zk::fp::FetchContentsCompletion completion) override {
        ++wholeFetches;
        return inner_->fetchContents(identifier, std::move(version), request,
                                     std::move(completion));
    }
};

class CountingPartialExtension : public CountingExtension, public zk::fp::PartialContentFetching {
  public:
    using CountingExtension::CountingExtension;
    std::shared_ptr<zk::Progress> fetchPartialContents(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion version,
        const zk::fp::Request& request, zk::fp::ByteRange range, std::uint64_t alignment,
        zk::fp::FetchPartialContentsCompletion completion) override {
        ++partialFetches;
        partialBytesAsked += range.length;
        return inner_->fetchPartialContents(identifier, std::move(version), request, range,
                                            alignment, std::move(completion));
    }
};

// Also writes pieces straight into the host's file, as the phone's provider
// does.
class CountingWritingExtension : public CountingPartialExtension,
                                 public zk::fp::PartialContentWriting {
  public:
    using CountingPartialExtension::CountingPartialExtension;
    std::shared_ptr<zk::Progress> fetchPartialContentsInto(
        const zk::fp::ItemIdentifier& identifier, zk::fp::ItemVersion version,
        const zk::fp::Request& request, zk::fp::ByteRange range, std::uint64_t alignment,
        zk::fp::ContentsDestination destination,
        zk::fp::FetchPartialContentsIntoCompletion completion) override {
        ++partialFetches;
        partialBytesAsked += range.length;
        return inner_->fetchPartialContentsInto(identifier, std::move(version), request, range,
                                                alignment, std::move(destination),
                                                std::move(completion));
    }
};

class PhoneTest : public ::testing::Test {
  protected:
    PhoneTest();
    ~PhoneTest() override;

    // Puts a file on the phone (in the storage "Internal") and gives its
    // entry as the service lists it.
    zolvin::PhoneEntry put(const std::string& name, const std::string& bytes);
    void stopService();

    ScratchFolder scratch;
    fs::path root = scratch.path() / "phone";
    // The folder the domain's manager gives as temporary directory.
    fs::path temporary = scratch.path() / "cache" / "tmp";
    std::shared_ptr<zolvin::PhoneFileProvider> extension;

  private:
    std::optional<RunningService> service_;
    ManagerScope manager_{temporary.string()};
};

}  // namespace hosttest
