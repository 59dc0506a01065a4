/*
 * Builds the stack that shows one domain as a folder, bottom up: provider, cache folder, content
 * store, manager lookup, state folders, thumbnail cache, and last the mount. The content store,
 * the thumbnails and the mount share one swappable extension, so a new provider reaches them
 * without a remount. Folder paths come from the XDG variables and the encoded identifier. The
 * table of managers belongs to the process, not to a mount, and one mutex guards it.
 */
#include "DomainMount.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "ContentStore.h"
#include "FileProviderExtension.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/PercentEncoding.h"
#include "SwitchableExtension.h"
#include "ThumbnailCache.h"

namespace zk::host {

namespace {

// A relative value counts as unset, as the XDG convention asks: with HOME=/home/u,
// XDG_CACHE_HOME=cache still gives /home/u/.cache. The fallback must begin with a slash, since it
// is appended to HOME as it stands.
std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + fallback;
    throw MountError(std::string("neither ") + variable + " nor HOME is set");
}

void makeFolders(const std::string& folder) {
    try {
        zk::makeFolders(folder, 0700);
    } catch (const std::system_error& e) {
        throw MountError(std::string("cannot make ") + e.what());
    }
}

// The domain's temporary directory, as the provider asks for it: the content
// store's own, so that keeping a fetched file is a rename. One process may
// serve several domains, so the lookup knows them all.
class FixedManager : public zk::fp::Manager {
  public:
    explicit FixedManager(std::string folder) : folder_(std::move(folder)) {}
    std::string temporaryDirectoryURL() const override { return folder_; }

  private:
    std::string folder_;
};

std::mutex managersMutex;  // guards managers
// Hold managersMutex for as long as the returned reference is in use; the function itself takes no
// lock.
std::map<std::string, std::shared_ptr<const zk::fp::Manager>>& managers() {
    static std::map<std::string, std::shared_ptr<const zk::fp::Manager>> all;
    return all;
}

}  // namespace

void installDomainManager(const std::string& identifier, std::optional<std::string> folder) {
    {
        // The lock ends with this block, before the lookup is installed, because the lookup takes
        // the same non-recursive mutex.
        std::lock_guard lock(managersMutex);
        if (folder) {
            managers()[identifier] = std::make_shared<FixedManager>(*folder);
        } else {
            managers().erase(identifier);
        }
    }
    // Installed each time: a test may have put a lookup of its own in place.
    zk::fp::installManagerLookup(
        [](const zk::fp::Domain& domain) -> std::shared_ptr<const zk::fp::Manager> {
            std::lock_guard lock(managersMutex);
            auto found = managers().find(domain.identifier);
            return found == managers().end() ? nullptr : found->second;
        });
}

namespace HostFolders {

std::string stateRoot() {
    return xdgFolder("XDG_STATE_HOME", "/.local/state") + "/zolvin-finder";
}

std::string component(const std::string& identifier) {
    std::string c = zk::percentEncode(identifier, zk::PercentEncoding::fileName);
    // Joined to a parent path, these three would name the parent folder or the one above it. The
    // prefix turns them into "%", "%." and "%..", which are ordinary names.
    if (c.empty() || c == "." || c == "..") c = "%" + c;
    return c;
}

std::string stateFolder(const std::string& identifier) {
    return stateRoot() + "/" + component(identifier);
}

std::string cacheFolder(const std::string& identifier) {
    return xdgFolder("XDG_CACHE_HOME", "/.cache") + "/zolvin-finder/" + component(identifier);
}

}  // namespace HostFolders

DomainMount::DomainMount(const zk::fp::Domain& domain, DomainMountOptions options)
    : identifier_(domain.identifier), options_(std::move(options)) {
    extension_ = std::make_shared<SwitchableExtension>(zolvin::makeExtension(domain));
    std::string cacheFolder = HostFolders::cacheFolder(identifier_);
    makeFolders(cacheFolder);
    try {
        content_ = std::make_shared<ContentStore>(extension_, cacheFolder, options_.cacheSize);
    } catch (const std::exception& e) {
        throw MountError(std::string("content cache: ") + e.what());
    }
    // Needs the store, which owns the folder, and comes before the mount starts so that the first
    // fetch already finds its manager.
    installDomainManager(identifier_, content_->temporaryFolder());

    std::string root = HostFolders::stateRoot();
    makeFolders(root + "/mounts");
    ::chmod(root.c_str(), 0700);
    MountOptions mountOptions;
    mountOptions.mountPoint = options_.mountPoint;
    mountOptions.stateFolder = HostFolders::stateFolder(identifier_);
    mountOptions.controlSocket = controlSocketPath(root, options_.mountPoint);
    mountOptions.fileSystemName = "zolvin:" + identifier_;
    mountOptions.poll = options_.poll;
    mountOptions.allowOther = options_.allowOther;
    mountOptions.content = content_;
    thumbnails_ = std::make_shared<ThumbnailCache>(
        std::static_pointer_cast<zk::fp::ThumbnailProviding>(extension_));
    mountOptions.thumbnails = thumbnails_;
    mount_ = std::make_unique<Mount>(extension_, mountOptions);
    mount_->start();
}

DomainMount::~DomainMount() {
    // Unmounting comes first, while the store, the thumbnails and the extension that the mount
    // uses are all still alive.
    if (mount_) mount_->unmount();
}

void DomainMount::update(const zk::fp::Domain& domain) {
    // Only the wrapped provider changes. The identifier, folders and mount stay as the constructor
    // made them, so the new domain must be the same one with other user information.
    extension_->replace(zolvin::makeExtension(domain));
}

}  // namespace zk::host
