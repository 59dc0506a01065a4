#pragma once
// The phone as a FUSE file system: the libfuse low-level operations over the
// replica, filled and kept current through the provider's host interface.
//
// Threads:
//   - FUSE workers (libfuse's multi-threaded loop) answer the kernel. They
//     read the replica, and for a folder seen for the first time or a
//     namespace change they call the provider and wait, with a deadline.
//   - The invalidator tells the kernel about changes (inval_entry,
//     inval_inode, notify_delete). Those calls must never run inside a
//     related operation, so nothing else makes them.
//   - The poller checks the working set's anchor every poll interval and
//     applies its changes to the replica in one transaction with the anchor.
//   - The control thread answers `status` and `unmount` on a Unix socket.
// Provider answers arrive on the provider's threads and are only handed
// over (ProviderCalls).

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

class ContentStore;
class ThumbnailCache;

// Why a mount could not be made: one line, fit for the terminal.
class MountError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MountOptions {
    std::string mountPoint;
    // The domain's state folder ($XDG_STATE_HOME/zolvin-finder/DOMAIN):
    // replica.sqlite and the lock that keeps a domain mounted once.
    std::string stateFolder;
    // Where the control socket goes (see controlSocketPath); empty: none.
    std::string controlSocket;
    std::string fileSystemName = "zolvin";
    std::chrono::milliseconds poll{2000};
    // The longest a call that needs the phone waits for an answer.
    std::chrono::milliseconds callDeadline{10000};
    // A call still unanswered after quietLimit asks the phone for its anchor;
    // when that takes longer than probeLimit the phone is taken as gone and
    // the call fails with EHOSTDOWN (see ProviderCalls).
    std::chrono::milliseconds quietLimit{400};
    std::chrono::milliseconds probeLimit{400};
    bool allowOther = false;
    // Reads go through it; none: opening a file fails with EHOSTDOWN.
    std::shared_ptr<ContentStore> content;
    // Asked for the files of every folder listed; none: no thumbnails.
    std::shared_ptr<ThumbnailCache> thumbnails;
};

class Mount {
  public:
    Mount(std::shared_ptr<zk::fp::ReplicatedExtension> extension, MountOptions options);
    // Unmounts when still mounted and stops every thread.
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Mounts and returns once the mount answers. Throws MountError.
    void start();
    // Waits until the file system is unmounted (from outside, by unmount()
    // or through the control socket).
    void wait();
    // Waits at most timeout; true when the file system is unmounted.
    bool waitFor(std::chrono::milliseconds timeout);
    // Unmounts at once and stops the threads; idempotent.
    void unmount();

    bool online() const;
    // One JSON object: online, anchor age, transfers, pending uploads,
    // conflicts kept, cache use and limit.
    std::string statusJSON() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The mount point's control socket under zolvin-finder's state folder
// (stateRoot: $XDG_STATE_HOME/zolvin-finder). The mount point must exist.
std::string controlSocketPath(const std::string& stateRoot, const std::string& mountPoint);

// Asks the daemon at the control socket; the answer's text. Throws
// MountError when no daemon answers there.
std::string askDaemon(const std::string& socketPath, const std::string& request,
                      std::chrono::milliseconds deadline);

}  // namespace zk::host
