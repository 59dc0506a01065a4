#define FUSE_USE_VERSION 314
#include "Mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Errno.h"
#include "FileProvider/FileProviderError.h"
#include "JSON/JSONWriter.h"
#include "Logging/Logger.h"
#include "Names.h"
#include "ProviderCalls.h"
#include "Replica.h"

#include "ThumbnailCache.h"

#include "ContentStore.h"
#include "WriteBack.h"

extern char** environ;

namespace zk::host {

namespace {

const zk::Logger& log() {
    static const zk::Logger logger("com.zolvin.finder", "host");
    return logger;
}

// The kernel keeps names and attributes this long; every change the host
// learns of is told to it explicitly (Invalidator).
constexpr double kCacheSeconds = 86400;
constexpr std::size_t kPrefetchQueue = 1024;
// Folders listed ahead at once: while one listing is written to the replica,
// the next one is on its way.
constexpr int kPrefetchThreads = 2;
// Rows of a listing written to the replica in one transaction.
constexpr std::size_t kListingChunk = 2000;
// Rows asked of the replica per query: about what one reply of the kernel's
// size holds (an entry takes some 32 bytes, 160 with its attributes).
std::size_t readdirRows(std::size_t size, bool plus) {
    return std::clamp<std::size_t>(size / (plus ? 160 : 32) + 1, 8, 512);
}

std::string errorText(int e) {
    return std::strerror(e);
}

bool hasCapability(const ReplicaItem& item, zk::fp::ItemCapabilities c) {
    return zk::fp::ItemCapabilities{item.capabilities}.contains(c);
}

zk::fp::ItemVersion versionOf(const ReplicaItem& item) {
    return zk::fp::ItemVersion{item.contentVersion, item.metadataVersion};
}

struct Invalidation {
    enum Kind { entry, inode, attributes, deleted } kind;
    fuse_ino_t parent = 0;
    fuse_ino_t ino = 0;
    std::string name;
};

}  // namespace

struct Mount::Impl : std::enable_shared_from_this<Mount::Impl> {
    Impl(std::shared_ptr<zk::fp::ReplicatedExtension> extension, MountOptions o)
        : calls(std::move(extension), o.callDeadline, o.quietLimit, o.probeLimit),
          options(std::move(o)) {}

    ProviderCalls calls;
    MountOptions options;
    std::unique_ptr<Replica> replica;
    std::unique_ptr<WriteBack> writeBack;
    int lockFd = -1;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::atomic<bool> isOnline{false};
    // When a poll last found the replica current (steady clock, ns); 0: never.
    std::atomic<std::int64_t> lastCurrent{0};

    fuse_session* session = nullptr;
    dev_t mountedDevice = 0;
    // fusermount3, which mounted the file system and stays until the socket
    // closes, then unmounts what is left (auto_unmount).
    pid_t mountHelper = -1;
    int mountHelperSocket = -1;
    std::thread loopThread, invalidatorThread, pollerThread, controlThread;
    std::vector<std::thread> prefetchThreads;
    int stopEvent = -1;  // eventfd: wakes the control thread
    int controlFd = -1;

    std::mutex stateMutex;  // guards loopDone, stopping, unmounted, invalidations
    std::condition_variable stateChanged;
    bool loopDone = false;
    bool stopping = false;
    bool unmounted = false;
    std::deque<Invalidation> invalidations;
    // Folders to list ahead (see listAhead), and the folders found in a
    // folder until it is opened; each at most kPrefetchQueue long.
    std::deque<std::string> prefetches;
    std::unordered_map<std::string, std::vector<std::string>> aheadOf;

    // The folders being listed: a folder is listed by one thread at a time,
    // and a thread that needs a folder being listed waits for that listing
    // alone; different folders are listed side by side.
    std::mutex listingMutex;  // guards listingNow
    std::condition_variable listingDone;
    std::unordered_set<std::string> listingNow;
    // Holds the folder's listing turn for its lifetime.
    class ListingTurn {
      public:
        ListingTurn(Impl& m, std::string folder) : m_(m), folder_(std::move(folder)) {
            std::unique_lock lock(m_.listingMutex);
            m_.listingDone.wait(lock, [&] { return !m_.listingNow.contains(folder_); });
            m_.listingNow.insert(folder_);
        }
        ~ListingTurn() {
            {
                std::lock_guard lock(m_.listingMutex);
                m_.listingNow.erase(folder_);
            }
            m_.listingDone.notify_all();
        }
        ListingTurn(const ListingTurn&) = delete;
        ListingTurn& operator=(const ListingTurn&) = delete;

      private:
        Impl& m_;
        std::string folder_;
    };
    // Reads not answered yet (those whose bytes are in the cache are
    // answered at once, the others later from the content store's threads);
    // the session must outlive every one of them.
    int readsInFlight = 0;  // guarded by stateMutex
    // Told when readsInFlight drops to 0; of its own, so that a read's end
    // wakes none of the threads that wait on stateChanged.
    std::condition_variable readsDrained;

    // Files open in the mount, by inode, and the attributes of those removed
    // while open: as on a local disk, an open file stays readable (and
    // fstat answers, with no links) until its last close.
    std::mutex openMutex;
    std::unordered_map<fuse_ino_t, int> openCounts;
    std::unordered_map<fuse_ino_t, struct stat> orphans;
    void opened(fuse_ino_t ino);
    void closed(fuse_ino_t ino);
    // After a file's removal: keeps its attributes while it is open.
    void removedWhileOpen(const ReplicaItem& item);

    // Setup.
    void checkMountPoint();
    void takeState();
    void startThreads();
    void unmountFileSystem();
    int mountDevice(const std::string& mountOptions);
    void detachMount();
    void abortConnection();
    void endMountHelper();
    void stopThreads();

    // Threads.
    void runLoop();
    void runInvalidator();
    void runPoller();
    void runControl();
    void runPrefetch();
    void answerControl(int fd);

    // Replica upkeep.
    // `opening`: a program opens the folder (opendir), so the folders in it
    // are listed ahead.
    int ensureListed(const ReplicaItem& folder, bool force, bool opening = false);
    void listAhead(const std::string& folder, std::vector<std::string> subfolders);
    void keepForLater(const std::string& folder, std::vector<std::string> subfolders);
    // Lists the folder into the replica; `subfolders` (when given) gets the
    // identifiers of the folders in it that the replica has not listed.
    void relist(const std::string& folder, std::vector<std::string>* subfolders = nullptr);
    void applyChanges(const ProviderCalls::Changes& changes);
    // A replica write of what the phone reports, told which items were
    // removed here and are still to go from the phone.
    void writeShown(const std::function<void(Replica::Writer&, const WriteBack::Gone&)>& change);
    void rereadAll(const std::string& anchor);
    void noteChange(Replica::Writer& w, const ReplicaItem& after,
                    const std::optional<ReplicaItem>& before, std::vector<Invalidation>& out);
    void noteRemoved(Replica::Writer& w, const std::vector<ReplicaItem>& removed,
                     const std::string& top, std::vector<Invalidation>& out);
    void invalidate(std::vector<Invalidation> list);
    int failure(const zk::PlatformError& e, const char* what);
    void pollOnce();
    // The folder's path in the mount; none when it is not under the root.
    std::optional<std::string> pathOf(const std::string& identifier) const;
    void markCurrent() { lastCurrent = Clock::now().time_since_epoch().count(); }

    struct stat attrOf(const ReplicaItem& item) const;
    fuse_entry_param entryOf(const ReplicaItem& item) const;
    std::optional<ReplicaItem> folder(fuse_ino_t ino, int& error);
    std::string status() const;
};

// ---------------------------------------------------------------------------
// Attributes

void Mount::Impl::opened(fuse_ino_t ino) {
    std::lock_guard lock(openMutex);
    ++openCounts[ino];
}

void Mount::Impl::closed(fuse_ino_t ino) {
    std::lock_guard lock(openMutex);
    auto found = openCounts.find(ino);
    if (found == openCounts.end() || --found->second > 0) return;
    openCounts.erase(found);
    orphans.erase(ino);
}

void Mount::Impl::removedWhileOpen(const ReplicaItem& item) {
    struct stat st = attrOf(item);
    st.st_nlink = 0;
    std::lock_guard lock(openMutex);
    if (openCounts.contains(static_cast<fuse_ino_t>(item.inode)))
        orphans[static_cast<fuse_ino_t>(item.inode)] = st;
}

struct stat Mount::Impl::attrOf(const ReplicaItem& item) const {
    struct stat st {};
    st.st_ino = item.inode;
    bool writable = hasCapability(item, zk::fp::ItemCapability::allowsWriting);
    if (item.isFolder) {
        st.st_mode = S_IFDIR | (writable ? 0755 : 0555);
        st.st_nlink = 2;
        st.st_size = 4096;
    } else {
        st.st_mode = S_IFREG | (writable ? 0644 : 0444);
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(item.size);
    }
    // The size of one read the kernel sends (max_pages follows max_write):
    // programs that size their buffers by it (cp) read in such pieces.
    st.st_blksize = 1 << 20;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_uid = uid;
    st.st_gid = gid;
    double modified = item.modified.value_or(0);
    st.st_mtim.tv_sec = static_cast<time_t>(modified);
    st.st_mtim.tv_nsec =
        static_cast<long>((modified - static_cast<double>(st.st_mtim.tv_sec)) * 1e9);
    if (!item.isFolder && writeBack) {
        if (auto staged = writeBack->attributes(item.inode)) {
            st.st_size = static_cast<off_t>(staged->size);
            st.st_blocks = (st.st_size + 511) / 512;
            st.st_mtim = staged->modified;
        }
    }
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

fuse_entry_param Mount::Impl::entryOf(const ReplicaItem& item) const {
    fuse_entry_param e{};
    e.ino = item.inode;
    e.generation = 1;
    e.attr = attrOf(item);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    return e;
}

std::optional<ReplicaItem> Mount::Impl::folder(fuse_ino_t ino, int& error) {
    auto item = replica->byInode(ino);
    if (!item) {
        error = ENOENT;
    } else if (!item->isFolder) {
        error = ENOTDIR;
        item.reset();
    }
    return item;
}

int Mount::Impl::failure(const zk::PlatformError& e, const char* what) {
    int code = errnoFor(e);
    if (meansOffline(e) && isOnline.exchange(false)) log().info("the phone cannot be reached");
    if (code != ENOENT && code != EEXIST && code != ENOTEMPTY)
        log().error("%{public}s failed: %{public}s", what, e.what());
    return code;
}

// ---------------------------------------------------------------------------
// Replica upkeep

void Mount::Impl::invalidate(std::vector<Invalidation> list) {
    if (list.empty()) return;
    std::unordered_set<fuse_ino_t> inodes;
    std::lock_guard lock(stateMutex);
    for (auto& i : list) {
        // A folder's listing is dropped once, however many names changed.
        if (i.kind == Invalidation::inode && !inodes.insert(i.ino).second) continue;
        invalidations.push_back(std::move(i));
    }
    stateChanged.notify_all();
}

void Mount::Impl::noteChange(Replica::Writer& w, const ReplicaItem& after,
                             const std::optional<ReplicaItem>& before,
                             std::vector<Invalidation>& out) {
    auto parentInode = [&](const std::string& id) -> fuse_ino_t {
        auto p = w.find(id);
        return p ? p->inode : 0;
    };
    if (!before) {
        if (auto p = parentInode(after.parent)) {
            out.push_back({Invalidation::entry, p, 0, after.localName});
            out.push_back({Invalidation::inode, 0, p, {}});
        }
        return;
    }
    if (before->parent != after.parent || before->localName != after.localName) {
        if (auto p = parentInode(before->parent)) {
            out.push_back({Invalidation::entry, p, 0, before->localName});
            out.push_back({Invalidation::inode, 0, p, {}});
        }
        if (auto p = parentInode(after.parent)) {
            out.push_back({Invalidation::entry, p, 0, after.localName});
            out.push_back({Invalidation::inode, 0, p, {}});
        }
    }
    if (before->contentVersion != after.contentVersion || before->size != after.size ||
        before->modified != after.modified || before->capabilities != after.capabilities)
        out.push_back({Invalidation::inode, 0, after.inode, {}});
}

void Mount::Impl::noteRemoved(Replica::Writer& w, const std::vector<ReplicaItem>& removed,
                              const std::string& parent, std::vector<Invalidation>& out) {
    std::optional<ReplicaItem> p;
    for (const auto& r : removed) {
        if (!r.isFolder && options.content) options.content->forget(r.identifier);
        if (r.parent != parent) continue;
        if (!p) p = w.find(parent);
        if (!p) continue;
        out.push_back({Invalidation::deleted, p->inode, r.inode, r.localName});
        out.push_back({Invalidation::inode, 0, p->inode, {}});
    }
}

// Lists the folder through the provider unless the replica holds it
// completely (or force). Returns 0 or an errno.
int Mount::Impl::ensureListed(const ReplicaItem& f, bool force, bool opening) {
    if (f.complete && !force) {
        if (opening) listAhead(f.identifier, {});
        return 0;
    }
    ListingTurn turn(*this, f.identifier);
    if (!force) {
        auto now = replica->byIdentifier(f.identifier);
        if (!now) return ENOENT;
        if (now->complete) {
            if (opening) listAhead(f.identifier, {});
            return 0;
        }
    }
    if (!isOnline) return EHOSTDOWN;
    std::vector<std::string> subfolders;
    try {
        relist(f.identifier, &subfolders);
    } catch (const zk::PlatformError& e) {
        return failure(e, "listing a folder");
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        return EIO;
    }
    if (opening)
        listAhead(f.identifier, std::move(subfolders));
    else
        keepForLater(f.identifier, std::move(subfolders));
    return 0;
}

// A program that opens a folder mostly goes on into the folders in it (a
// file manager counts their items, `ls -R` and `find` walk them): they are
// listed ahead, two at a time (one fetched while the other is written),
// while it reads this one. Those found when the
// folder itself was listed (ahead, or through a lookup) wait in `aheadOf`
// until it is opened.
void Mount::Impl::listAhead(const std::string& folderId, std::vector<std::string> subfolders) {
    std::lock_guard state(stateMutex);
    if (auto it = aheadOf.find(folderId); it != aheadOf.end()) {
        subfolders = std::move(it->second);
        aheadOf.erase(it);
    }
    for (auto& id : subfolders) {
        if (prefetches.size() >= kPrefetchQueue) break;
        prefetches.push_back(std::move(id));
    }
    if (!subfolders.empty()) stateChanged.notify_all();
}

void Mount::Impl::keepForLater(const std::string& folderId, std::vector<std::string> subfolders) {
    if (subfolders.empty()) return;
    std::lock_guard state(stateMutex);
    if (aheadOf.size() < kPrefetchQueue) aheadOf[folderId] = std::move(subfolders);
}

void Mount::Impl::runPrefetch() {
    for (;;) {
        std::string next;
        {
            std::unique_lock lock(stateMutex);
            stateChanged.wait(lock, [&] { return stopping || loopDone || !prefetches.empty(); });
            if (stopping || loopDone) return;
            next = std::move(prefetches.front());
            prefetches.pop_front();
        }
        if (!isOnline) continue;
        ListingTurn turn(*this, next);
        auto f = replica->byIdentifier(next);
        if (!f || f->complete) continue;
        try {
            std::vector<std::string> subfolders;
            relist(next, &subfolders);
            keepForLater(next, std::move(subfolders));
        } catch (const zk::PlatformError& e) {
            failure(e, "listing a folder ahead");
        } catch (const ReplicaError& e) {
            log().error("%{public}s", e.what());
        }
    }
}

void Mount::Impl::relist(const std::string& folderId, std::vector<std::string>* subfolders) {
    std::int64_t listing = 0;
    std::size_t count = 0;
    std::vector<Invalidation> out;
    bool wasComplete = false;
    // Rows written while the listing goes on carry its generation or a
    // later one: only rows there before it can be left over at its end.
    bool hadChildren = true;
    replica->write([&](Replica::Writer& w) {
        listing = w.beginListing();
        auto f = w.find(folderId);
        wasComplete = f && f->complete;
        hadChildren = w.holdsChildren(folderId);
    });
    std::optional<std::string> folderPath;
    if (options.thumbnails) folderPath = pathOf(folderId);
    std::vector<ReplicaItem> records;
    // Rows are written in one transaction per kListingChunk of them (a
    // folder of that size or less in one, with its end), and the last
    // transaction also ends the listing.
    auto write = [&](bool last) {
        writeShown([&](Replica::Writer& w, const WriteBack::Gone& removedHere) {
            // A folder listed for the first time was never shown: the
            // kernel holds nothing of it to invalidate (lookups in it wait
            // for the listing), so nothing is compared.
            std::vector<const ReplicaItem*> fresh;
            if (!wasComplete) fresh.reserve(records.size());
            for (const auto& record : records) {
                // Removed here, not yet from the phone.
                if (removedHere(record.identifier)) continue;
                if (!wasComplete) {
                    fresh.push_back(&record);
                    if (subfolders && record.isFolder) subfolders->push_back(record.identifier);
                    continue;
                }
                auto [after, before] = w.put(record);
                noteChange(w, after, before, out);
            }
            w.storeAll(fresh);
            if (last) {
                if (hadChildren) noteRemoved(w, w.endListing(folderId, listing), folderId, out);
                w.setComplete(folderId, true);
            }
        });
        records.clear();
    };
    calls.list(folderId, [&](const zk::fp::ItemList& batch) {
        std::size_t first = records.size();
        records.reserve(first + batch.size());
        for (const auto& item : batch) {
            records.push_back(recordOf(*item));
            if (records.back().parent != folderId) records.pop_back();
        }
        if (folderPath) {
            std::vector<ThumbnailRequest> requests;
            for (std::size_t i = first; i < records.size(); ++i) {
                const auto& record = records[i];
                if (record.isFolder) continue;
                requests.push_back(
                    ThumbnailRequest{record.identifier, *folderPath + "/" + record.localName,
                                     static_cast<std::int64_t>(record.modified.value_or(0))});
            }
            if (!requests.empty()) options.thumbnails->request(std::move(requests));
        }
        if (records.size() >= kListingChunk) write(false);
        count += batch.size();
    });
    write(true);
    invalidate(std::move(out));
    // A big listing leaves freed pages behind; give them back.
    if (count > 10000) malloc_trim(0);
}

std::optional<std::string> Mount::Impl::pathOf(const std::string& identifier) const {
    std::vector<std::string> names;
    std::string at = identifier;
    for (int depth = 0; at != Replica::rootIdentifier(); ++depth) {
        auto item = replica->byIdentifier(at);
        if (!item || depth > 4096) return std::nullopt;
        names.push_back(item->localName);
        at = item->parent;
    }
    std::string path = options.mountPoint;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
    return path;
}

void Mount::Impl::writeShown(
    const std::function<void(Replica::Writer&, const WriteBack::Gone&)>& change) {
    auto run = [&](const WriteBack::Gone& gone) {
        replica->write([&](Replica::Writer& w) { change(w, gone); });
    };
    if (writeBack) {
        writeBack->withRemovals(run);
    } else {
        run([](const std::string&) { return false; });
    }
}

void Mount::Impl::applyChanges(const ProviderCalls::Changes& changes) {
    std::vector<Invalidation> out;
    writeShown([&](Replica::Writer& w, const WriteBack::Gone& removedHere) {
        for (const auto& item : changes.updated) {
            auto record = recordOf(*item);
            // Removed here, its deletion still queued.
            if (removedHere(record.identifier)) continue;
            auto existing = w.find(record.identifier);
            auto parent = w.find(record.parent);
            bool shown = parent && parent->complete;
            if (!shown) {
                // Moved out of what the replica holds, or never in it.
                if (existing) noteRemoved(w, w.remove(record.identifier), existing->parent, out);
                continue;
            }
            auto [after, before] = w.put(record);
            noteChange(w, after, before, out);
        }
        for (const auto& id : changes.deleted) {
            if (id == Replica::rootIdentifier()) continue;
            if (auto gone = w.find(id)) noteRemoved(w, w.remove(id), gone->parent, out);
        }
        w.setAnchor(changes.anchor);
    });
    invalidate(std::move(out));
}

void Mount::Impl::rereadAll(const std::string& anchor) {
    log().info("the sync anchor expired; reading the folders again");
    for (const auto& id : replica->completeFolders()) {
        ListingTurn turn(*this, id);
        try {
            relist(id);
        } catch (const zk::PlatformError& e) {
            if (errnoFor(e) == ENOENT) {
                std::vector<Invalidation> out;
                replica->write([&](Replica::Writer& w) {
                    auto gone = w.find(id);
                    if (gone) noteRemoved(w, w.remove(id), gone->parent, out);
                });
                invalidate(std::move(out));
                continue;
            }
            throw;
        }
    }
    replica->write([&](Replica::Writer& w) { w.setAnchor(anchor); });
}

void Mount::Impl::pollOnce() {
    auto anchor = calls.currentAnchor(std::chrono::milliseconds(1000));
    if (!anchor) {
        if (isOnline.exchange(false)) log().info("the phone cannot be reached");
        return;
    }
    if (!isOnline.exchange(true)) {
        log().info("the phone answers again");
        if (writeBack) writeBack->nudge();
    }
    // From here until the changes are applied, nothing is uploaded.
    WriteBack::ChangesHold hold(writeBack.get());
    auto stored = replica->anchor();
    if (stored == anchor) return markCurrent();
    if (!stored) {
        replica->write([&](Replica::Writer& w) { w.setAnchor(*anchor); });
        return;
    }
    try {
        for (;;) {
            auto changes = calls.changes(*replica->anchor());
            applyChanges(changes);
            if (!changes.moreComing) break;
        }
        markCurrent();
    } catch (const zk::PlatformError& e) {
        if (e.domain() == zk::fp::kErrorDomain &&
            e.code() == zk::fp::ErrorCode::syncAnchorExpired) {
            try {
                rereadAll(*anchor);
                markCurrent();
            } catch (const zk::PlatformError& again) {
                failure(again, "reading the folders again");
            }
            return;
        }
        failure(e, "reading changes");
    }
}

// ---------------------------------------------------------------------------
// The operations

namespace op {

Mount::Impl& self(fuse_req_t req) {
    return *static_cast<Mount::Impl*>(fuse_req_userdata(req));
}

void init(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Plain readdir after the first call would make `ls -l` look up every
    // name; readdirplus answers with the attributes at once.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    conn->max_readahead = 1 << 20;
    // O_TRUNC arrives with open, so a file written over is never fetched.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    conn->max_write = 1 << 20;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& m = self(req);
    // No local name is longer (longer phone names are cut): a longer one is
    // refused here, before create, mkdir or rename could be asked for it.
    if (std::strlen(name) > kMaxLocalName) return void(fuse_reply_err(req, ENAMETOOLONG));
    int error = 0;
    auto dir = m.folder(parent, error);
    if (!dir) return void(fuse_reply_err(req, error));
    error = m.ensureListed(*dir, false);
    auto child = m.replica->child(dir->inode, name);
    if (child)
        return void(
            fuse_reply_entry(req, std::make_unique<fuse_entry_param>(m.entryOf(*child)).get()));
    if (error) return void(fuse_reply_err(req, error));
    // A name the complete folder does not hold: the kernel may remember that
    // until the poller tells it otherwise.
    fuse_entry_param negative{};
    negative.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &negative);
}

void forget(fuse_req_t req, fuse_ino_t, uint64_t) {
    // Nothing is kept per inode: the replica is the whole state.
    fuse_reply_none(req);
}

void forgetMulti(fuse_req_t req, size_t, fuse_forget_data*) {
    fuse_reply_none(req);
}

struct OpenFile {
    std::shared_ptr<ContentStore::Handle> handle;
    std::uint64_t size = 0;
    // Reads and writes of an item with local changes go here.
    std::shared_ptr<WriteBack::File> staged;
};

OpenFile* openFile(fuse_file_info* fi) {
    return fi ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& m = self(req);
    if (auto item = m.replica->byInode(ino)) {
        auto st = m.attrOf(*item);
        return void(fuse_reply_attr(req, &st, kCacheSeconds));
    }
    struct stat st {};
    {
        std::lock_guard lock(m.openMutex);
        auto found = m.orphans.find(ino);
        if (found == m.orphans.end()) return void(fuse_reply_err(req, ENOENT));
        st = found->second;
    }
    // Removed while open: what was written since still shows in the size.
    auto* file = openFile(fi);
    if (file && file->staged) {
        struct stat now {};
        if (auto fd = m.writeBack->readableFd(*file->staged); fd && ::fstat(*fd, &now) == 0) {
            st.st_size = now.st_size;
            st.st_blocks = (now.st_size + 511) / 512;
        }
    }
    fuse_reply_attr(req, &st, 0);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    auto& m = self(req);
    auto item = m.replica->byInode(ino);
    if (!item) return void(fuse_reply_err(req, ENOENT));
    auto shown = m.attrOf(*item);
    // Owners and modes are the mount's; only a change to what is shown is refused.
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != shown.st_uid) ||
        ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != shown.st_gid) ||
        ((toSet & FUSE_SET_ATTR_MODE) && (attr->st_mode & 07777) != (shown.st_mode & 07777)))
        return void(fuse_reply_err(req, EPERM));
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (item->isFolder) return void(fuse_reply_err(req, EISDIR));
        if (!hasCapability(*item, zk::fp::ItemCapability::allowsWriting))
            return void(fuse_reply_err(req, EACCES));
        auto* file = openFile(fi);
        WriteBack::File* staged = file ? file->staged.get() : nullptr;
        if (int error =
                m.writeBack->truncate(*item, staged, static_cast<std::uint64_t>(attr->st_size)))
            return void(fuse_reply_err(req, error));
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        // Kept with local changes only: the phone sets its own dates.
        struct timespec when = attr->st_mtim;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) clock_gettime(CLOCK_REALTIME, &when);
        if (!item->isFolder) m.writeBack->setModified(item->inode, when);
    }
    auto st = m.attrOf(*item);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& m = self(req);
    int error = 0;
    auto dir = m.folder(ino, error);
    if (!dir) return void(fuse_reply_err(req, error));
    error = m.ensureListed(*dir, false, true);
    // Offline, a folder the replica holds in part is shown as it is.
    if (error && !(error == EHOSTDOWN && m.replica->hasChildren(dir->inode)))
        return void(fuse_reply_err(req, error));
    fi->cache_readdir = !error;
    fi->keep_cache = !error;
    fuse_reply_open(req, fi);
}

// Offsets: 1 after ".", 2 after "..", inode + 2 after a child. Children come
// in inode order, so a listing resumes exactly where the last reply ended.
void listFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
    auto& m = self(req);
    auto dir = m.replica->byInode(ino);
    if (!dir) return void(fuse_reply_err(req, ENOENT));
    // A reply may take as much as the kernel's buffer (up to max_pages), and
    // whole folders come in one: each worker keeps its buffer rather than
    // make and clear a new one per reply.
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    size_t used = 0;
    auto add = [&](const char* name, const struct stat& st, const fuse_entry_param* e, off_t next) {
        size_t room = size - used;
        size_t n = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, e, next)
                        : fuse_add_direntry(req, buffer.data() + used, room, name, &st, next);
        if (n > room) return false;
        used += n;
        return true;
    };
    auto dot = [&](const char* name, fuse_ino_t dotIno, off_t next) {
        fuse_entry_param e{};
        e.attr.st_ino = dotIno;
        e.attr.st_mode = S_IFDIR;
        return add(name, e.attr, &e, next);
    };
    if (offset < 1 && !dot(".", ino, 1)) return void(fuse_reply_buf(req, buffer.data(), used));
    if (offset < 2) {
        if (!dot("..", dir->parentInode ? dir->parentInode : ino, 2))
            return void(fuse_reply_buf(req, buffer.data(), used));
    }
    std::uint64_t after = offset > 2 ? static_cast<std::uint64_t>(offset) - 2 : 0;
    const std::size_t perQuery = readdirRows(size, plus);
    for (;;) {
        auto rows = m.replica->entryRows(ino, after, perQuery);
        if (rows.empty()) break;
        for (const auto& row : rows) {
            auto e = m.entryOf(row);
            if (!add(row.localName.c_str(), e.attr, &e, static_cast<off_t>(row.inode + 2)))
                return void(fuse_reply_buf(req, buffer.data(), used));
            after = row.inode;
        }
        if (rows.size() < perQuery) break;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    listFolder(req, ino, size, off, false);
}
void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    listFolder(req, ino, size, off, true);
}
void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

// Where a new entry `name` goes: the folder `parent`, writable and listed,
// the name free in it and one the phone can hold (its phone spelling comes
// back too). When not, the errno is replied and nothing comes back.
struct NewEntryPlace {
    ReplicaItem folder;
    std::string phoneName;
};
std::optional<NewEntryPlace> placeForNewEntry(Mount::Impl& m, fuse_req_t req, fuse_ino_t parent,
                                              const char* name) {
    auto refuse = [&](int error) -> std::optional<NewEntryPlace> {
        fuse_reply_err(req, error);
        return std::nullopt;
    };
    int error = 0;
    auto dir = m.folder(parent, error);
    if (!dir) return refuse(error);
    if (!hasCapability(*dir, zk::fp::ItemCapability::allowsWriting)) return refuse(EACCES);
    if ((error = m.ensureListed(*dir, false))) return refuse(error);
    if (m.replica->child(dir->inode, name)) return refuse(EEXIST);
    auto phone = phoneName(name);
    if (!phone) return refuse(EINVAL);
    return NewEntryPlace{std::move(*dir), std::move(*phone)};
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& m = self(req);
    auto place = placeForNewEntry(m, req, parent, name);
    if (!place) return;
    if (!m.isOnline) return void(fuse_reply_err(req, EHOSTDOWN));
    m.writeBack->settleName(place->folder.identifier, place->phoneName, m.options.callDeadline);
    auto hold = m.writeBack->phoneChange();
    try {
        auto item = m.calls.createFolder(place->folder.identifier, place->phoneName);
        auto record = recordOf(*item);
        std::optional<ReplicaItem> stored;
        bool existed = false;
        m.replica->write([&](Replica::Writer& w) {
            // The provider answers a folder that is already there as created.
            existed = w.find(record.identifier).has_value();
            stored = w.put(record).first;
            if (!existed) w.setComplete(record.identifier, true);
        });
        if (existed) return void(fuse_reply_err(req, EEXIST));
        auto e = m.entryOf(*stored);
        fuse_reply_entry(req, &e);
    } catch (const zk::PlatformError& e) {
        fuse_reply_err(req, m.failure(e, "mkdir"));
    }
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
    auto& m = self(req);
    int error = 0;
    auto dir = m.folder(parent, error);
    if (!dir) return void(fuse_reply_err(req, error));
    m.ensureListed(*dir, false);
    auto item = m.replica->child(dir->inode, name);
    if (item && isLocalIdentifier(item->identifier)) {
        // Its creation may be on the way: once the phone has it, it is removed
        // from there like any other, before anything can take its name.
        m.writeBack->settleItem(item->identifier, m.options.callDeadline);
    }
    auto hold = m.writeBack->phoneChange();
    item = m.replica->child(dir->inode, name);
    if (!item) return void(fuse_reply_err(req, ENOENT));
    if (folder && !item->isFolder) return void(fuse_reply_err(req, ENOTDIR));
    if (!folder && item->isFolder) return void(fuse_reply_err(req, EISDIR));
    if (!hasCapability(*item, zk::fp::ItemCapability::allowsDeleting))
        return void(fuse_reply_err(req, EACCES));
    if (folder && m.replica->hasChildren(item->inode)) return void(fuse_reply_err(req, ENOTEMPTY));
    if (isLocalIdentifier(item->identifier)) {
        // Never sent: it goes here only.
        m.removedWhileOpen(*item);
        m.writeBack->removed(*item);
        m.replica->write([&](Replica::Writer& w) { w.remove(item->identifier); });
        return void(fuse_reply_err(req, 0));
    }
    if (!m.isOnline) return void(fuse_reply_err(req, EHOSTDOWN));
    try {
        m.calls.remove(item->identifier, versionOf(*item));
        if (!folder) {
            m.removedWhileOpen(*item);
            m.writeBack->removed(*item);
        }
        m.replica->write([&](Replica::Writer& w) { w.remove(item->identifier); });
        if (!folder && m.options.content) m.options.content->forget(item->identifier);
        fuse_reply_err(req, 0);
    } catch (const zk::PlatformError& e) {
        fuse_reply_err(req, m.failure(e, folder ? "rmdir" : "unlink"));
    }
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeEntry(req, parent, name, false);
}
void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeEntry(req, parent, name, true);
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
    auto& m = self(req);
    if (flags & RENAME_EXCHANGE) return void(fuse_reply_err(req, EINVAL));
    int error = 0;
    auto from = m.folder(parent, error);
    if (!from) return void(fuse_reply_err(req, error));
    auto to = m.folder(newparent, error);
    if (!to) return void(fuse_reply_err(req, error));
    m.ensureListed(*from, false);
    if ((error = m.ensureListed(*to, false))) return void(fuse_reply_err(req, error));
    auto item = m.replica->child(from->inode, name);
    if (!item) return void(fuse_reply_err(req, ENOENT));
    // A creation on the way (of the file or of the one it replaces) is waited
    // for: the phone's copy is then moved or replaced like any other, before
    // anything else can take its name there. A name a queued removal still
    // holds on the phone is waited for too. All before the hold, which keeps
    // the phone's changes from being read while the phone and the replica
    // change here.
    if (isLocalIdentifier(item->identifier))
        m.writeBack->settleItem(item->identifier, m.options.callDeadline);
    if (auto t = m.replica->child(to->inode, newname);
        t && isLocalIdentifier(t->identifier) && t->inode != item->inode)
        m.writeBack->settleItem(t->identifier, m.options.callDeadline);
    if (auto spelled = phoneName(newname))
        m.writeBack->settleName(to->identifier, *spelled, m.options.callDeadline);
    auto hold = m.writeBack->phoneChange();
    item = m.replica->child(from->inode, name);
    if (!item) return void(fuse_reply_err(req, ENOENT));

    zk::fp::ItemFields changed{};
    if (from->identifier != to->identifier) {
        if (!hasCapability(*item, zk::fp::ItemCapability::allowsReparenting) ||
            !hasCapability(*to, zk::fp::ItemCapability::allowsWriting))
            return void(fuse_reply_err(req, EACCES));
        changed = changed | zk::fp::ItemField::parentItemIdentifier;
    }
    std::optional<std::string> phone =
        newname == item->localName ? std::optional(item->name) : phoneName(newname);
    if (!phone) return void(fuse_reply_err(req, EINVAL));
    if (*phone != item->name) {
        if (!hasCapability(*item, zk::fp::ItemCapability::allowsRenaming))
            return void(fuse_reply_err(req, EACCES));
        changed = changed | zk::fp::ItemField::filename;
    }
    if (changed.empty()) return void(fuse_reply_err(req, 0));

    auto target = m.replica->child(to->inode, newname);
    if (target && target->inode != item->inode) {
        if (flags & RENAME_NOREPLACE) return void(fuse_reply_err(req, EEXIST));
        if (item->isFolder && !target->isFolder) return void(fuse_reply_err(req, ENOTDIR));
        if (!item->isFolder && target->isFolder) return void(fuse_reply_err(req, EISDIR));
        if (target->isFolder && m.replica->hasChildren(target->inode))
            return void(fuse_reply_err(req, ENOTEMPTY));
        if (!target->isFolder && !hasCapability(*target, zk::fp::ItemCapability::allowsWriting))
            return void(fuse_reply_err(req, EACCES));
        if (!item->isFolder && !target->isFolder && !isLocalIdentifier(target->identifier)) {
            // An editor's save: the new file takes the place of the old one.
            // The phone sees new contents of the same item, never a removal.
            if (m.writeBack->staged(*item) || m.writeBack->staged(*target))
                return void(fuse_reply_err(req, m.writeBack->replace(*item, *target)));
            if (!m.isOnline) return void(fuse_reply_err(req, EHOSTDOWN));
            return void(fuse_reply_err(req, m.writeBack->replaceNow(*item, *target)));
        }
        if (isLocalIdentifier(target->identifier)) {
            m.writeBack->removed(*target);
            m.replica->write([&](Replica::Writer& w) { w.remove(target->identifier); });
            target.reset();
        }
    }
    if (isLocalIdentifier(item->identifier))
        return void(fuse_reply_err(req, m.writeBack->renameLocal(*item, *to, *phone, newname)));
    if (!m.isOnline) return void(fuse_reply_err(req, EHOSTDOWN));

    try {
        if (target && target->inode != item->inode) {
            // rename() replaces what the new name held.
            m.calls.remove(target->identifier, versionOf(*target));
            if (!target->isFolder) m.writeBack->removed(*target);
            m.replica->write([&](Replica::Writer& w) { w.remove(target->identifier); });
        }
        auto moved =
            m.calls.move(item->identifier, to->identifier, *phone, versionOf(*item), changed);
        m.replica->write([&](Replica::Writer& w) { w.put(recordOf(*moved)); });
        fuse_reply_err(req, 0);
    } catch (const zk::PlatformError& e) {
        fuse_reply_err(req, m.failure(e, "rename"));
    }
}

void refuseCreate(fuse_req_t req, fuse_ino_t parent) {
    auto& m = self(req);
    int error = 0;
    auto dir = m.folder(parent, error);
    if (!dir) return void(fuse_reply_err(req, error));
    fuse_reply_err(req, EROFS);
}

void mknod(fuse_req_t req, fuse_ino_t parent, const char*, mode_t, dev_t) {
    refuseCreate(req, parent);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    auto& m = self(req);
    if (!S_ISREG(mode)) return refuseCreate(req, parent);
    auto place = placeForNewEntry(m, req, parent, name);
    if (!place) return;
    int error = 0;
    std::shared_ptr<WriteBack::File> staged;
    ReplicaItem made;
    if ((error = m.writeBack->create(place->folder, place->phoneName, staged, made)))
        return void(fuse_reply_err(req, error));
    fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile{nullptr, 0, std::move(staged)});
    auto e = m.entryOf(made);
    m.opened(e.ino);
    if (fuse_reply_create(req, &e, fi) != 0) {
        // The kernel never saw the file: it was interrupted.
        auto* file = openFile(fi);
        m.writeBack->release(file->staged);
        delete file;
        m.closed(e.ino);
    }
}
void symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char*) {
    refuseCreate(req, parent);
}
void link(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char*) {
    refuseCreate(req, parent);
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& m = self(req);
    auto item = m.replica->byInode(ino);
    if (!item) return void(fuse_reply_err(req, ENOENT));
    if (item->isFolder) return void(fuse_reply_err(req, EISDIR));
    bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writing && !hasCapability(*item, zk::fp::ItemCapability::allowsWriting))
        return void(fuse_reply_err(req, EACCES));
    std::shared_ptr<WriteBack::File> staged;
    if (int error = m.writeBack->open(*item, fi->flags, staged))
        return void(fuse_reply_err(req, error));
    std::shared_ptr<ContentStore::Handle> handle;
    if (!staged) {
        if (!m.options.content) return void(fuse_reply_err(req, EHOSTDOWN));
        handle =
            m.options.content->open(ContentKey{item->identifier, item->contentVersion, item->size});
    }
    fi->fh = reinterpret_cast<std::uint64_t>(
        new OpenFile{std::move(handle), item->size, std::move(staged)});
    // The page cache stays valid until the poller sees a new version and
    // invalidates the inode.
    fi->keep_cache = 1;
    m.opened(ino);
    if (fuse_reply_open(req, fi) != 0) {
        auto* file = openFile(fi);
        if (file->staged) m.writeBack->release(file->staged);
        delete file;
        m.closed(ino);
    }
}

// Reads of an item with local changes come from its staged copy.
bool readStaged(fuse_req_t req, const std::shared_ptr<const int>& fd, size_t size, off_t offset) {
    if (!fd) return false;
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = *fd;
    buf.buf[0].pos = offset;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
    return true;
}

void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    auto& m = self(req);
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    if (readStaged(req, m.writeBack->readableFd(ino), size, offset)) return;
    // Removed while open: its own staged copy stays until it is closed.
    if (file->staged && readStaged(req, m.writeBack->readableFd(*file->staged), size, offset))
        return;
    if (!file->handle) return void(fuse_reply_err(req, EIO));
    std::uint64_t off = static_cast<std::uint64_t>(offset);
    if (off >= file->size) return void(fuse_reply_buf(req, nullptr, 0));
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, file->size - off));
    {
        std::lock_guard lock(m.stateMutex);
        ++m.readsInFlight;
    }
    auto owner = m.shared_from_this();
    m.options.content->read(
        file->handle, off, length,
        [owner, req, off, length](int error, int fd) {
            if (error) {
                fuse_reply_err(req, error);
            } else {
                fuse_bufvec buf = FUSE_BUFVEC_INIT(length);
                buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                buf.buf[0].fd = fd;
                buf.buf[0].pos = static_cast<off_t>(off);
                fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
            }
            std::lock_guard lock(owner->stateMutex);
            if (--owner->readsInFlight == 0) owner->readsDrained.notify_all();
        },
        ContentStore::ReadAnswer::inlineWhenPresent);
}

void writeBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
    auto& m = self(req);
    auto* file = openFile(fi);
    int fd = file && file->staged ? m.writeBack->writableFd(*file->staged) : -1;
    if (fd < 0) return void(fuse_reply_err(req, EBADF));
    fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
    out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out.buf[0].fd = fd;
    out.buf[0].pos = offset;
    ssize_t n = fuse_buf_copy(&out, in, fuse_buf_copy_flags{});
    if (n < 0) return void(fuse_reply_err(req, static_cast<int>(-n)));
    m.writeBack->wrote(*file->staged, static_cast<std::uint64_t>(n));
    fuse_reply_write(req, static_cast<size_t>(n));
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto& m = self(req);
    auto* file = openFile(fi);
    fuse_reply_err(req, file && file->staged ? m.writeBack->flush(*file->staged) : 0);
}

void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    auto& m = self(req);
    auto* file = openFile(fi);
    fuse_reply_err(req, file && file->staged ? m.writeBack->fsync(*file->staged) : 0);
}

void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& m = self(req);
    auto* file = openFile(fi);
    if (file && file->staged) m.writeBack->release(file->staged);
    delete file;
    m.closed(ino);
    fuse_reply_err(req, 0);
}

void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = kMaxLocalName;
    st.f_files = st.f_ffree = 0;
    fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops& table() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = init;
        o.lookup = lookup;
        o.forget = forget;
        o.forget_multi = forgetMulti;
        o.getattr = getattr;
        o.setattr = setattr;
        o.opendir = opendir;
        o.readdir = readdir;
        o.readdirplus = readdirplus;
        o.releasedir = releasedir;
        o.mkdir = mkdir;
        o.unlink = unlink;
        o.rmdir = rmdir;
        o.rename = rename;
        o.mknod = mknod;
        o.create = create;
        o.symlink = symlink;
        o.link = link;
        o.open = open;
        o.read = read;
        o.write_buf = writeBuf;
        o.flush = flush;
        o.fsync = fsync;
        o.release = release;
        o.statfs = statfs;
        // No xattr operations: the kernel then stops asking, which spares
        // `ls -l` two round trips per file.
        return o;
    }();
    return ops;
}

}  // namespace op

// ---------------------------------------------------------------------------
// Threads

void Mount::Impl::runLoop() {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard lock(stateMutex);
    loopDone = true;
    stateChanged.notify_all();
}

void Mount::Impl::runInvalidator() {
    for (;;) {
        Invalidation next;
        {
            std::unique_lock lock(stateMutex);
            stateChanged.wait(lock, [&] { return stopping || loopDone || !invalidations.empty(); });
            if (stopping || loopDone) return;
            next = std::move(invalidations.front());
            invalidations.pop_front();
        }
        int rc = 0;
        switch (next.kind) {
            case Invalidation::entry:
                rc = fuse_lowlevel_notify_inval_entry(session, next.parent, next.name.c_str(),
                                                      next.name.size());
                break;
            case Invalidation::inode:
                rc = fuse_lowlevel_notify_inval_inode(session, next.ino, 0, 0);
                break;
            case Invalidation::attributes:
                rc = fuse_lowlevel_notify_inval_inode(session, next.ino, -1, 0);
                break;
            case Invalidation::deleted:
                rc = fuse_lowlevel_notify_delete(session, next.parent, next.ino, next.name.c_str(),
                                                 next.name.size());
                break;
        }
        // ENOENT: the kernel did not hold it, which is fine.
        if (rc != 0 && rc != -ENOENT && rc != -ENOTCONN)
            log().debug("invalidation: %{public}s", errorText(-rc));
    }
}

void Mount::Impl::runPoller() {
    for (;;) {
        {
            std::unique_lock lock(stateMutex);
            if (stateChanged.wait_for(lock, options.poll, [&] { return stopping || loopDone; }))
                return;
        }
        try {
            pollOnce();
        } catch (const std::exception& e) {
            log().error("change poll: %{public}s", e.what());
        }
    }
}

void Mount::Impl::runControl() {
    for (;;) {
        pollfd fds[2] = {{controlFd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answerControl(fd);
            ::close(fd);
        }
    }
}

void Mount::Impl::answerControl(int fd) {
    std::string request;
    char buffer[256];
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (request.find('\n') == std::string::npos && request.size() < sizeof buffer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    request = request.substr(0, request.find('\n'));
    std::string answer;
    if (request == "status") {
        answer = status() + "\n";
    } else if (request == "queue") {
        // What `unmount` waits for: rows to send, their bytes, bytes sent,
        // rows refused, whether the phone answers, and how many of the rows
        // wait for a program to close the file.
        auto p = writeBack ? writeBack->progress() : WriteBack::Progress{};
        answer = std::to_string(p.rows) + " " + std::to_string(p.bytes) + " " +
                 std::to_string(p.bytesSent) + " " + std::to_string(p.failed) + " " +
                 (isOnline ? "online" : "offline") + " " + std::to_string(p.held) + "\n";
    } else if (request == "unmount") {
        // At once: what is unsent stays in the journal for the next mount.
        unmountFileSystem();
        answer = "unmounted\n";
    } else {
        answer = "unknown request\n";
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

std::string Mount::Impl::status() const {
    zk::JSONWriter out;
    out.beginObject();
    out.key("mountPoint").value(options.mountPoint);
    out.key("pid").value(static_cast<std::int64_t>(getpid()));
    out.key("online").value(isOnline.load());
    out.key("anchorAgeSeconds");
    if (auto at = lastCurrent.load()) {
        out.value(
            std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(at))
                .count());
    } else if (auto stored = replica->anchorTime()) {
        double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        out.value(now - *stored);
    } else {
        out.null();
    }
    out.key("items").value(static_cast<std::int64_t>(replica->itemCount()));
    std::int64_t used = 0, limit = 0;
    out.key("transfers").beginArray();
    if (options.content) {
        auto stats = options.content->stats();
        used = static_cast<std::int64_t>(stats.bytesUsed);
        limit = static_cast<std::int64_t>(stats.limit);
        for (const auto& t : stats.transfers) {
            out.beginObject();
            out.key("identifier").value(t.identifier);
            out.key("done").value(static_cast<std::int64_t>(t.done));
            out.key("total").value(static_cast<std::int64_t>(t.total));
            out.endObject();
        }
    }
    out.endArray();
    out.key("pendingUploads").value(static_cast<std::int64_t>(replica->pendingCount()));
    out.key("conflictsKept").value(static_cast<std::int64_t>(replica->conflicts().size()));
    if (writeBack) writeBack->describe(out);
    out.key("cacheBytesUsed").value(used);
    out.key("cacheLimit").value(limit);
    out.endObject();
    return out.str();
}

// ---------------------------------------------------------------------------
// Setup and teardown

void Mount::Impl::checkMountPoint() {
    const std::string& mp = options.mountPoint;
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        throw MountError("no /dev/fuse: this system cannot mount FUSE file systems (" +
                         errorText(errno) + ")");
    struct stat st {};
    if (::stat(mp.c_str(), &st) != 0) {
        if (errno == ENOTCONN)
            throw MountError(mp + " is already mounted (by a program that no longer answers)");
        throw MountError("mount point " + mp + ": " + errorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) throw MountError("mount point " + mp + " is not a folder");
    struct stat up {};
    std::string parent = mp + "/..";
    if (::stat(parent.c_str(), &up) == 0 && (up.st_dev != st.st_dev || up.st_ino == st.st_ino))
        throw MountError(mp + " is already mounted");
    DIR* d = ::opendir(mp.c_str());
    if (!d) throw MountError("mount point " + mp + ": " + errorText(errno));
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (!empty) throw MountError("mount point " + mp + " is not empty");
}

void Mount::Impl::takeState() {
    std::error_code ec;
    std::filesystem::create_directories(options.stateFolder, ec);
    if (ec) throw MountError("state folder " + options.stateFolder + ": " + ec.message());
    ::chmod(options.stateFolder.c_str(), 0700);
    std::string lockPath = options.stateFolder + "/lock";
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw MountError(lockPath + ": " + errorText(errno));
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        throw MountError("this phone is already mounted (its state folder " + options.stateFolder +
                         " is in use)");
    try {
        replica = std::make_unique<Replica>(options.stateFolder + "/replica.sqlite");
    } catch (const ReplicaError& e) {
        throw MountError(e.what());
    }
    WriteBackOptions w;
    w.folder = options.stateFolder + "/staged";
    w.callDeadline = options.callDeadline;
    char host[256] = {};
    w.hostName = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "computer";
    WriteBackEvents events;
    events.changed = [this](std::uint64_t inode, bool contents) {
        invalidate({{contents ? Invalidation::inode : Invalidation::attributes, 0, inode, {}}});
    };
    events.entry = [this](const std::string& folder, const std::string& name) {
        auto f = replica->byIdentifier(folder);
        if (!f) return;
        invalidate(
            {{Invalidation::entry, f->inode, 0, name}, {Invalidation::inode, 0, f->inode, {}}});
    };
    events.reachable = [this](bool reachable) {
        if (!reachable && isOnline.exchange(false)) log().info("the phone cannot be reached");
    };
    writeBack = std::make_unique<WriteBack>(*replica, calls.extension(), options.content,
                                            std::move(w), std::move(events));
    try {
        writeBack->start();
    } catch (const std::exception& e) {
        throw MountError(std::string("staged changes: ") + e.what());
    }
}

void Mount::Impl::startThreads() {
    std::string mountOptions =
        "default_permissions,nosuid,nodev,auto_unmount,fsname=" + options.fileSystemName +
        ",subtype=zolvin";
    if (options.allowOther) mountOptions += ",allow_other";
    int device = mountDevice(mountOptions);
    std::vector<std::string> args = {"zolvin-finder"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session = fuse_session_new(&fargs, &op::table(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&fargs);
    // A descriptor given as /dev/fd/N is taken as the mounted device.
    std::string devicePath = "/dev/fd/" + std::to_string(device);
    if (!session || fuse_session_mount(session, devicePath.c_str()) != 0) {
        if (session) fuse_session_destroy(session);
        session = nullptr;
        ::close(device);
        detachMount();
        endMountHelper();
        throw MountError("cannot start a FUSE session on " + options.mountPoint);
    }
    stopEvent = eventfd(0, EFD_CLOEXEC);
    loopThread = std::thread([this] { runLoop(); });
    invalidatorThread = std::thread([this] { runInvalidator(); });
    pollerThread = std::thread([this] { runPoller(); });
    for (int i = 0; i < kPrefetchThreads; ++i)
        prefetchThreads.emplace_back([this] { runPrefetch(); });

    // The mount answers once a stat through it reaches the root.
    struct stat st {};
    if (::stat(options.mountPoint.c_str(), &st) != 0 || st.st_ino != FUSE_ROOT_ID) {
        int e = errno;
        unmountFileSystem();
        throw MountError("the mount on " + options.mountPoint +
                         " does not answer: " + errorText(e));
    }
    mountedDevice = st.st_dev;

    if (!options.controlSocket.empty()) {
        controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (options.controlSocket.size() >= sizeof address.sun_path) {
            log().error("control socket path too long: %{public}s", options.controlSocket);
        } else {
            std::memcpy(address.sun_path, options.controlSocket.c_str(),
                        options.controlSocket.size() + 1);
            ::unlink(options.controlSocket.c_str());
            if (bind(controlFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(controlFd, 8) == 0) {
                controlThread = std::thread([this] { runControl(); });
            } else {
                log().error("control socket %{public}s: %{public}s", options.controlSocket,
                            errorText(errno));
            }
        }
    }
}

// Mounts through fusermount3, which sends back the opened /dev/fuse over a
// socket and then stays to unmount once that socket closes, even when this
// process is killed. The helper is started with posix_spawn, never fork:
// libfuse's own fork allocates in the child (setenv), which hangs for good
// when another thread held an allocator lock at the fork (AddressSanitizer's
// allocator did, under load). Returns the device's descriptor.
int Mount::Impl::mountDevice(const std::string& mountOptions) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw MountError("cannot mount: socketpair: " + errorText(errno));
    mountHelperSocket = pair[1];
    // Everything the child uses is made here, before it exists.
    std::string commFd = "_FUSE_COMMFD=" + std::to_string(pair[0]);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "_FUSE_COMMFD=", 13) != 0) env.push_back(*e);
    env.push_back(commFd.data());
    env.push_back(nullptr);
    std::string program = "fusermount3", dashO = "-o", optionText = mountOptions, end = "--",
                mountPoint = options.mountPoint;
    char* argv[] = {program.data(), dashO.data(),      optionText.data(),
                    end.data(),     mountPoint.data(), nullptr};
    // Its messages come back through a pipe: they explain a refusal, and
    // what it says later (when it finds the mount already gone) is not ours
    // to show.
    int messages[2];
    if (pipe2(messages, O_CLOEXEC) != 0) {
        endMountHelper();
        throw MountError("cannot mount: pipe: " + errorText(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The same descriptor twice: it stays open across exec in the child.
    posix_spawn_file_actions_adddup2(&actions, pair[0], pair[0]);
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[0]);
    ::close(messages[1]);
    if (rc != 0) {
        ::close(messages[0]);
        endMountHelper();
        throw MountError("cannot run fusermount3: " + errorText(rc));
    }
    mountHelper = pid;

    // One byte with the descriptor attached; end of file when it failed.
    pollfd p{mountHelperSocket, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, 10000);
    while (ready < 0 && errno == EINTR);
    int device = -1;
    if (ready > 0) {
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = 0;
        do n = ::recvmsg(mountHelperSocket, &msg, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&device, CMSG_DATA(c), sizeof device);
    }
    if (device < 0) {
        std::string said;
        if (ready > 0) {
            // It has ended (or is ending): what it wrote is all there.
            endMountHelper();
            char buffer[512];
            ssize_t n = 0;
            while (said.size() < 2048 && (n = ::read(messages[0], buffer, sizeof buffer)) > 0)
                said.append(buffer, static_cast<std::size_t>(n));
            while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        }
        ::close(messages[0]);
        endMountHelper();
        throw MountError("cannot mount on " + options.mountPoint + ": " +
                         (ready == 0     ? std::string("fusermount3 did not answer")
                          : said.empty() ? std::string("fusermount3 refused")
                                         : zk::escapeControlCharacters(said)));
    }
    ::close(messages[0]);
    return device;
}

// Takes the mount away from the namespace; what is open in it keeps working
// until the connection ends.
void Mount::Impl::detachMount() {
    if (geteuid() == 0) {
        ::umount2(options.mountPoint.c_str(), MNT_DETACH);
        return;
    }
    std::string program = "fusermount3", u = "-u", z = "-z", q = "-q",
                mountPoint = options.mountPoint;
    char* argv[] = {program.data(), u.data(), z.data(), q.data(), mountPoint.data(), nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) == 0)
        waitpid(child, nullptr, 0);
}

// Closes the helper's socket, so it ends (after unmounting whatever is still
// mounted there), and waits for it briefly: a new mount on the same mount
// point must not be taken for this one's leftover.
void Mount::Impl::endMountHelper() {
    if (mountHelperSocket >= 0) ::close(mountHelperSocket), mountHelperSocket = -1;
    if (mountHelper <= 0) return;
    auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t r = waitpid(mountHelper, nullptr, WNOHANG);
        if (r == mountHelper || (r < 0 && errno != EINTR)) break;
        if (Clock::now() >= until) {
            log().error("fusermount3 did not end; leaving it");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mountHelper = -1;
}

// Ends the connection through the FUSE control file system, which systemd
// mounts at boot; where nothing has mounted it (containers, minimal
// systems), root mounts it as systemd would.
void Mount::Impl::abortConnection() {
    const std::string connections = "/sys/fs/fuse/connections";
    const std::string abort = connections + "/" + std::to_string(minor(mountedDevice)) + "/abort";
    int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && geteuid() == 0 &&
        ::mount("fusectl", connections.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) == 0)
        fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log().error("cannot end the connection of the detached mount (%{public}s): %{public}s",
                    abort, std::strerror(errno));
        return;
    }
    [[maybe_unused]] auto n = ::write(fd, "1", 1);
    ::close(fd);
}

// Detaches the mount and waits for the loop to see the connection end. The
// session's descriptor stays open until every thread has stopped (it is
// closed by fuse_session_destroy in stopThreads), so no notification can
// ever reach a reused descriptor number.
void Mount::Impl::unmountFileSystem() {
    {
        std::lock_guard lock(stateMutex);
        if (unmounted || !session) return;
        unmounted = true;
        if (loopDone) return;
    }
    detachMount();
    std::unique_lock lock(stateMutex);
    if (!stateChanged.wait_for(lock, std::chrono::seconds(2), [&] { return loopDone; })) {
        // Files still open keep a detached mount alive; end the connection
        // so the loop returns.
        abortConnection();
        stateChanged.wait_for(lock, std::chrono::seconds(3), [&] { return loopDone; });
    }
}

void Mount::Impl::stopThreads() {
    unmountFileSystem();
    {
        std::lock_guard lock(stateMutex);
        stopping = true;
        stateChanged.notify_all();
    }
    if (stopEvent >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopEvent, &one, sizeof one);
    }
    for (auto* t : {&loopThread, &invalidatorThread, &pollerThread, &controlThread})
        if (t->joinable()) t->join();
    for (auto& t : prefetchThreads) t.join();
    prefetchThreads.clear();
    if (writeBack) writeBack->stop();
    bool readsDone = false;
    {
        // A read still waiting for the phone answers with an error once the
        // store gives up; its reply needs the session's descriptor.
        std::unique_lock lock(stateMutex);
        readsDone = readsDrained.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return readsInFlight == 0; });
    }
    if (session && readsDone) {
        fuse_session_destroy(session);  // closes the device
        session = nullptr;
    } else if (session) {
        log().error("reads still waiting at unmount; the session is left open");
    }
    endMountHelper();
    if (controlFd >= 0) {
        ::close(controlFd);
        ::unlink(options.controlSocket.c_str());
        controlFd = -1;
    }
    if (stopEvent >= 0) ::close(stopEvent), stopEvent = -1;
}

// ---------------------------------------------------------------------------

Mount::Mount(std::shared_ptr<zk::fp::ReplicatedExtension> extension, MountOptions options)
    : impl_(std::make_shared<Impl>(std::move(extension), std::move(options))) {}

Mount::~Mount() {
    impl_->stopThreads();
    if (impl_->lockFd >= 0) ::close(impl_->lockFd);
}

void Mount::start() {
    auto& m = *impl_;
    m.checkMountPoint();
    m.takeState();
    auto anchor = m.calls.currentAnchor(std::chrono::milliseconds(2000));
    m.isOnline = anchor.has_value();
    if (anchor && m.replica->anchor() == anchor) m.markCurrent();
    if (anchor) {
        // The anchor is taken before anything is listed, so what changes
        // during the first listings is caught by the first poll.
        if (!m.replica->anchor())
            m.replica->write([&](Replica::Writer& w) { w.setAnchor(*anchor); });
        try {
            auto root = m.calls.item(Replica::rootIdentifier());
            m.replica->write([&](Replica::Writer& w) { w.put(recordOf(*root)); });
        } catch (const zk::PlatformError& e) {
            throw MountError(std::string("the phone answered with an error: ") + e.what());
        }
    } else if (!m.replica->anchor()) {
        throw MountError("the phone cannot be reached, and there is no replica to show offline");
    } else {
        log().info("the phone cannot be reached; mounting the replica offline");
    }
    m.startThreads();
}

bool Mount::online() const {
    return impl_->isOnline;
}
std::string Mount::statusJSON() const {
    return impl_->status();
}

void Mount::wait() {
    std::unique_lock lock(impl_->stateMutex);
    impl_->stateChanged.wait(lock, [&] { return impl_->loopDone; });
}

bool Mount::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->stateMutex);
    return impl_->stateChanged.wait_for(lock, timeout, [&] { return impl_->loopDone; });
}

void Mount::unmount() {
    impl_->stopThreads();
}

// ---------------------------------------------------------------------------

std::string controlSocketPath(const std::string& stateRoot, const std::string& mountPoint) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(mountPoint, ec);
    std::string key = ec ? mountPoint : real.string();
    return stateRoot + "/mounts/" + hashHex(key) + ".sock";
}

std::string askDaemon(const std::string& socketPath, const std::string& request,
                      std::chrono::milliseconds deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw MountError("socket: " + errorText(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw MountError("control socket path too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw MountError("no zolvin-finder mount answers there");
    }
    std::string line = request + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    auto end = Clock::now() + deadline;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::close(fd);
            throw MountError("the mount did not answer in time");
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > (1u << 20)) break;
    }
    ::close(fd);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

}  // namespace zk::host
