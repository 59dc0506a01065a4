#pragma once
// The host's manager of every domain, installed for the life of a test
// object: the tests choose the domain's temporary directory, or have none.
// Header only (target ZolvinTestSupport); users link ZolvinPlatform.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FileProvider/Domain.h"
#include "Foundation/Error.h"

namespace zk::testing {

// While alive, every domain's manager gives `directory` as its temporary
// directory, or, when none, fails when asked for it (noSuchFile). The lookup
// in place before comes back when it goes.
class ManagerScope {
  public:
    explicit ManagerScope(std::optional<std::string> directory) {
        auto manager = std::make_shared<const FixedManager>(std::move(directory));
        previous_ = zk::fp::installManagerLookup(
            [manager](const zk::fp::Domain&) -> std::shared_ptr<const zk::fp::Manager> {
                return manager;
            });
    }
    ManagerScope(const ManagerScope&) = delete;
    ManagerScope& operator=(const ManagerScope&) = delete;
    ~ManagerScope() { zk::fp::installManagerLookup(std::move(previous_)); }

  private:
    class FixedManager : public zk::fp::Manager {
      public:
        explicit FixedManager(std::optional<std::string> directory)
            : directory_(std::move(directory)) {}
        std::string temporaryDirectoryURL() const override {
            if (!directory_)
                throw zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::noSuchFile);
            return *directory_;
        }

      private:
        std::optional<std::string> directory_;
    };

    zk::fp::ManagerLookup previous_;
};

// While alive, no domain has a manager.
class NoManagerScope {
  public:
    NoManagerScope() : previous_(zk::fp::installManagerLookup({})) {}
    NoManagerScope(const NoManagerScope&) = delete;
    NoManagerScope& operator=(const NoManagerScope&) = delete;
    ~NoManagerScope() { zk::fp::installManagerLookup(std::move(previous_)); }

  private:
    zk::fp::ManagerLookup previous_;
};

}  // namespace zk::testing
