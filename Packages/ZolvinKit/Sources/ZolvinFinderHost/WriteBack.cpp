/*
 * Carries local edits of files in the mount to the phone and keeps them on disk until they are
 * there. Writers change a staged working copy; flushing or closing it records a row in the
 * replica's journal, and sender threads take rows by id, send them and apply the answer to the
 * replica. After a restart the rows are read back, which is why a row is committed before the file
 * it replaces is unlinked. `mutex` guards rows and staged items, while `sending` keeps reading the
 * phone's changes apart from sends. Where a thread needs both, `sending` is taken first.
 */
#include "WriteBack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ContentStore.h"
#include "Errno.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/UUID.h"
#include "JSON/JSONWriter.h"
#include "Logging/Logger.h"
#include "Names.h"
#include "URLLoading/URLError.h"
#include "UniformTypes/UTType.h"

namespace zk::host {

namespace {

using Clock = std::chrono::steady_clock;

// Written bytes after which the disk is asked to start on them.
constexpr std::uint64_t kWriteBehind = 8 << 20;
// A closed file up to this size is journaled with its bytes in its row: the
// row's commit is then the one sync its close costs (the staged copy is not
// synced; a later run writes it again from the row).
constexpr std::uint64_t kInlineLimit = 64 << 10;

const zk::Logger& log() {
    static const zk::Logger logger("com.zolvin.finder", "write-back");
    return logger;
}

// Journal rows and conflict records outlive the process, so they are stamped with wall time in
// seconds since the epoch. Deadlines and retry times use `Clock` instead, which does not jump when
// the system time is set.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The last holder of the returned pointer closes the descriptor. Code here copies the pointer
// under the lock and then works on the file unlocked, so a descriptor cannot be closed, or its
// number reused, in the middle of a copy. `fd` belongs to the pointer from here on and must not be
// closed by the caller as well.
std::shared_ptr<const int> ownFd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// An item the host hands to createItem and modifyItem for a file.
class FileTemplate : public zk::fp::Item {
  public:
    // The identifier is empty for a file the phone has yet to create, and `size` is empty for a
    // change that touches name and parent but not contents.
    FileTemplate(std::string identifier, std::string parent, std::string filename,
                 std::optional<std::uint64_t> size)
        : identifier_(std::move(identifier)),
          parent_(std::move(parent)),
          filename_(std::move(filename)),
          size_(size) {}
    zk::fp::ItemIdentifier itemIdentifier() const override {
        return zk::fp::ItemIdentifier(identifier_);
    }
    zk::fp::ItemIdentifier parentItemIdentifier() const override {
        return zk::fp::ItemIdentifier(parent_);
    }
    std::string filename() const override { return filename_; }
    // The host does not work out a type from the name: whatever the file is, it is offered as
    // plain data.
    std::optional<zk::UTType> contentType() const override { return zk::UTType::data(); }
    std::optional<std::uint64_t> documentSize() const override { return size_; }

  private:
    std::string identifier_, parent_, filename_;
    std::optional<std::uint64_t> size_;
};

// What one provider call came to. Once it has passed through settle() with no `error`, `item` is
// set, and the callers dereference it without a further check.
struct Reply {
    std::shared_ptr<const zk::fp::Item> item;
    std::optional<zk::PlatformError> error;
};

// One answer handed from the provider's thread to the waiting sender.
class ReplySlot {
  public:
    void set(Reply a) {
        std::lock_guard lock(mutex_);
        // The first answer wins. A later one, such as an error reported after the wait was given
        // up and the call cancelled, is dropped.
        if (value_) return;
        value_ = std::move(a);
        ready_.notify_all();
    }
    // Waits while the transfer moves: an answer, or nothing when `progress`
    // stood still for `idle`.
    std::optional<Reply> take(const std::shared_ptr<zk::Progress>& progress,
                              std::chrono::milliseconds idle) {
        std::unique_lock lock(mutex_);
        // Below any real fraction, so the first look counts as a move and the idle time starts
        // there. Without a progress object the fraction reads 0 on each pass, which makes `idle` a
        // plain timeout counted from that first look.
        double seen = -1;
        auto lastMove = Clock::now();
        for (;;) {
            // Progress has no way to wake this wait, so it is polled four times a second; an
            // answer ends the wait at once. A transfer that creeps forward can therefore run far
            // longer than `idle`, and one that has stopped is noticed up to about 250 ms late.
            if (ready_.wait_for(lock, std::chrono::milliseconds(250),
                                [&] { return value_.has_value(); }))
                return std::move(value_);
            double now = progress ? progress->fractionCompleted() : 0;
            if (now != seen) {
                seen = now;
                lastMove = Clock::now();
            } else if (Clock::now() - lastMove > idle) {
                return std::nullopt;
            }
        }
    }

  private:
    std::mutex mutex_;  // guards value_
    std::condition_variable ready_;
    std::optional<Reply> value_;
};

// Turns a slot into a definite outcome: an item, an error, or a timeout reported as an error. An
// answer with neither item nor error becomes badServerResponse, so callers need to test `error`
// alone. On a timeout the call is cancelled, yet its handler may still run later; it holds the
// slot by shared pointer and so writes to live memory.
Reply settle(const std::shared_ptr<ReplySlot>& slot, const std::shared_ptr<zk::Progress>& progress,
             std::chrono::milliseconds idle) {
    auto answer = slot->take(progress, idle);
    if (answer) {
        if (!answer->item && !answer->error)
            answer->error = zk::URLError(zk::URLError::badServerResponse, "no item answered");
        return std::move(*answer);
    }
    if (progress) progress->cancel();
    return Reply{nullptr, zk::URLError(zk::URLError::timedOut, "the phone did not answer in time")};
}

zk::fp::ItemChangeCompletion changeHandler(std::shared_ptr<ReplySlot> slot) {
    return [slot](std::shared_ptr<const zk::fp::Item> item, zk::fp::ItemFields, bool,
                  std::optional<zk::PlatformError> error) {
        slot->set(Reply{std::move(item), std::move(error)});
    };
}

bool isExcluded(const zk::PlatformError& e) {
    return e.domain() == zk::fp::kErrorDomain && e.code() == zk::fp::ErrorCode::excludedFromSync;
}

// The phone said no for good: retrying cannot help.
bool isRefusal(int e) {
    // These errors do not pass by waiting: a full disk, a missing permission, a name the phone
    // will not take, or a folder that is gone. send() tests for being offline first, so an errno
    // listed here does not fail a row when the phone simply could not be reached.
    return e == ENOSPC || e == EACCES || e == EPERM || e == EINVAL || e == ENAMETOOLONG ||
           e == ENODEV || e == ENOENT || e == EEXIST;
}

// The cache keeps what it is given past a power cut: a staged copy whose
// bytes were only in its row was never synced and stays out of it (syncing
// it there would cost the sender a second sync per small file; a read fetches
// such a file again, a few KiB).
bool mayJoinCache(const PendingOperation& op) {
    return !op.inlineContents;
}

}  // namespace

// Puts the tag before the last extension, so the copy still opens with the same program:
// `report.pdf` becomes `report (conflict HOST STAMP).pdf`, and `a.tar.gz` becomes `a.tar (conflict
// HOST STAMP).gz`. The stamp is local time to the second, so two conflicts over one name within a
// second on one host give the same result.
std::string conflictName(const std::string& name, const std::string& host, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    std::string tag = " (conflict " + host + " " + stamp + ")";
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

// One open of a staged item. Several opens of the same item share a single Staged, and so a single
// working copy. `writer` tells release() whether this open was counted in `writers` as well as in
// `opens`.
class WriteBack::File {
  public:
    struct Staged;
    std::shared_ptr<Staged> staged;
    bool writer = false;
};

// One item with local changes.
struct WriteBack::File::Staged {
    std::uint64_t inode = 0;
    std::string identifier;
    bool isNew = false;      // not created on the phone yet
    bool detached = false;   // removed or replaced: nothing more is journaled
    bool localOnly = false;  // the provider keeps such names off the phone
    // `writers` is the part of `opens` that may write. While it is above zero, pick() leaves a row
    // alone whose file is the working copy.
    int opens = 0, writers = 0;
    // Set while one opener fills the working copy with the mutex released. Others who open for
    // writing wait for it to clear, and maybeDrop() keeps the item meanwhile.
    bool makingWorking = false;
    std::shared_ptr<const int> working;
    std::string workingPath;
    // A counter instead of a flag, because writes go on while journal() works. If journal() starts
    // at generation 3 and a write makes it 4 during the sync, `journaled` becomes 3, the item
    // still counts as dirty, and the next flush or close journals it again.
    std::uint64_t writes = 0, journaled = 0;  // write generations
    std::uint64_t unsynced = 0;               // bytes written since the disk was asked
    // 0 when no row points at the working copy. As long as it is set, further flushes reuse that
    // row and do not queue another, and the last close turns the working copy into `latest`.
    std::int64_t workingRow = 0;              // the row holding the working copy
    std::shared_ptr<const int> latest;
    std::string latestPath;
    // The phone's version that the local contents were made from. send() compares it with what the
    // phone has now, and a difference makes a conflict copy. It therefore has to move on with each
    // upload of ours that lands, or our own upload would look like someone else's change.
    std::string baseContent, baseMetadata;
    // A time set explicitly, shown in place of the file's own. The next write or truncation clears
    // it.
    std::optional<struct timespec> modified;

    bool dirty() const { return writes != journaled; }
    std::shared_ptr<const int> current() const { return working ? working : latest; }
};

using Staged = WriteBack::File::Staged;

struct WriteBack::Impl : std::enable_shared_from_this<WriteBack::Impl> {
    Impl(Replica& r, std::shared_ptr<zk::fp::ReplicatedExtension> e,
         std::shared_ptr<ContentStore> c, WriteBackOptions o, WriteBackEvents ev)
        : replica(r),
          extension(std::move(e)),
          content(std::move(c)),
          options(std::move(o)),
          events(std::move(ev)) {}

    Replica& replica;
    std::shared_ptr<zk::fp::ReplicatedExtension> extension;
    std::shared_ptr<ContentStore> content;
    WriteBackOptions options;
    WriteBackEvents events;

    // A journaled operation and the state of sending it. `op` mirrors what the journal holds; the
    // other fields live in memory alone and start afresh after a restart. A row in flight keeps
    // the state "queued", so code that must leave it alone has to test `inFlight` too.
    struct Row {
        PendingOperation op;
        bool inFlight = false;
        bool abandoned = false;  // the item went while this row was sent
        int lastErrno = 0;
        // The default is the clock's epoch, so a row that is given no time may go at once. Queued
        // contents get now plus `settle`, and a failed try gets a later time.
        Clock::time_point notBefore{};
        std::shared_ptr<zk::Progress> progress;
    };

    // Senders hold it shared while a row is sent and applied; reading and
    // applying the phone's changes holds it alone (ChangesHold).
    std::shared_mutex sending;
    bool changesWaiting = false;  // guarded by `mutex`: senders let the reader in

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    // Two ways to the same Staged. The inode stays with the item for good, while the identifier
    // changes when the phone names a new file or when the item takes the place of another;
    // rename() then moves the second index.
    std::unordered_map<std::uint64_t, std::shared_ptr<Staged>> byInode;
    std::unordered_map<std::string, std::shared_ptr<Staged>> byIdentifier;
    // Ordered by id, and the code relies on it: a higher id is a newer change. pick() walks
    // upwards to send an item's changes in order, and openRow() walks downwards to find the
    // newest. A map also leaves references to rows valid while others are added or erased.
    std::map<std::int64_t, Row> rows;
    std::unordered_map<std::string, int> busy;         // identifiers with a row in flight
    // Lets waitRow() learn how a row ended after it has left `rows`. apply() keeps the newest 4096
    // entries.
    std::deque<std::pair<std::int64_t, int>> results;  // rows done, with their errno
    Clock::time_point offlineUntil{};
    std::chrono::milliseconds backoff{0};
    bool stopping = false;
    std::vector<std::thread> senders;
    // Copy of byInode.size() that can be read without the mutex, so that reads of unstaged files
    // skip the lock when nothing is staged. Whatever changes `byInode` must update it.
    std::atomic<std::size_t> stagedCount{0};

    using Events = std::vector<std::function<void()>>;

    // --- staged items (mutex held)
    std::string newPath() const { return options.folder + "/" + zk::randomUUIDString() + ".data"; }

    // Empty staged files made ahead by a thread of their own: making a file
    // can cost a file system far more than writing a few KiB to it (ext4
    // without a journal walks past every recently deleted inode of the
    // group), and a program that copies many small files waits for each.
    static constexpr std::size_t kFreshFiles = 32;
    std::mutex freshMutex;  // guards fresh, freshStopping
    std::condition_variable freshWanted;
    std::deque<std::pair<std::string, int>> fresh;
    bool freshStopping = false;
    std::thread freshMaker;
    // Keeps up to kFreshFiles empty files in store. The lock is dropped around the open, which is
    // the slow part, so newStagedFile() does not wait for a file being made here. `freshStopping`
    // is looked at again after each file.
    void runFreshMaker() {
        std::unique_lock lock(freshMutex);
        while (!freshStopping) {
            if (fresh.size() >= kFreshFiles) {
                freshWanted.wait(lock);
                continue;
            }
            lock.unlock();
            std::string path = newPath();
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            lock.lock();
            if (fd < 0) {
                // Made at use instead (which reports the error); tried again
                // when one is taken.
                freshWanted.wait(lock);
                continue;
            }
            fresh.emplace_back(std::move(path), fd);
        }
    }
    // A new empty staged file (its descriptor, or -1 with errno set).
    int newStagedFile(std::string& path) {
        {
            std::lock_guard lock(freshMutex);
            // Woken before the file is taken, but the lock is still held, so the maker sees the
            // shorter queue when it runs. The call also restarts a maker that went to sleep after
            // a failed open.
            freshWanted.notify_one();
            if (!fresh.empty()) {
                auto [made, fd] = std::move(fresh.front());
                fresh.pop_front();
                path = std::move(made);
                return fd;
            }
        }
        path = newPath();
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    void stopFreshMaker() {
        {
            // The flag is set under the lock so that the maker cannot miss the wakeup between its
            // test and its wait. Once it has been joined, nothing else adds to `fresh`, and the
            // files left over are closed and deleted.
            std::lock_guard lock(freshMutex);
            freshStopping = true;
            freshWanted.notify_all();
        }
        if (freshMaker.joinable()) freshMaker.join();
        for (auto& [path, fd] : fresh) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        fresh.clear();
    }
    // A staged file can have several holders: a row to be sent, and an item as its working copy or
    // its latest state. It may be unlinked when none is left. An empty path counts as held, so
    // that it is not handed to unlink.
    bool referenced(const std::string& path) const {
        if (path.empty()) return true;
        for (const auto& [id, row] : rows)
            if (row.op.localPath == path) return true;
        for (const auto& [inode, s] : byInode)
            if (s->workingPath == path || s->latestPath == path) return true;
        return false;
    }
    void unlinkUnreferenced(const std::string& path) {
        if (!path.empty() && !referenced(path)) ::unlink(path.c_str());
    }
    bool hasRows(const std::string& identifier) const {
        for (const auto& [id, row] : rows)
            if (row.op.identifier == identifier) return true;
        return false;
    }
    void index(const std::shared_ptr<Staged>& s) {
        byInode[s->inode] = s;
        byIdentifier[s->identifier] = s;
        stagedCount = byInode.size();
    }
    void forget(const std::shared_ptr<Staged>& s) {
        forgetNames(s);
        s->working.reset();
        s->latest.reset();
    }
    // Takes the item out of the indexes and unlinks its staged files; the
    // descriptors it holds stay open.
    void forgetNames(const std::shared_ptr<Staged>& s) {
        // The entry is erased only if it still points to this Staged. Another one may have taken
        // over the inode or identifier since, and its entry has to stay.
        auto i = byInode.find(s->inode);
        if (i != byInode.end() && i->second == s) byInode.erase(i);
        auto j = byIdentifier.find(s->identifier);
        if (j != byIdentifier.end() && j->second == s) byIdentifier.erase(j);
        stagedCount = byInode.size();
        // The path is cleared before the check runs; otherwise the item's own field could count as
        // a holder and keep the file.
        unlinkUnreferenced(std::exchange(s->workingPath, {}));
        unlinkUnreferenced(std::exchange(s->latestPath, {}));
    }
    void rename(const std::shared_ptr<Staged>& s, const std::string& identifier) {
        auto j = byIdentifier.find(s->identifier);
        if (j != byIdentifier.end() && j->second == s) byIdentifier.erase(j);
        s->identifier = identifier;
        byIdentifier[identifier] = s;
    }
    // Drops the item's staged state once nothing needs it.
    void maybeDrop(const std::shared_ptr<Staged>& s) {
        // Called wherever a holder may have gone: after a row is done, after a close, after a
        // failed open. With nobody using the item it stays if a row still names it, failed rows
        // included, since their staged copy is the only place the change exists. A local-only item
        // stays as well, because no upload will come to stand in for its copy. A detached item
        // needs no such care and goes with its last open.
        if (s->opens > 0 || s->writers > 0 || s->makingWorking) return;
        if (!s->detached && (s->localOnly || hasRows(s->identifier))) return;
        forget(s);
    }
    std::shared_ptr<Staged> stagedFor(const std::string& identifier) {
        auto i = byIdentifier.find(identifier);
        return i == byIdentifier.end() ? nullptr : i->second;
    }
    // The newest row of the identifier that may still take other contents.
    Row* openRow(const std::string& identifier) {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            if (it->second.op.identifier != identifier) continue;
            if (it->second.inFlight || it->second.op.state != "queued" ||
                it->second.op.kind == "delete")
                return nullptr;
            return &it->second;
        }
        return nullptr;
    }
    // The phone may still hold the name for an item that is no longer there
    // here: a deletion not yet done, or a creation given up while it was
    // sent (deleted once it answers). `except`: the row asking.
    bool nameHeld(const std::string& parent, const std::string& name,
                  std::int64_t except = 0) const {
        for (const auto& [id, row] : rows) {
            if (id == except || row.op.state != "queued" || row.op.name != name ||
                row.op.parent != parent)
                continue;
            if (row.op.kind == "delete" || (row.abandoned && row.op.kind == "create")) return true;
        }
        return false;
    }
    // Removed here; its deletion from the phone is still queued.
    bool removing(const std::string& identifier) const {
        for (const auto& [id, row] : rows)
            if (row.op.kind == "delete" && row.op.state == "queued" &&
                row.op.identifier == identifier)
                return true;
        return false;
    }
    // With a creation still queued or in flight, later contents must be a "modify", or the phone
    // would get the file twice. A failed creation does not count, so the next save creates the
    // file again.
    bool createOutstanding(const std::string& identifier) {
        for (const auto& [id, row] : rows)
            if (row.op.identifier == identifier && row.op.kind == "create" &&
                row.op.state == "queued")
                return true;
        return false;
    }
    // Hands `path` to the queue for the item: it replaces the contents of an
    // unsent row, or becomes a new row. Returns the row's id. `bytes`: the
    // file's bytes, kept in the row (the file itself need not be synced);
    // without them the file must be synced already.
    std::int64_t queue(const std::shared_ptr<Staged>& s, const std::string& path,
                       std::uint64_t size, const std::string* bytes = nullptr);

    // --- journal and files
    int journal(const std::shared_ptr<Staged>& s);
    int fetchWhole(const ReplicaItem& item, int to);
    int waitRow(std::int64_t id, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds deadline);

    // --- senders
    void runSender();
    Row* pick(Clock::time_point& wake);
    struct Result;
    Result send(const PendingOperation& op, const std::shared_ptr<zk::Progress>& progress);
    Events apply(std::int64_t id, Result& result);
    // A file the phone made that nothing here wants: its deletion is queued,
    // which keeps its name taken and the phone's reports of it out of the
    // replica until it is done.
    void queueDeletion(Replica::Writer& w, const ReplicaItem& made);
    Reply createFile(const std::string& parent, const std::string& name, const std::string& path,
                     std::uint64_t size, bool mayExist,
                     const std::shared_ptr<zk::Progress>& progress);
    Reply lookup(const std::string& identifier);
    void load();
};

std::int64_t WriteBack::Impl::queue(const std::shared_ptr<Staged>& s, const std::string& path,
                                    std::uint64_t size, const std::string* bytes) {
    // Needs the mutex. Each call moves the row's start to now plus `settle`, so a program that
    // saves several times in a row causes one upload of the last state. ReplicaError from the
    // journal passes through to the caller.
    auto now = Clock::now();
    if (Row* row = openRow(s->identifier)) {
        std::string old = row->op.localPath;
        row->op.localPath = path;
        row->op.size = size;
        replica.writeDurably([&](Replica::Writer& w) {
            w.updatePending(row->op);
            w.setPendingContents(row->op.id, bytes);
        });
        row->op.inlineContents = bytes != nullptr;
        row->notBefore = now + options.settle;
        // The old file goes only after the journal has durably let go of it; a crash in between
        // leaves a stray file, which load() cleans up, and not a row without contents. If the row
        // held the working copy, `workingRow` is reset because the row now holds a snapshot, while
        // the working copy itself stays referenced by the item.
        if (old != path) {
            if (s->workingRow == row->op.id && old == s->workingPath) s->workingRow = 0;
            unlinkUnreferenced(old);
        }
        return row->op.id;
    }
    PendingOperation op;
    auto item = replica.byInode(s->inode);
    // The first contents of a new item create it; anything queued behind that creation modifies
    // it. The follower still carries the local identifier, and apply() gives it the phone's once
    // the creation is answered.
    op.kind = s->isNew && !createOutstanding(s->identifier) ? "create" : "modify";
    op.identifier = s->identifier;
    if (item) {
        op.parent = item->parent;
        op.name = item->name;
    }
    op.localPath = path;
    op.baseContentVersion = s->baseContent;
    op.baseMetadataVersion = s->baseMetadata;
    op.size = size;
    op.queued = wallNow();
    op.inlineContents = bytes != nullptr;
    replica.writeDurably([&](Replica::Writer& w) {
        op.id = w.addPending(op);
        if (bytes) w.setPendingContents(op.id, bytes);
    });
    Row row;
    row.op = op;
    row.notBefore = now + options.settle;
    rows.emplace(op.id, std::move(row));
    return op.id;
}

// Makes the working copy's present state survive a crash, and returns 0 or an errno. The file is
// read or synced without the mutex, so other files are not held up by a slow disk; what was true
// before has to be checked again afterwards. Nothing is done for an item that is detached or has
// no unjournaled writes.
int WriteBack::Impl::journal(const std::shared_ptr<Staged>& s) {
    std::unique_lock lock(mutex);
    if (s->detached || !s->working || !s->dirty()) return 0;
    auto fd = s->working;
    // Taken before the bytes are read. A write that lands during the read or sync raises `writes`
    // above this value and leaves the item dirty, so it is not mistaken for journaled.
    auto generation = s->writes;
    lock.unlock();
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return errno;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A small file's bytes go into its row; a larger one is synced.
    std::optional<std::string> bytes;
    // A file of exactly 65536 bytes still goes into its row; one byte more and it is synced
    // instead.
    if (size <= kInlineLimit) {
        bytes.emplace(size, '\0');
        // Shortened meanwhile: what there is.
        ssize_t got = zk::preadFull(*fd, bytes->data(), size, 0);
        if (got < 0) return errno;
        bytes->resize(static_cast<std::size_t>(got));
    } else if (::fdatasync(*fd) != 0) {
        return errno;
    }
    lock.lock();
    // While the lock was dropped the item may have been removed or replaced, or its working copy
    // exchanged. A row queued now would send contents nobody wants, so there is nothing to do, and
    // that is not an error.
    if (s->detached || s->working != fd) return 0;
    try {
        const std::string* inlined = bytes ? &*bytes : nullptr;
        const std::uint64_t journaledSize = bytes ? bytes->size() : size;
        // The row already points at this very file, so new writes need no new row; size, start
        // time and inline bytes follow. It cannot be in flight, because pick() skips a row whose
        // working copy has writers, and release() calls here before it gives up its own.
        if (s->workingRow && rows.count(s->workingRow)) {
            Row& row = rows[s->workingRow];
            row.op.size = journaledSize;
            row.notBefore = Clock::now() + options.settle;
            // The row's bytes follow the file (or go, once it is synced).
            if (inlined || row.op.inlineContents) {
                replica.writeDurably(
                    [&](Replica::Writer& w) { w.setPendingContents(row.op.id, inlined); });
                row.op.inlineContents = inlined != nullptr;
            }
        } else {
            s->workingRow = queue(s, s->workingPath, journaledSize, inlined);
        }
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        return EIO;
    }
    s->journaled = generation;
    changed.notify_all();
    return 0;
}

// Copies the phone's contents of an item into the descriptor `to` and blocks until that is done.
// The copy works on a duplicate of the descriptor, and the state is shared with the handler, so an
// answer that comes after the timeout touches neither a closed descriptor nor a dead stack frame.
// An empty item needs no transfer; without a content store the answer is EHOSTDOWN.
int WriteBack::Impl::fetchWhole(const ReplicaItem& item, int to) {
    if (item.size == 0) return 0;
    if (!content) return EHOSTDOWN;
    struct Wait {
        std::mutex mutex;  // guards done, error
        std::condition_variable ready;
        bool done = false;
        int error = 0;
    };
    auto wait = std::make_shared<Wait>();
    auto target = ownFd(::dup(to));
    if (*target < 0) return errno;
    auto handle = content->open(ContentKey{item.identifier, item.contentVersion, item.size});
    std::uint64_t size = item.size;
    content->read(handle, 0, size, [wait, target, size](int error, int fd) {
        if (!error) error = zk::copyRange(fd, 0, *target, 0, size);
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->error = error;
        wait->ready.notify_all();
    });
    // A whole file over loopback: the call's deadline plus a slow rate.
    auto deadline = options.callDeadline + std::chrono::milliseconds(size / (1 << 20) * 250);
    std::unique_lock lock(wait->mutex);
    if (!wait->ready.wait_for(lock, deadline, [&] { return wait->done; })) return ETIMEDOUT;
    return wait->error;
}

// Waits until a row is done, has failed, or is known not to get through for now. Needs the lock
// held; the wait releases it, so the row is looked up again on each pass. A row that has left
// `rows` is judged by `results`.
int WriteBack::Impl::waitRow(std::int64_t id, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    for (;;) {
        auto row = rows.find(id);
        if (row == rows.end()) {
            for (const auto& [done, error] : results)
                if (done == id) return error;
            return 0;
        }
        if (row->second.op.state == "failed")
            return row->second.lastErrno ? row->second.lastErrno : EIO;
        // Unreachable: the contents are safe here, and the caller learns now.
        if (row->second.lastErrno == EHOSTDOWN || row->second.lastErrno == ETIMEDOUT)
            return row->second.lastErrno;
        if (stopping) return EINTR;
        if (changed.wait_until(lock, end) == std::cv_status::timeout) return ETIMEDOUT;
    }
}

// ---------------------------------------------------------------------------
// Sending

struct WriteBack::Impl::Result {
    enum Kind {
        created,
        modified,
        conflict,
        deleted,
        retry,
        failed,
        localOnly,
        dropped
    } kind = dropped;
    std::shared_ptr<const zk::fp::Item> item;     // as the phone now has it
    std::shared_ptr<const zk::fp::Item> current;  // conflict: the phone's copy
    std::string conflictWith;                     // created under a conflict name
    int error = 0;
    bool offline = false;
    std::string text;
};

// `mayExist` is set when an earlier try may have reached the phone and its answer was lost: the
// file found there can then be our own. The transfer becomes a child of the row's progress, which
// is how progress() and describe() see it move.
Reply WriteBack::Impl::createFile(const std::string& parent, const std::string& name,
                                  const std::string& path, std::uint64_t size, bool mayExist,
                                  const std::shared_ptr<zk::Progress>& progress) {
    auto slot = std::make_shared<ReplySlot>();
    auto item = std::make_shared<const FileTemplate>(std::string(), parent, name, size);
    auto p = extension->createItem(
        item, zk::fp::ItemFields{}, path,
        mayExist ? zk::fp::CreateItemOption::mayAlreadyExist : zk::fp::CreateItemOptions{},
        zk::fp::Request{}, changeHandler(slot));
    if (progress && p) progress->addChild(p, 100);
    return settle(slot, p, options.callDeadline);
}

Reply WriteBack::Impl::lookup(const std::string& identifier) {
    auto slot = std::make_shared<ReplySlot>();
    auto p = extension->item(
        zk::fp::ItemIdentifier(identifier), zk::fp::Request{},
        [slot](std::shared_ptr<const zk::fp::Item> item, std::optional<zk::PlatformError> error) {
            slot->set(Reply{std::move(item), std::move(error)});
        });
    return settle(slot, nullptr, options.callDeadline);
}

// Talks to the phone and decides what happened, without touching rows or replica; it runs without
// the mutex and may block for long. `op` is a copy whose `attempts` counts the tries before this
// one.
WriteBack::Impl::Result WriteBack::Impl::send(const PendingOperation& op,
                                              const std::shared_ptr<zk::Progress>& progress) {
    Result r;
    // The order matters. An excluded name is not a failure at all and ends as local-only. Being
    // offline comes before the errno, so that a lost connection leads to a retry whatever number
    // it maps to. Of what remains, refusals fail the row and the rest is tried again.
    auto judge = [&](const zk::PlatformError& e) {
        r.error = errnoFor(e);
        r.text = e.what();
        r.offline = meansOffline(e);
        if (isExcluded(e)) {
            r.kind = Result::localOnly;
        } else if (!r.offline && isRefusal(r.error)) {
            r.kind = Result::failed;
        } else {
            r.kind = Result::retry;
        }
        return r;
    };
    if (op.kind == "delete") {
        auto slot = std::make_shared<ReplySlot>();
        auto p = extension->deleteItem(
            zk::fp::ItemIdentifier(op.identifier),
            zk::fp::ItemVersion{op.baseContentVersion, op.baseMetadataVersion},
            zk::fp::DeleteItemOptions{}, zk::fp::Request{},
            [slot](std::optional<zk::PlatformError> error) {
                Reply a;
                a.error = std::move(error);
                // Success carries no item; a placeholder marks the answer.
                if (!a.error) a.item = std::make_shared<const FileTemplate>("", "", "", 0);
                slot->set(std::move(a));
            });
        auto answer = settle(slot, p, options.callDeadline);
        // Already gone is what was wanted, so ENOENT counts as success. That also covers a
        // repeated deletion whose first answer was lost.
        if (answer.error && errnoFor(*answer.error) != ENOENT) return judge(*answer.error);
        r.kind = Result::deleted;
        return r;
    }
    struct stat st {};
    if (::stat(op.localPath.c_str(), &st) != 0) {
        r.kind = Result::failed;
        r.error = EIO;
        r.text = "the staged copy is missing";
        return r;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Beside a name that is taken (by a file that is not ours, or by a
    // newer phone copy): ours under a conflict name.
    auto createBeside = [&](const std::string& parent, const std::string& name,
                            bool asConflict) -> Result {
        std::string target =
            asConflict ? conflictName(name, options.hostName, std::time(nullptr)) : name;
        // An EEXIST here means a foreign file has the name, and ours is made a second time under a
        // conflict name. That second call does not allow an existing file, since the name is
        // freshly built and a file found there would not be ours.
        auto answer = createFile(parent, target, op.localPath, size, op.attempts > 0, progress);
        if (!asConflict && answer.error && errnoFor(*answer.error) == EEXIST) {
            target = conflictName(name, options.hostName, std::time(nullptr));
            asConflict = true;
            answer = createFile(parent, target, op.localPath, size, false, progress);
        }
        if (answer.error) return judge(*answer.error);
        r.kind = Result::created;
        r.item = answer.item;
        if (asConflict) r.conflictWith = name;
        return r;
    };
    if (op.kind == "create") return createBeside(op.parent, op.name, false);

    // The phone's present version is fetched before contents are sent, because it decides between
    // overwriting and keeping both. If the item is gone from the phone, the edit is not thrown
    // away: the file is created again under the name in the row.
    auto current = lookup(op.identifier);
    if (current.error) {
        if (errnoFor(*current.error) != ENOENT) return judge(*current.error);
        // Gone from the phone since: ours comes back under its name.
        auto made = createBeside(op.parent, op.name, false);
        if (made.kind == Result::created && made.conflictWith.empty()) made.conflictWith.clear();
        return made;
    }
    auto version = current.item->itemVersion();
    std::string phoneVersion = version ? version->contentVersion : std::string();
    // Edited here from version A while the phone has moved on to B: ours goes beside the phone's
    // file under a conflict name, and the phone's stays as it is. Folder and name come from the
    // phone's present item, so the copy lands next to it even if it was moved there. Without a
    // version the phone's counts as empty and matches an empty base alone.
    if (phoneVersion != op.baseContentVersion) {
        auto made = createBeside(current.item->parentItemIdentifier().rawValue,
                                 current.item->filename(), true);
        if (made.kind == Result::created) {
            made.kind = Result::conflict;
            made.current = current.item;
        }
        return made;
    }
    auto slot = std::make_shared<ReplySlot>();
    auto item = std::make_shared<const FileTemplate>(op.identifier,
                                                     current.item->parentItemIdentifier().rawValue,
                                                     current.item->filename(), size);
    auto p = extension->modifyItem(
        item, version.value_or(zk::fp::ItemVersion{}), zk::fp::ItemField::contents, op.localPath,
        zk::fp::ModifyItemOptions{}, zk::fp::Request{}, changeHandler(slot));
    if (progress && p) progress->addChild(p, 100);
    auto answer = settle(slot, p, options.callDeadline);
    if (answer.error) return judge(*answer.error);
    r.kind = Result::modified;
    r.item = answer.item;
    return r;
}

// Finds the next row to send, or sets `wake` to the time at which to look again. Rows held back by
// a writer, by a taken name or by another row in flight do not set a time; they depend on
// `changed` being notified. The hour is just an upper bound for when nothing has a time.
WriteBack::Impl::Row* WriteBack::Impl::pick(Clock::time_point& wake) {
    auto now = Clock::now();
    wake = now + std::chrono::hours(1);
    if (now < offlineUntil) {
        wake = offlineUntil;
        return nullptr;
    }
    std::unordered_map<std::string, bool> seen;
    for (auto& [id, row] : rows) {
        if (row.op.state != "queued") continue;
        // An item's identifier is entered before the other tests, so if its oldest queued row
        // cannot go yet, the newer ones do not overtake it. Failed rows were skipped above and do
        // not block what was queued after them.
        if (!seen.emplace(row.op.identifier, true).second) continue;  // an earlier row first
        if (row.inFlight || busy.count(row.op.identifier)) continue;
        if (auto s = stagedFor(row.op.identifier);
            s && s->writers > 0 && row.op.localPath == s->workingPath)
            continue;  // still being written
        // These are the rows that will put a new name on the phone. A "modify" under a local
        // identifier belongs to them, as runSender() turns it into a creation.
        bool takesName = row.op.kind == "create" ||
                         (row.op.kind == "modify" && isLocalIdentifier(row.op.identifier));
        if (takesName && nameHeld(row.op.parent, row.op.name, id))
            continue;  // woken when the removal that holds it is done
        if (now < row.notBefore) {
            wake = std::min(wake, row.notBefore);
            continue;
        }
        return &row;
    }
    return nullptr;
}

// Loop of one sender thread. The mutex is held while a row is picked and while the answer is
// applied, and released while the phone is being talked to. The callbacks that apply() returns run
// without it too, so they may call back into this object.
void WriteBack::Impl::runSender() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        // Lets a waiting ChangesHold get its turn. With several senders whose shared holds
        // overlap, its exclusive lock might otherwise wait for long.
        if (changesWaiting) {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        Clock::time_point wake;
        Row* row = pick(wake);
        if (!row) {
            changed.wait_until(lock, wake);
            continue;
        }
        if (row->op.kind == "modify" && isLocalIdentifier(row->op.identifier)) {
            // Its creation failed or never was: this row creates it.
            row->op.kind = "create";
            if (auto item = replica.byIdentifier(row->op.identifier)) {
                row->op.parent = item->parent;
                row->op.name = item->name;
            }
        }
        // Marked under the same lock under which the row was picked, so no second sender can take
        // it. From here until apply() the row's contents are fixed: a new save opens another row,
        // and a removal or replacement marks this one abandoned but leaves it in place.
        row->inFlight = true;
        row->progress = zk::Progress::make(100);
        ++busy[row->op.identifier];
        row->op.attempts += 1;
        PendingOperation op = row->op;
        auto progress = row->progress;
        std::int64_t id = op.id;
        try {
            // Counted before it is sent: a retry after a lost answer knows.
            replica.write([&](Replica::Writer& w) { w.updatePending(row->op); });
        } catch (const ReplicaError& e) {
            log().error("%{public}s", e.what());
        }
        // The journal has the count with this try, while send() gets the count without it. On the
        // first try it sees 0 and expects a free name; on the second it sees 1 and accepts a file
        // that may already be there.
        op.attempts -= 1;
        lock.unlock();
        // Taken after the mutex is released, since it can block for as long as a ChangesHold
        // lasts, and other threads need the mutex meanwhile.
        std::shared_lock sendingHold(sending);
        Result result = send(op, progress);
        // Comes before apply(), which may unlink the staged file that is to be adopted. Up to then
        // the row still refers to it and keeps it in place.
        if (content && result.item && result.kind != Result::localOnly) {
            auto record = recordOf(*result.item);
            if (mayJoinCache(op)) {
                // What was sent is what the phone now has: reads need not
                // fetch it.
                content->adopt(ContentKey{record.identifier, record.contentVersion, record.size},
                               op.localPath);
            } else {
                // What the cache holds of the item is older than what was
                // sent, and may even be kept under the same version: the
                // phone's versions are the size and the whole second of the
                // change, so an edit that keeps the size within that second
                // reads alike. It goes; the next read fetches.
                content->forget(record.identifier);
            }
        }
        lock.lock();
        Events after;
        try {
            after = apply(id, result);
        } catch (const std::exception& e) {
            log().error("write-back: %{public}s", e.what());
            // If applying failed part way and the row is still there, it becomes sendable again
            // instead of staying in flight for good.
            auto it = rows.find(id);
            if (it != rows.end()) it->second.inFlight = false;
        }
        // Uses the identifier from before the send. apply() may have given the item a new one, but
        // the count was entered under the old.
        if (auto b = busy.find(op.identifier); b != busy.end() && --b->second == 0) busy.erase(b);
        changed.notify_all();
        lock.unlock();
        // Still held: what follows may change the phone and the replica.
        for (auto& f : after) f();
        sendingHold.unlock();
        lock.lock();
    }
}

// Brings rows, staged items and the replica in line with the phone's answer; needs the mutex. What
// must not run under it is returned as a list for the caller to run. `op` is copied first because
// the row is erased while it is still needed. The branches run from "not wanted any more" over
// "not sent" to "sent".
WriteBack::Impl::Events WriteBack::Impl::apply(std::int64_t id, Result& result) {
    Events after;
    auto it = rows.find(id);
    if (it == rows.end()) return after;
    Row& row = it->second;
    PendingOperation op = row.op;
    row.inFlight = false;
    row.progress.reset();
    row.lastErrno = result.error;
    auto done = [&](int error) {
        results.emplace_back(id, error);
        if (results.size() > 4096) results.pop_front();
    };

    // An abandoned creation that must be retried passes this test and goes on below like a normal
    // row. Until it is answered nobody knows whether the phone has the file, and its row keeps the
    // name held.
    if (row.abandoned && (result.kind != Result::retry || op.kind != "create")) {
        // Removed or replaced here while it was sent: nothing of it is wanted
        // any more. A file it made on the phone goes again (a creation is
        // retried until the phone names what it made).
        rows.erase(it);
        replica.write([&](Replica::Writer& w) {
            w.removePending(id);
            if ((result.kind == Result::created || result.kind == Result::conflict) && result.item)
                queueDeletion(w, recordOf(*result.item));
        });
        done(0);
        unlinkUnreferenced(op.localPath);
        if (auto staged = stagedFor(op.identifier)) maybeDrop(staged);
        return after;
    }
    if (result.kind == Result::retry) {
        // Being offline concerns the phone and not this row, so `offlineUntil` stops the picking
        // of rows altogether, and the row is not failed for it. With a first retry of 1 s and a
        // longest of 60 s the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds.
        if (result.offline) {
            backoff =
                backoff.count() ? std::min(backoff * 2, options.longestRetry) : options.firstRetry;
            offlineUntil = Clock::now() + backoff;
            if (events.reachable) after.push_back([f = events.reachable] { f(false); });
            log().info("the phone cannot be reached; %{public}s waits", op.name);
            return after;
        }
        if (op.attempts + 1 < options.attemptsBeforeFailing) {
            // `attempts` already includes the try that just failed: after the first the pause is 2
            // times `firstRetry`, after the third 8 times, and from the sixth on 64 times. The cap
            // on the shift also keeps the number from overflowing.
            row.notBefore =
                Clock::now() + options.firstRetry * (1 << std::min<int>(op.attempts, 6));
            log().error("sending %{public}s failed (will retry): %{public}s", op.name, result.text);
            return after;
        }
        result.kind = Result::failed;
    }
    if (result.kind == Result::failed) {
        // The row stays in the journal together with its staged copy, so the change is not lost
        // and the file keeps showing it. pick() passes over it, and a later save opens a new row.
        row.op.state = "failed";
        row.op.error = result.text;
        replica.write([&](Replica::Writer& w) { w.updatePending(row.op); });
        log().error("%{public}s was not sent and is kept: %{public}s", op.name, result.text);
        return after;
    }
    // The phone has answered with a result, so the backoff starts over at its first step after the
    // next loss.
    backoff = std::chrono::milliseconds(0);
    offlineUntil = {};
    if (events.reachable) after.push_back([f = events.reachable] { f(true); });

    // Looked up under the identifier the row was sent with, before a creation changes it. The row
    // is erased before the clean-up below, or it would itself count as a holder of its staged
    // file.
    auto staged = stagedFor(op.identifier);
    rows.erase(it);
    if (result.kind == Result::localOnly) {
        if (staged) staged->localOnly = true;
        log().info("%{public}s stays on this computer only", op.name);
        replica.write([&](Replica::Writer& w) { w.removePending(id); });
        done(0);
        unlinkUnreferenced(op.localPath);
        if (staged) maybeDrop(staged);
        return after;
    }

    if (result.kind == Result::deleted) {
        replica.write([&](Replica::Writer& w) { w.removePending(id); });
        done(0);
        return after;
    }
    auto record = recordOf(*result.item);
    std::optional<std::pair<std::string, std::string>> move;  // parent, name still to apply
    replica.write([&](Replica::Writer& w) {
        w.removePending(id);
        // Makes the item's remaining rows follow the upload that just landed. Say row 7 created a
        // file and row 8 holds a later save: row 8 gets the phone's identifier and the version row
        // 7 produced. Its own lookup then finds that version on the phone and overwrites it. Left
        // on the old base, it would be taken for a conflict with our own upload. Rows with a
        // different base keep theirs.
        auto rebase = [&](const std::string& from, const std::string& oldBase) {
            for (auto& [otherId, other] : rows) {
                if (other.op.identifier != from) continue;
                other.op.identifier = record.identifier;
                if (other.op.baseContentVersion == oldBase) {
                    other.op.baseContentVersion = record.contentVersion;
                    other.op.baseMetadataVersion = record.metadataVersion;
                }
                if (other.op.kind == "create") other.op.kind = "modify";
                w.updatePending(other.op);
            }
        };
        if (result.kind == Result::modified) {
            if (auto before = w.find(record.identifier)) {
                auto [now, was] = w.put(record);
                after.push_back([this, inode = now.inode] {
                    if (events.changed) events.changed(inode, false);
                });
            }
            rebase(op.identifier, op.baseContentVersion);
            // The same step for an item that is still open, so that its next save is based on this
            // upload.
            if (staged && staged->baseContent == op.baseContentVersion) {
                staged->baseContent = record.contentVersion;
                staged->baseMetadata = record.metadataVersion;
            }
            return;
        }
        // Ours now exists as a separate file, and the item itself goes back to showing the phone's
        // copy. Hence no rebase here: the phone's new version is not something the local contents
        // were made from.
        if (result.kind == Result::conflict) {
            auto current = recordOf(*result.current);
            if (auto before = w.find(current.identifier)) {
                auto now = w.put(current).first;
                after.push_back([this, inode = now.inode] {
                    if (events.changed) events.changed(inode, true);
                });
            }
            auto parent = w.find(record.parent);
            if (parent && parent->complete) {
                w.put(record);
                after.push_back([this, p = record.parent, n = record.localName] {
                    if (events.entry) events.entry(p, n);
                });
            }
            w.addConflict(KeptConflict{record.identifier, record.name, current.name, wallNow()});
            log().notice("%{public}s changed on the phone too: ours is kept as %{public}s",
                         current.name, record.name);
            return;
        }
        // Created (a new item, one that came back, or a conflict copy).
        auto mine = w.find(op.identifier);
        // The phone has made a file for which there is no item left here. Its deletion is queued
        // in the same transaction that removes the row, so a crash cannot leave the file behind
        // unnoticed.
        if (!mine && isLocalIdentifier(op.identifier)) {
            // Removed here while it was sent.
            queueDeletion(w, record);
            return;
        }
        // Deleted on the phone meanwhile and gone from the replica: the poller
        // lists what was made in its place.
        if (!mine) return;
        ReplicaItem keep = record;
        // Just for a creation under the name that was asked for. After a conflict the name differs
        // on purpose, and the phone's is the one to keep.
        if (result.conflictWith.empty() &&
            (mine->parent != record.parent || mine->name != record.name)) {
            // Renamed or moved here while it was sent.
            keep.parent = mine->parent;
            keep.name = mine->name;
            keep.localName = mine->localName;
            move = std::make_pair(mine->parent, mine->name);
        }
        // Swaps the local identifier for the phone's on the existing item. The callback below
        // still reports the inode it had before, so programs with the file open notice no change
        // of identity.
        w.rekey(op.identifier, keep);
        if (keep.localName != mine->localName || keep.parent != mine->parent) {
            after.push_back(
                [this, p = mine->parent, n = mine->localName, q = keep.parent, m = keep.localName] {
                    if (!events.entry) return;
                    events.entry(p, n);
                    events.entry(q, m);
                });
        }
        after.push_back([this, inode = mine->inode] {
            if (events.changed) events.changed(inode, false);
        });
        if (!result.conflictWith.empty()) {
            w.addConflict(
                KeptConflict{record.identifier, record.name, result.conflictWith, wallNow()});
            log().notice("%{public}s was taken on the phone: ours is kept as %{public}s",
                         result.conflictWith, record.name);
        }
        rebase(op.identifier, op.baseContentVersion);
        // Has to happen before maybeDrop() at the end, which asks for rows under the item's
        // identifier: the rows have just been moved to the new one.
        if (staged) {
            rename(staged, record.identifier);
            staged->isNew = false;
            staged->baseContent = record.contentVersion;
            staged->baseMetadata = record.metadataVersion;
        }
    });
    if (move) {
        // The phone still has the old name or folder, so a rename follows. It is another blocking
        // call and so runs after the mutex is released, while the sender still holds `sending`. If
        // it fails, that is logged and the contents are not affected.
        after.push_back([this, identifier = record.identifier, parent = move->first,
                         name = move->second, version = record] {
            auto slot = std::make_shared<ReplySlot>();
            auto item =
                std::make_shared<const FileTemplate>(identifier, parent, name, std::nullopt);
            auto p = extension->modifyItem(
                item, zk::fp::ItemVersion{version.contentVersion, version.metadataVersion},
                zk::fp::ItemField::filename | zk::fp::ItemField::parentItemIdentifier, std::nullopt,
                zk::fp::ModifyItemOptions{}, zk::fp::Request{}, changeHandler(slot));
            auto answer = settle(slot, p, options.callDeadline);
            if (answer.error) {
                log().error("renaming %{public}s on the phone: %{public}s", name,
                            answer.error->what());
                return;
            }
            try {
                replica.write([&](Replica::Writer& w) {
                    if (w.find(identifier)) w.put(recordOf(*answer.item));
                });
            } catch (const ReplicaError& e) {
                log().error("%{public}s", e.what());
            }
        });
    }
    // The result is recorded for waitRow(), and the staged file goes after the journal has let go
    // of the row. If a newer state took over the same file, unlinkUnreferenced() leaves it alone.
    done(0);
    unlinkUnreferenced(op.localPath);
    if (staged) maybeDrop(staged);
    return after;
}

// Needs the mutex and a running transaction. Row and journal entry are added together, with the
// versions of the file the phone has just made as the base. No start time is set, so it may be
// sent at once.
void WriteBack::Impl::queueDeletion(Replica::Writer& w, const ReplicaItem& made) {
    PendingOperation op;
    op.kind = "delete";
    op.identifier = made.identifier;
    op.parent = made.parent;
    op.name = made.name;
    op.baseContentVersion = made.contentVersion;
    op.baseMetadataVersion = made.metadataVersion;
    op.queued = wallNow();
    op.id = w.addPending(op);
    Row row;
    row.op = op;
    rows.emplace(op.id, std::move(row));
}

// Rebuilds rows and staged items from the journal and clears out what the last run left behind.
// The order is fixed: files are written again from their rows first, then rows and items are
// filled in, and stray files are deleted last, because until then their holders are not known.
void WriteBack::Impl::load() {
    std::filesystem::create_directories(options.folder);
    ::chmod(options.folder.c_str(), 0700);
    auto pending = replica.pending();
    // Staged copies whose bytes are in their rows were never synced: they are
    // written again from the rows (one row's bytes in memory at a time).
    for (const auto& op : pending) {
        if (!op.inlineContents || op.localPath.empty()) continue;
        auto bytes = replica.pendingContents(op.id);
        if (!bytes) continue;
        // Truncated and written in full, since after a crash the old file can be missing, short or
        // partly written, while the row's bytes were committed.
        int fd = ::open(op.localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || zk::writeFull(fd, bytes->data(), bytes->size()) < 0)
            log().error("the staged copy of %{public}s cannot be written again: %{public}s",
                        op.name, std::strerror(errno));
        if (fd >= 0) ::close(fd);
    }
    std::lock_guard lock(mutex);
    for (auto& op : pending) {
        Row row;
        row.op = op;
        rows.emplace(op.id, std::move(row));
    }
    // The newest row of each item is what its file shows.
    for (auto& [id, row] : rows) {
        auto item = replica.byIdentifier(row.op.identifier);
        if (!item) continue;
        auto s = stagedFor(row.op.identifier);
        if (!s) {
            s = std::make_shared<Staged>();
            s->inode = item->inode;
            s->identifier = item->identifier;
            s->isNew = isLocalIdentifier(item->identifier);
            s->baseContent = row.op.baseContentVersion;
            s->baseMetadata = row.op.baseMetadataVersion;
            index(s);
        }
        int fd = ::open(row.op.localPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            s->latest = ownFd(fd);
            s->latestPath = row.op.localPath;
        }
    }
    // Items made here that were never closed: nothing of them was journaled.
    std::vector<std::string> orphans;
    // Such an item has a name in the mount but neither a copy on the phone nor a row with its
    // contents. Keeping it would show a file that cannot be read or sent.
    for (const auto& item : replica.localItems())
        if (!hasRows(item.identifier)) orphans.push_back(item.identifier);
    if (!orphans.empty())
        replica.write([&](Replica::Writer& w) {
            for (const auto& id : orphans) w.remove(id);
        });
    // Staged copies no row holds: working copies of a run that ended.
    if (DIR* d = ::opendir(options.folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Holders are found by comparing paths as text, so this has to build the path the same
            // way newPath() does. A different spelling of the folder would make files look unheld
            // that rows still need.
            unlinkUnreferenced(options.folder + "/" + name);
        }
        ::closedir(d);
    }
    if (!rows.empty())
        log().info("%{public}s changes from an earlier run wait to be sent",
                   std::to_string(rows.size()));
}

// ---------------------------------------------------------------------------

WriteBack::WriteBack(Replica& replica, std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                     std::shared_ptr<ContentStore> content, WriteBackOptions options,
                     WriteBackEvents events)
    : impl_(std::make_shared<Impl>(replica, std::move(extension), std::move(content),
                                   std::move(options), std::move(events))) {}

// The threads hold a plain pointer to the Impl and no share in it, so they have to be joined
// before it goes.
WriteBack::~WriteBack() {
    stop();
}

void WriteBack::start() {
    // Comes before the threads. load() deletes files in the folder that nothing refers to, and
    // those made ahead by the fresh maker would be among them; the senders need the rows to be
    // complete.
    impl_->load();
    impl_->freshMaker = std::thread([impl = impl_.get()] { impl->runFreshMaker(); });
    std::lock_guard lock(impl_->mutex);
    for (unsigned i = 0; i < std::max(1u, impl_->options.senders); ++i)
        impl_->senders.emplace_back([impl = impl_.get()] { impl->runSender(); });
}

void WriteBack::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    // A sender that is talking to the phone finishes that row first, so this can take as long as
    // the call in progress. Rows not yet sent stay in the journal for the next run. A second call
    // finds nothing left to join.
    for (auto& t : impl_->senders)
        if (t.joinable()) t.join();
    impl_->senders.clear();
    impl_->stopFreshMaker();
}

// Waits for the sends in progress and keeps new ones out while the phone's changes are read and
// applied; otherwise an upload of ours could show up as a foreign change before its row is
// applied. The flag goes up first so that senders stop taking rows. A null pointer gives a hold
// that does nothing. The mutex is not held during the wait, because senders need it to finish.
WriteBack::ChangesHold::ChangesHold(WriteBack* w) : w_(w) {
    if (!w_) return;
    {
        std::lock_guard lock(w_->impl_->mutex);
        w_->impl_->changesWaiting = true;
    }
    w_->impl_->sending.lock();
}

WriteBack::ChangesHold::~ChangesHold() {
    if (!w_) return;
    w_->impl_->sending.unlock();
    std::lock_guard lock(w_->impl_->mutex);
    w_->impl_->changesWaiting = false;
    w_->impl_->changed.notify_all();
}

// Ends the pause that follows a lost connection, for a caller with reason to think the phone is
// back. A row's own `notBefore` still applies.
void WriteBack::nudge() {
    std::lock_guard lock(impl_->mutex);
    impl_->offlineUntil = {};
    impl_->changed.notify_all();
}

// Opens an item for reading or writing. For writing, the item gets a working copy that is shared
// by its writers and filled once. `item` is brought up to date for the caller. On an error `out`
// is left alone and the counts are taken back.
int WriteBack::open(ReplicaItem& item, int flags, std::shared_ptr<File>& out) {
    auto& m = *impl_;
    bool write = (flags & O_ACCMODE) != O_RDONLY;
    std::unique_lock lock(m.mutex);
    // Read again under the lock: a sender may have just applied an upload
    // (and let the staged copy go), and the item as the caller read it would
    // bring back the version before it, as base and as contents.
    auto fresh = m.replica.byInode(item.inode);
    if (!fresh) return ENOENT;
    item = std::move(*fresh);
    auto found = m.byInode.find(item.inode);
    auto s = found == m.byInode.end() ? nullptr : found->second;
    if (s && s->detached) s = nullptr;
    if (!write) {
        // Nothing is staged, so the contents are those of the phone. `out` stays as it was, and
        // success without a File tells the caller to read elsewhere.
        if (!s) return 0;
        ++s->opens;
        out = std::make_shared<File>();
        out->staged = s;
        return 0;
    }
    if (!s) {
        s = std::make_shared<Staged>();
        s->inode = item.inode;
        s->identifier = item.identifier;
        s->isNew = isLocalIdentifier(item.identifier);
        s->baseContent = item.contentVersion;
        s->baseMetadata = item.metadataVersion;
        m.index(s);
    }
    // Counted before the lock is released, so that maybeDrop() in another thread does not take the
    // item away while its working copy is being made.
    ++s->opens;
    ++s->writers;
    // If the other opener failed, `working` is still empty afterwards, and this one makes its own
    // attempt.
    m.changed.wait(lock, [&] { return !s->makingWorking; });
    if (!s->working) {
        s->makingWorking = true;
        // The copy of the pointer keeps this state readable even if `latest` is replaced while the
        // lock is off. The lock is dropped because filling the file may mean fetching it whole
        // from the phone. With O_TRUNC neither copy nor fetch is needed, as the contents would be
        // cut at once.
        auto from = s->latest;
        lock.unlock();
        std::string path;
        int fd = m.newStagedFile(path);
        int error = fd < 0 ? errno : 0;
        if (!error && !(flags & O_TRUNC)) {
            if (from) {
                struct stat st {};
                error =
                    ::fstat(*from, &st) != 0
                        ? errno
                        : zk::copyRange(*from, 0, fd, 0, static_cast<std::uint64_t>(st.st_size));
            } else {
                error = m.fetchWhole(item, fd);
            }
        }
        lock.lock();
        s->makingWorking = false;
        m.changed.notify_all();
        if (error) {
            if (fd >= 0) ::close(fd), ::unlink(path.c_str());
            --s->opens;
            --s->writers;
            m.maybeDrop(s);
            return error;
        }
        s->working = ownFd(fd);
        s->workingPath = path;
        s->workingRow = 0;
        // Truncation is a change even if nothing is written after it. An open without it leaves
        // `writes` alone, so opening a file for writing and closing it again sends nothing.
        if (flags & O_TRUNC) ++s->writes;
    } else if (flags & O_TRUNC) {
        if (::ftruncate(*s->working, 0) != 0) {
            int e = errno;
            --s->opens;
            --s->writers;
            return e;
        }
        ++s->writes;
    }
    out = std::make_shared<File>();
    out->staged = s;
    out->writer = true;
    return 0;
}

// Makes a new file that exists here first. It gets a local identifier, whose prefix marks it as
// unknown to the phone until a creation is answered. The replica hands out the inode, so the
// record is written before the staged item can be indexed. Nothing of the contents is journaled
// yet; that comes with the first flush or close.
int WriteBack::create(const ReplicaItem& folder, const std::string& phone,
                      std::shared_ptr<File>& out, ReplicaItem& made) {
    auto& m = *impl_;
    std::string local = localName(phone);
    if (m.replica.child(folder.identifier, local)) return EEXIST;
    std::string path;
    int fd = m.newStagedFile(path);
    if (fd < 0) return errno;
    ReplicaItem record;
    record.identifier = std::string(kLocalIdentifierPrefix) + zk::randomUUIDString();
    record.parent = folder.identifier;
    record.name = phone;
    record.localName = local;
    record.modified = record.created = wallNow();
    namespace cap = zk::fp::ItemCapability;
    record.capabilities = (cap::allowsReading | cap::allowsWriting | cap::allowsReparenting |
                           cap::allowsRenaming | cap::allowsDeleting)
                              .rawValue;
    try {
        m.replica.write([&](Replica::Writer& w) { made = w.put(record).first; });
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        ::close(fd);
        ::unlink(path.c_str());
        return EIO;
    }
    // Filled in without the mutex, which is fine while no index leads to it. `opens` and `writers`
    // start at 1 for the File handed out below.
    auto s = std::make_shared<Staged>();
    s->inode = made.inode;
    s->identifier = made.identifier;
    s->isNew = true;
    s->opens = s->writers = 1;
    s->working = ownFd(fd);
    s->workingPath = path;
    s->writes = 1;  // an empty new file is still sent
    std::lock_guard lock(m.mutex);
    m.index(s);
    out = std::make_shared<File>();
    out->staged = s;
    out->writer = true;
    return 0;
}

// The descriptor stays the property of the staged item, so the caller must not close it or use it
// past release(). Returns -1 for a read-only open or when no working copy is left.
int WriteBack::writableFd(File& file) {
    std::lock_guard lock(impl_->mutex);
    return file.writer && file.staged->working ? *file.staged->working : -1;
}

// To be called after bytes have gone to the descriptor from writableFd(). Raising `writes` is what
// makes the next flush journal them; without this call the change would be dropped at close. It
// also clears a time that was set explicitly, so the file's own shows again.
void WriteBack::wrote(File& file, std::uint64_t bytes) {
    std::shared_ptr<const int> fd;
    {
        std::lock_guard lock(impl_->mutex);
        auto& s = *file.staged;
        ++s.writes;
        s.modified.reset();
        s.unsynced += bytes;
        // 64 writes of 128 KiB add up to the 8 MiB limit; the count then starts over and the disk
        // is put to work. The call guarantees nothing about a crash, so journal() still has to
        // sync the file.
        if (s.unsynced >= kWriteBehind && s.working) {
            s.unsynced = 0;
            fd = s.working;
        }
    }
    // The disk starts on what was written so far, so that the sync at close
    // finds little left to do; a disk that lags holds the writer back here.
    if (fd) ::sync_file_range(*fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Works without a File open for writing by opening the item for the length of the call. That open
// goes without O_TRUNC, since up to `size` the old contents must stay. As nobody will close the
// file later, the new size is journaled here, and its error is the caller's.
int WriteBack::truncate(const ReplicaItem& item, File* file, std::uint64_t size) {
    std::shared_ptr<File> own;
    if (!file || !file->writer) {
        ReplicaItem current = item;
        int error = open(current, O_WRONLY, own);
        if (error) return error;
        file = own.get();
    }
    int error = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (::ftruncate(*file->staged->working, static_cast<off_t>(size)) != 0) error = errno;
        ++file->staged->writes;
        file->staged->modified.reset();
    }
    if (own) {
        if (!error) error = flush(*own);
        release(own);
    }
    return error;
}

int WriteBack::flush(File& file) {
    if (!file.writer) return 0;
    return impl_->journal(file.staged);
}

// Gives back one open; to be called once for each File. The last writer's close turns the working
// copy into the state that is sent.
void WriteBack::release(const std::shared_ptr<File>& file) {
    auto& m = *impl_;
    auto s = file->staged;
    if (file->writer) {
        bool dirty;
        {
            std::lock_guard lock(m.mutex);
            // Asked while this writer is still counted, and journaled before the count goes down,
            // so no sender can pick up the row while its bytes are being recorded.
            dirty = s->writers == 1 && s->dirty();
        }
        // Written through a mapping after the last flush.
        if (dirty) m.journal(s);
    }
    std::lock_guard lock(m.mutex);
    --s->opens;
    if (file->writer && --s->writers == 0 && !s->detached && s->working) {
        std::string oldLatest = s->latestPath;
        // A row refers to the working copy, so it becomes `latest` as it is, with the same file
        // and the same descriptor. The next open for writing makes a fresh copy and so does not
        // disturb the upload. In the other case `latest` already holds the newest state, for
        // instance the snapshot of an fsync, and the working copy can go.
        if (s->workingRow && m.rows.count(s->workingRow)) {
            s->latest = std::exchange(s->working, nullptr);
            s->latestPath = std::exchange(s->workingPath, {});
            s->workingRow = 0;
            if (oldLatest != s->latestPath) m.unlinkUnreferenced(oldLatest);
        } else {
            // Nothing changed since the last snapshot (or it was sent).
            s->working.reset();
            s->workingRow = 0;
            m.unlinkUnreferenced(std::exchange(s->workingPath, {}));
        }
        // The row was held back by its writer and may now be picked; someone waiting for the
        // working copy is woken as well.
        m.changed.notify_all();
    }
    m.maybeDrop(s);
}

// Returns 0 once the phone has the contents, not just the local disk. If the phone cannot be
// reached, the caller gets that error, but the contents are journaled and will be sent later.
int WriteBack::fsync(File& file) {
    auto& m = *impl_;
    auto s = file.staged;
    std::unique_lock lock(m.mutex);
    if (s->detached) return 0;
    std::int64_t target = 0;
    // A row on the working copy cannot go while writers have it open, so waiting for it would run
    // into the deadline. That is why a snapshot is needed even when the writes are already
    // journaled.
    if (file.writer && s->working && (s->dirty() || s->workingRow)) {
        // A snapshot of the working copy goes now; the writers go on.
        auto from = s->working;
        auto generation = s->writes;
        lock.unlock();
        std::string path = m.newPath();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        auto snapshot = ownFd(fd);
        struct stat st {};
        int error = ::fstat(*from, &st) != 0
                        ? errno
                        : zk::copyRange(*from, 0, fd, 0, static_cast<std::uint64_t>(st.st_size));
        // The row gets no inline bytes from here, and queue() then expects a file that is already
        // on the disk.
        if (!error && ::fdatasync(fd) != 0) error = errno;
        if (error) {
            ::unlink(path.c_str());
            return error;
        }
        lock.lock();
        if (s->detached) {
            ::unlink(path.c_str());
            return 0;
        }
        std::string oldLatest = s->latestPath;
        s->latest = snapshot;
        s->latestPath = path;
        try {
            target = m.queue(s, path, static_cast<std::uint64_t>(st.st_size));
        } catch (const ReplicaError& e) {
            log().error("%{public}s", e.what());
            return EIO;
        }
        if (s->workingRow == target) s->workingRow = 0;
        s->journaled = generation;
        m.unlinkUnreferenced(oldLatest);
        m.changed.notify_all();
    } else {
        // Nothing new to send, but something may still be on its way. Ids ascend, so the last
        // match is the newest row; with none queued there is nothing to wait for.
        for (const auto& [id, row] : m.rows)
            if (row.op.identifier == s->identifier && row.op.state == "queued") target = id;
        if (!target) return 0;
    }
    std::uint64_t size = 0;
    if (auto r = m.rows.find(target); r != m.rows.end()) size = r->second.op.size;
    // Room for two calls, as a changed file needs a lookup and then the transfer, plus the settle
    // time the row waits first. Whole MiB add 100 ms each: 5 seconds for 50 MiB.
    auto deadline = m.options.callDeadline * 2 + m.options.settle +
                    std::chrono::milliseconds(size / (1 << 20) * 100);
    return m.waitRow(target, lock, std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
}

// The descriptor to read the item's local contents from, the working copy before the latest state;
// null means the phone's contents are current. The caller's share keeps it open even if the item
// is dropped during the read.
std::shared_ptr<const int> WriteBack::readableFd(std::uint64_t inode) {
    if (impl_->stagedCount == 0) return nullptr;
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->byInode.find(inode);
    if (found == impl_->byInode.end() || found->second->detached) return nullptr;
    return found->second->current();
}

// Reads through an open File, not through the index, so a file that was removed while open can
// still be read.
std::shared_ptr<const int> WriteBack::readableFd(const File& file) {
    std::lock_guard lock(impl_->mutex);
    return file.staged->current();
}

// The size comes from the staged file, so it is right in the middle of writing, before the replica
// has heard of the change. The lock is not held between the two lookups; the item may be gone by
// the second, and then the file's own time stands.
std::optional<WriteBack::Attributes> WriteBack::attributes(std::uint64_t inode) {
    auto fd = readableFd(inode);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return std::nullopt;
    Attributes a;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.modified = st.st_mtim;
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->byInode.find(inode);
    if (found != impl_->byInode.end() && found->second->modified)
        a.modified = *found->second->modified;
    return a;
}

void WriteBack::setModified(std::uint64_t inode, const struct timespec& when) {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->byInode.find(inode);
    if (found != impl_->byInode.end()) found->second->modified = when;
}

// A row is enough, even without a staged item: the phone's version of such a file is not the
// newest. Local identifiers are answered without the lock.
bool WriteBack::staged(const ReplicaItem& item) {
    if (isLocalIdentifier(item.identifier)) return true;
    std::lock_guard lock(impl_->mutex);
    return impl_->stagedFor(item.identifier) != nullptr || impl_->hasRows(item.identifier);
}

// For calls that change the phone outside the senders. They share the lock with uploads and keep a
// ChangesHold out until the returned lock is released. A thread that has a ChangesHold itself must
// not ask for it, as it would wait for itself.
std::shared_lock<std::shared_mutex> WriteBack::phoneChange() {
    return std::shared_lock<std::shared_mutex>(impl_->sending);
}

// Runs `apply` with the mutex held, so no deletion can be queued or finished between its question
// and what it does with the answer. The callback must not call a method here that takes the mutex;
// the function it is handed does not.
void WriteBack::withRemovals(const std::function<void(const Gone&)>& apply) {
    auto& m = *impl_;
    std::lock_guard lock(m.mutex);
    apply([&m](const std::string& identifier) { return m.removing(identifier); });
}

// Returns false if the name is still held at the deadline. The condition is tested again at each
// notification, which a sender gives after every row it has applied.
bool WriteBack::settleName(const std::string& folder, const std::string& phoneName,
                           std::chrono::milliseconds deadline) {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, deadline, [&] { return !m.nameHeld(folder, phoneName); });
}

bool WriteBack::settleItem(const std::string& identifier, std::chrono::milliseconds deadline) {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, deadline, [&] { return m.busy.count(identifier) == 0; });
}

// Renames an item on this side: the replica's entry and the rows still to be sent change in one
// transaction, so a crash cannot leave a row with the old name. Rows in flight are passed over, as
// their name has already been sent; when a creation lands, apply() sees the difference and renames
// the file on the phone.
int WriteBack::renameLocal(const ReplicaItem& item, const ReplicaItem& folder,
                           const std::string& phone, const std::string& local) {
    auto& m = *impl_;
    std::lock_guard lock(m.mutex);
    try {
        m.replica.writeDurably([&](Replica::Writer& w) {
            ReplicaItem moved = item;
            moved.parent = folder.identifier;
            moved.name = phone;
            moved.localName = local;
            w.put(moved);
            for (auto& [id, row] : m.rows) {
                if (row.op.identifier != item.identifier || row.inFlight) continue;
                row.op.parent = folder.identifier;
                row.op.name = phone;
                w.updatePending(row.op);
            }
        });
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        return EIO;
    }
    return 0;
}

// Puts `source` in the place of another item through the queue, as when a program saves to a
// temporary file and renames it over the original. On the phone the target keeps its identity and
// gets new contents; here the source's inode lives on under the target's identifier. Returns 0 as
// soon as that is journaled.
int WriteBack::replace(const ReplicaItem& source, const ReplicaItem& asRead) {
    auto& m = *impl_;
    std::vector<std::string> unlinked;
    std::shared_ptr<const int> fetched;
    std::string fetchedPath;
    bool sourceStaged;
    {
        std::lock_guard lock(m.mutex);
        sourceStaged = isLocalIdentifier(source.identifier) || m.stagedFor(source.identifier);
    }
    if (!sourceStaged) {
        // The target has changes still queued: the source's bytes go behind them.
        fetchedPath = m.newPath();
        int fd = ::open(fetchedPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        fetched = ownFd(fd);
        if (int error = m.fetchWhole(source, fd)) {
            ::unlink(fetchedPath.c_str());
            return error;
        }
    }
    std::lock_guard lock(m.mutex);
    // The target's version as the replica has it now: an upload applied since
    // the caller read it is the base of what replaces it.
    ReplicaItem target = asRead;
    if (auto current = m.replica.byIdentifier(asRead.identifier)) target = std::move(*current);
    auto s = m.stagedFor(source.identifier);
    // An unstaged source gets a staged item made from the fetched copy, and from here on both
    // cases run alike.
    if (!s && fetched) {
        s = std::make_shared<Staged>();
        s->inode = source.inode;
        s->identifier = source.identifier;
        s->latest = fetched;
        s->latestPath = fetchedPath;
        m.index(s);
    }
    auto t = m.stagedFor(target.identifier);
    // Queued changes of the target were made from `baseContent`, and the phone still has that
    // version if none of them was sent. If one is in flight, apply() moves the new row's base on
    // when it lands, because the two match.
    std::string base = target.contentVersion, baseMeta = target.metadataVersion;
    if (t && !t->detached) {
        base = t->baseContent;
        baseMeta = t->baseMetadata;
    }
    try {
        m.replica.writeDurably([&](Replica::Writer& w) {
            // What the target still had to send is superseded.
            for (auto it = m.rows.begin(); it != m.rows.end();) {
                auto& row = it->second;
                if (row.op.identifier == target.identifier && !row.inFlight) {
                    w.removePending(row.op.id);
                    unlinked.push_back(row.op.localPath);
                    it = m.rows.erase(it);
                    continue;
                }
                ++it;
            }
            // Source rows not yet sent are turned into contents for the target. Those in flight
            // cannot be redirected, so they are abandoned: apply() drops their result and has a
            // file they created removed again.
            bool converted = false;
            for (auto& [id, row] : m.rows) {
                if (row.op.identifier != source.identifier) continue;
                if (row.inFlight) {
                    row.abandoned = true;
                    continue;
                }
                row.op.identifier = target.identifier;
                row.op.kind = "modify";
                row.op.parent = target.parent;
                row.op.name = target.name;
                row.op.baseContentVersion = base;
                row.op.baseMetadataVersion = baseMeta;
                w.updatePending(row.op);
                converted = true;
            }
            if (!converted && s && !s->latestPath.empty()) {
                // Everything of the source was in flight: its contents go again,
                // as the target's. The new row holds no bytes of its own, so
                // the file is synced first (the row in flight may have held
                // them).
                if (s->latest && ::fdatasync(*s->latest) != 0)
                    throw ReplicaError("the staged copy could not be synced");
                PendingOperation op;
                op.kind = "modify";
                op.identifier = target.identifier;
                op.parent = target.parent;
                op.name = target.name;
                op.localPath = s->latestPath;
                op.baseContentVersion = base;
                op.baseMetadataVersion = baseMeta;
                op.queued = wallNow();
                op.id = w.addPending(op);
                Impl::Row row;
                row.op = op;
                row.notBefore = Clock::now() + m.options.settle;
                m.rows.emplace(op.id, std::move(row));
            }
            if (!isLocalIdentifier(source.identifier)) {
                // The source's own item goes from the phone once its contents
                // are the target's.
                PendingOperation op;
                op.kind = "delete";
                op.identifier = source.identifier;
                op.parent = source.parent;
                op.name = source.name;
                op.baseContentVersion = source.contentVersion;
                op.baseMetadataVersion = source.metadataVersion;
                op.queued = wallNow();
                op.id = w.addPending(op);
                Impl::Row row;
                row.op = op;
                m.rows.emplace(op.id, std::move(row));
            }
            // The target's version stays on the item until the upload is answered, while the size
            // is already the source's, matching the contents that are read from the staged copy.
            ReplicaItem becomes = target;
            becomes.size = source.size;
            becomes.contentVersion = target.contentVersion;
            w.rekey(source.identifier, becomes);
        });
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        return EIO;
    }
    // The target's old staged state gives up its identifier before the source's takes it over.
    if (t && t != s) {
        t->detached = true;
        m.forget(t);
    }
    if (s) {
        m.rename(s, target.identifier);
        s->isNew = false;
        s->localOnly = false;
        s->baseContent = base;
        s->baseMetadata = baseMeta;
    }
    for (const auto& p : unlinked) m.unlinkUnreferenced(p);
    m.changed.notify_all();
    return 0;
}

// Replaces a file on the phone during the call, with no row in the journal. The new contents go
// first and the source is deleted after, so a failure between the two leaves both files and loses
// nothing. An error before the first step has succeeded leaves the replica untouched.
int WriteBack::replaceNow(const ReplicaItem& source, const ReplicaItem& target) {
    auto& m = *impl_;
    std::string path = m.newPath();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    auto file = ownFd(fd);
    // Removes the temporary file on each way out of the function. The content store has to adopt
    // it before that.
    struct Cleanup {
        std::string p;
        ~Cleanup() { ::unlink(p.c_str()); }
    } cleanup{path};
    if (int error = m.fetchWhole(source, fd)) return error;
    auto slot = std::make_shared<ReplySlot>();
    auto item = std::make_shared<const FileTemplate>(target.identifier, target.parent, target.name,
                                                     source.size);
    auto p = m.extension->modifyItem(
        item, zk::fp::ItemVersion{target.contentVersion, target.metadataVersion},
        zk::fp::ItemField::contents, path, zk::fp::ModifyItemOptions{}, zk::fp::Request{},
        changeHandler(slot));
    auto answer = settle(slot, p, m.options.callDeadline);
    if (answer.error) return errnoFor(*answer.error);
    auto record = recordOf(*answer.item);
    if (m.content)
        m.content->adopt(ContentKey{record.identifier, record.contentVersion, record.size}, path);
    auto gone = std::make_shared<ReplySlot>();
    auto q = m.extension->deleteItem(
        zk::fp::ItemIdentifier(source.identifier),
        zk::fp::ItemVersion{source.contentVersion, source.metadataVersion},
        zk::fp::DeleteItemOptions{}, zk::fp::Request{},
        [gone](std::optional<zk::PlatformError> error) {
            Reply a;
            a.error = std::move(error);
            if (!a.error) a.item = std::make_shared<const FileTemplate>("", "", "", 0);
            gone->set(std::move(a));
        });
    auto deleted = settle(gone, q, m.options.callDeadline);
    // The target already has its new contents, so a source that could not be deleted is logged and
    // the replacement still counts as done.
    if (deleted.error && errnoFor(*deleted.error) != ENOENT)
        log().error("removing %{public}s after it replaced %{public}s: %{public}s", source.name,
                    target.name, deleted.error->what());
    try {
        // The source's inode now has the target's name and identity.
        m.replica.write([&](Replica::Writer& w) { w.rekey(source.identifier, record); });
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
        return EIO;
    }
    if (m.content) m.content->forget(source.identifier);
    return 0;
}

// Drops what was still to be sent for an item that is going away. It queues no deletion itself. A
// row in flight stays, marked as abandoned, until it is answered, because a creation may yet make
// a file that has to be deleted.
void WriteBack::removed(const ReplicaItem& item) {
    auto& m = *impl_;
    std::vector<std::string> unlinked;
    std::lock_guard lock(m.mutex);
    try {
        m.replica.writeDurably([&](Replica::Writer& w) {
            for (auto it = m.rows.begin(); it != m.rows.end();) {
                auto& row = it->second;
                if (row.op.identifier != item.identifier) {
                    ++it;
                } else if (row.inFlight) {
                    row.abandoned = true;
                    ++it;
                } else {
                    w.removePending(row.op.id);
                    unlinked.push_back(row.op.localPath);
                    it = m.rows.erase(it);
                }
            }
        });
    } catch (const ReplicaError& e) {
        log().error("%{public}s", e.what());
    }
    if (auto s = m.stagedFor(item.identifier)) {
        s->detached = true;
        if (s->opens > 0) {
            // Still open: its bytes stay readable through the descriptors
            // held until the last close drops them (maybeDrop); only the
            // names go now.
            m.forgetNames(s);
        } else {
            m.forget(s);
        }
    }
    for (const auto& p : unlinked) m.unlinkUnreferenced(p);
    m.changed.notify_all();
}

// Returns true when no row is queued any more. Failed rows do not count, as waiting does not
// change them; rows held up by a lost connection do, so without the phone this runs to the
// deadline.
bool WriteBack::waitIdle(std::chrono::milliseconds deadline) {
    auto& m = *impl_;
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, deadline, [&] {
        for (const auto& [id, row] : m.rows)
            if (row.op.state == "queued") return false;
        return true;
    });
}

WriteBack::Progress WriteBack::progress() {
    auto& m = *impl_;
    std::lock_guard lock(m.mutex);
    Progress p;
    for (const auto& [id, row] : m.rows) {
        if (row.op.state != "queued") {
            ++p.failed;
            continue;
        }
        ++p.rows;
        p.bytes += row.op.size;
        // A row whose file is still open for writing is counted as held, since it waits for its
        // close and not for the phone.
        if (auto s = m.stagedFor(row.op.identifier);
            s && s->writers > 0 && row.op.localPath == s->workingPath)
            ++p.held;
        // Set only while the row is being sent. At a fraction of 0.25, a row of 8 MiB adds 2 MiB.
        if (row.progress)
            p.bytesSent += static_cast<std::uint64_t>(row.progress->fractionCompleted() *
                                                      static_cast<double>(row.op.size));
    }
    return p;
}

// Writes three arrays into an object the caller has begun. The conflicts are read before the mutex
// is taken, so they can be slightly older than the rows.
void WriteBack::describe(zk::JSONWriter& out) {
    auto& m = *impl_;
    auto conflicts = m.replica.conflicts();
    std::lock_guard lock(m.mutex);
    auto list = [&](const char* key, bool failed) {
        out.key(key).beginArray();
        for (const auto& [id, row] : m.rows) {
            if ((row.op.state == "failed") != failed) continue;
            out.beginObject();
            out.key("name").value(row.op.name);
            out.key("kind").value(row.op.kind);
            out.key("bytes").value(static_cast<std::int64_t>(row.op.size));
            if (failed) {
                out.key("error").value(row.op.error);
            } else {
                double sent = row.progress ? row.progress->fractionCompleted() : 0;
                out.key("sending").value(row.inFlight);
                out.key("bytesSent")
                    .value(static_cast<std::int64_t>(sent * static_cast<double>(row.op.size)));
                out.key("attempts").value(row.op.attempts);
            }
            out.endObject();
        }
        out.endArray();
    };
    list("uploads", false);
    list("failedUploads", true);
    out.key("conflicts").beginArray();
    for (const auto& c : conflicts) {
        out.beginObject();
        out.key("name").value(c.name);
        out.key("original").value(c.original);
        out.endObject();
    }
    out.endArray();
}

}  // namespace zk::host
