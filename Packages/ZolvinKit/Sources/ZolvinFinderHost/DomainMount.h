#pragma once
// One domain shown as a folder: its provider (swappable, so a new port or
// token takes effect without unmounting), content store, thumbnail cache and
// FUSE mount, with the folders zolvin-finder keeps for it. `zolvin-finder
// mount` runs one; the mounter runs one per registered domain.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FileProvider/Domain.h"
#include "Mount.h"

namespace zk::host {

class ContentStore;
class SwitchableExtension;
class ThumbnailCache;

// Where zolvin-finder keeps what it knows. Each throws MountError when
// neither the XDG variable nor HOME is set.
namespace HostFolders {
// $XDG_STATE_HOME/zolvin-finder (or ~/.local/state/zolvin-finder).
std::string stateRoot();
// The domain's identifier as one path component: percent-encoded, never
// empty, "." or "..".
std::string component(const std::string& identifier);
// stateRoot()/component: the replica, the lock, staged files.
std::string stateFolder(const std::string& identifier);
// $XDG_CACHE_HOME/zolvin-finder/component (or under ~/.cache): contents.
std::string cacheFolder(const std::string& identifier);
}  // namespace HostFolders

// Makes `folder` the temporary directory the domain's manager gives (none:
// the domain has no manager), for every provider of this process.
void installDomainManager(const std::string& identifier, std::optional<std::string> folder);

struct DomainMountOptions {
    std::string mountPoint;  // absolute
    std::chrono::milliseconds poll{2000};
    std::uint64_t cacheSize = std::uint64_t{4} << 30;
    bool allowOther = false;
};

class DomainMount {
  public:
    // Builds everything and mounts; returns once the mount answers. Throws
    // MountError.
    DomainMount(const zk::fp::Domain& domain, DomainMountOptions options);
    // Unmounts when still mounted.
    ~DomainMount();
    DomainMount(const DomainMount&) = delete;
    DomainMount& operator=(const DomainMount&) = delete;

    // The domain's user information changed (the companion application came
    // back on another port or with another token): new calls use it.
    void update(const zk::fp::Domain& domain);

    Mount& mount() { return *mount_; }
    const std::string& identifier() const { return identifier_; }
    const DomainMountOptions& options() const { return options_; }

  private:
    std::string identifier_;
    DomainMountOptions options_;
    std::shared_ptr<SwitchableExtension> extension_;
    std::shared_ptr<ContentStore> content_;
    std::shared_ptr<ThumbnailCache> thumbnails_;
    std::unique_ptr<Mount> mount_;
};

}  // namespace zk::host
