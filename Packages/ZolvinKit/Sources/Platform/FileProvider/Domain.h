#pragma once
// Domains and the manager the host keeps for each of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Value.h"

namespace zk::fp {

// One location the host shows, as the application registered it.
struct Domain {
    std::string identifier;
    std::string displayName;
    // Whatever the registering application stored; may be absent.
    std::optional<Dictionary> userInfo;
};

// The host's services for one domain.
class Manager {
  public:
    virtual ~Manager() = default;
    // A directory on the same volume as the domain's files, into which a
    // provider writes files it hands to the host. Throws a PlatformError when
    // the host cannot give one. Called from any thread.
    virtual std::string temporaryDirectoryURL() const = 0;
};

// How a host finds the manager of a domain: null when it has none.
using ManagerLookup = std::function<std::shared_ptr<const Manager>(const Domain&)>;

// The manager of a domain through the lookup the host installed; null when no
// lookup is installed or it knows no manager for the domain. Thread-safe.
std::shared_ptr<const Manager> managerForDomain(const Domain& domain);

// Installs the process-wide lookup (null removes it) and returns the one it
// replaces. Hosts install theirs before they build providers; tests install
// their own and put the previous one back.
ManagerLookup installManagerLookup(ManagerLookup lookup);

}  // namespace zk::fp
