#pragma once
// The registered domains: one small JSON file per domain under
// $XDG_CONFIG_HOME/zolvin-finder/domains/, the interface a companion
// application writes (docs/DOMAIN-REGISTRY.md describes the format).
//
//   {"identifier": "pixel-7", "displayName": "Pixel 7", "port": 8123,
//    "tokenFile": "/run/user/1000/companion/token"}
//
// The token is either kept where the companion application keeps it
// ("tokenFile", read each time the domain is loaded, so a new token takes
// effect without a new registration) or held inline ("token") in a file only
// its owner can read. It never appears in an error text or a listing.
//
// The folder is 0700 and each file 0600; files are replaced atomically (a
// temporary file in the folder, fsynced, renamed over), so a reader sees the
// old file or the new one, never half of one.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FileProvider/Domain.h"

namespace zk::host {

// A registry file or command that does not check out: one line, fit for the
// terminal, naming the file and what is wrong, never the token.
class RegistryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RegisteredDomain {
    std::string identifier;
    std::string displayName;
    std::int64_t port = 0;
    // Absolute path of the file the token is read from; empty when the token
    // is inline.
    std::string tokenFile;
    // The inline token; empty when it is read from tokenFile.
    std::string token;

    // The domain as the provider takes it, with "port" and "token" in its
    // user information. Reads the token file now; throws RegistryError.
    zk::fp::Domain domain() const;
    // Whether two registrations reach the service the same way (the token
    // file's contents are not compared).
    bool operator==(const RegisteredDomain&) const = default;
};

// $XDG_CONFIG_HOME/zolvin-finder/domains, or ~/.config/zolvin-finder/domains.
// Throws RegistryError when neither XDG_CONFIG_HOME nor HOME is set.
std::string defaultRegistryFolder();

class DomainRegistry {
  public:
    // A registry file holds at most this many bytes.
    static constexpr std::size_t kFileLimit = 64 * 1024;

    explicit DomainRegistry(std::string folder);
    const std::string& folder() const { return folder_; }

    // Checks the domain and writes its file (creating the folder), replacing
    // the domain's earlier registration. Throws RegistryError.
    void add(const RegisteredDomain& domain) const;
    // Removes the domain's file; false when it was not registered.
    bool remove(const std::string& identifier) const;

    // One file of the folder: the domain it registers, or why it does not.
    struct Entry {
        std::string path;
        std::optional<RegisteredDomain> domain;
        std::string error;
    };
    // Every registry file (names ending in ".json"), in name order. A file
    // that does not check out is an entry with its error; two files claiming
    // one identifier make the later one an error.
    std::vector<Entry> scan() const;
    // The domains of scan() that check out.
    std::vector<RegisteredDomain> list() const;

    // The path of the domain's file: its identifier percent-encoded as one
    // file name, plus ".json".
    std::string pathFor(const std::string& identifier) const;

    // Reads one registry file's text; `where` names it in errors. Throws
    // RegistryError.
    static RegisteredDomain parse(std::string_view json, const std::string& where);
    static std::string serialize(const RegisteredDomain& domain);
    // Throws RegistryError when the registration cannot work.
    static void check(const RegisteredDomain& domain, const std::string& where);

  private:
    std::string folder_;
};

}  // namespace zk::host
