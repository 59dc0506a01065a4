#pragma once
// Keeps every registered domain mounted: `zolvin-finder mounter`, the user
// service. It watches the registry folder (inotify, and a rescan every tick
// for token files that change in place) and for each domain:
//   - registered: a folder under the phones folder (the display name, made
//     unique), a DomainMount on it, a sidebar bookmark;
//   - port or token changed: the new provider is swapped in, the mount stays;
//   - removed: its queue drains, then it is unmounted, the bookmark and the
//     empty folder go.
// A domain that cannot be mounted now (its service away and no replica yet)
// is tried again with a growing pause. Going offline and back, and conflicts
// kept, are told through the notifier.
//
// One thread runs everything (run()); stop() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Bookmarks.h"

namespace zk::host {

struct MounterOptions {
    std::string registryFolder;  // DomainRegistry's folder
    std::string phonesFolder;    // where the mount points are made (~/Phones)
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds poll{2000};
    std::uint64_t cacheSize = std::uint64_t{4} << 30;
    BookmarkFiles bookmarks;  // empty paths: no bookmarks
    std::string busAddress;   // empty: the session bus
    // Called once every domain that can be mounted is (systemd's READY=1).
    std::function<void()> ready;
};

class Mounter {
  public:
    explicit Mounter(MounterOptions options);
    // Unmounts what is still mounted.
    ~Mounter();
    Mounter(const Mounter&) = delete;
    Mounter& operator=(const Mounter&) = delete;

    // Serves until stop(); unmounts every domain before it returns.
    void run();
    void stop();

    // The phones folder for this user: ~/Phones.
    static std::string defaultPhonesFolder();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zk::host
