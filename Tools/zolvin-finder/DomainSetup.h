#pragma once
// Where zolvin-finder's domain comes from: a domain file, or a port with the
// token from a file or the environment. Failures throw UsageError.

#include <optional>
#include <stdexcept>
#include <string>

#include "FileProvider/Domain.h"

namespace zolvin::finder {

// A usage or domain-file error: one line on stderr, exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct DomainSetup {
    zk::fp::Domain domain;
    // What the domain's manager gives as its temporary directory; none means
    // the host has no manager for the domain.
    std::optional<std::string> temporaryDirectory;
};

// {"identifier": text, "displayName": text, "userInfo": object or null,
//  "temporaryDirectory": text or null}. userInfo keeps its JSON types: an
// integer is a whole number, a fraction a double, text, booleans; a null
// member is left out. A missing temporaryDirectory means the default one.
DomainSetup readDomainFile(const std::string& path);

// A domain for a phone service on this port. The token comes from the file
// (its first line) when given, else from ZOLVIN_TOKEN.
DomainSetup domainForPort(const std::string& port, const std::optional<std::string>& tokenFile,
                          const std::string& identifier, const std::string& displayName);

// The per-domain directory under $XDG_CACHE_HOME (or ~/.cache), created with
// mode 0700. The identifier is escaped so it is always one path component.
std::string defaultTemporaryDirectory(const std::string& identifier);

// Makes the setup's temporary directory what the domain's manager gives.
void installManager(const DomainSetup& setup);

}  // namespace zolvin::finder
