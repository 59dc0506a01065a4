#pragma once
// Write-back: files created or changed through the mount are written to a
// staged copy under the domain's state folder, never to the phone byte by
// byte. A closed file's staged copy is journaled (a row of the replica's
// pending table, committed durably, with the file synced) before close
// returns, and the senders upload it later with createItem or modifyItem.
//
// Per item (by inode) there is at most one working copy, shared by every
// descriptor open for writing, and the latest snapshot: the newest contents
// handed to the queue. A working copy becomes the snapshot when its last
// writer closes; a writer that opens later gets a new working copy made
// from it, so a file being sent never changes under the sender. Reads of a
// staged item come from its working copy or snapshot.
//
// Sending: rows go out in the order queued; rows of one item never overlap,
// and a row waits while its file is still open for writing. A creation waits
// while a queued removal still holds its name on the phone; a creation given
// up while it was sent (the file was removed or replaced here) becomes a
// queued deletion of what the phone made. A creation that
// is retried (its earlier answer may have been lost) asks with
// may-already-exist and the size, so the provider answers the file that
// already arrived instead of making a second. Before new contents replace a
// file, the phone's copy is looked up: when its content version is not the
// one our change was made on, ours is created beside it under a conflict
// name and the phone's copy keeps the name. An unreachable phone is retried
// with backoff; a refusal marks the row failed (kept, listed, logged).
//
// Threads: the FUSE workers call in; the senders (threads of their own)
// call the provider. One mutex guards the staged items and the rows in
// memory; it is taken before the replica's and never held while the
// provider or the disk is waited for, except for file creation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "FileProvider/ReplicatedExtension.h"
#include "Replica.h"

namespace zk {
class JSONWriter;
}

namespace zk::host {

class ContentStore;

struct WriteBackOptions {
    // Where staged copies live (on the state folder's file system).
    std::string folder;
    // The longest a lookup waits, and the longest an upload may move no byte.
    std::chrono::milliseconds callDeadline{10000};
    // Shown in the names of conflict copies.
    std::string hostName;
    unsigned senders = 4;
    // A row is sent no sooner than this after it was queued, so an editor's
    // temporary file that is renamed or removed at once never reaches the
    // phone.
    std::chrono::milliseconds settle{150};
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{15000};
    // Failures other than refusals are retried this many times.
    int attemptsBeforeFailing = 6;
};

// What the mount is told when the queue changed the replica. Called from a
// sender thread without the write-back's lock held.
struct WriteBackEvents {
    // The item's attributes changed; `contents`: its bytes too.
    std::function<void(std::uint64_t inode, bool contents)> changed;
    // A name in the folder (by identifier) appeared, vanished or changed.
    std::function<void(const std::string& folder, const std::string& localName)> entry;
    // The phone answered (true) or could not be reached (false).
    std::function<void(bool)> reachable;
};

class WriteBack {
  public:
    // One open descriptor of a staged item.
    class File;

    WriteBack(Replica& replica, std::shared_ptr<zk::fp::ReplicatedExtension> extension,
              std::shared_ptr<ContentStore> content, WriteBackOptions options,
              WriteBackEvents events);
    // Stops the senders; unsent rows stay in the journal.
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // Takes up what an earlier run left (its rows, staged copies; items it
    // made that were never closed are dropped) and starts the senders.
    void start();
    void stop();
    // Something may be sendable now (the phone answers again).
    void nudge();
    // Held while the phone's changes are read and applied: no upload runs
    // meanwhile, so changes read before an upload never overwrite, in the
    // replica, what the upload made.
    class ChangesHold {
      public:
        explicit ChangesHold(WriteBack* w);
        ~ChangesHold();
        ChangesHold(const ChangesHold&) = delete;
        ChangesHold& operator=(const ChangesHold&) = delete;

      private:
        WriteBack* w_;
    };

    // Held (shared) by a call that changes the phone itself and then the
    // replica (rename, removal, a new folder): the phone's changes are not
    // read and applied meanwhile, so a change read before the call is never
    // applied after it (a renamed file would come back under its old name).
    // Take it after any wait on the queue (settleItem, settleName).
    std::shared_lock<std::shared_mutex> phoneChange();
    // Runs `apply` with the write-back's lock held; `gone(identifier)` is
    // true for an item removed here (or replaced by another) whose removal
    // from the phone is still queued: what the phone reports of it must not
    // bring it back.
    using Gone = std::function<bool(const std::string&)>;
    void withRemovals(const std::function<void(const Gone&)>& apply);

    // Opens a file of the replica: for writing (O_WRONLY/O_RDWR) a working
    // copy is made (O_TRUNC: empty; otherwise the current contents, fetched
    // whole when only the phone has them); for reading only when the item
    // is staged (otherwise returns 0 with out empty). `item` is read again
    // under the write-back's lock, and what was read is given back: use it
    // (a version the caller read earlier may have been replaced by an
    // upload since). 0 or an errno.
    int open(ReplicaItem& item, int flags, std::shared_ptr<File>& out);
    // A new empty file in the folder; its replica row is made here with a
    // local identifier. 0 or an errno (EEXIST).
    int create(const ReplicaItem& folder, const std::string& phoneName, std::shared_ptr<File>& out,
               ReplicaItem& made);
    // The working copy's descriptor for writes at the offsets asked for.
    int writableFd(File& file);
    // `bytes` were written through the working copy's descriptor.
    void wrote(File& file, std::uint64_t bytes);
    // Sets the size: through the open file, or (file null) of the item by
    // itself, which is then journaled as if opened and closed.
    int truncate(const ReplicaItem& item, File* file, std::uint64_t size);
    // close(): journals what was written. 0 or an errno.
    int flush(File& file);
    void release(const std::shared_ptr<File>& file);
    // Journals, then waits until the contents are on the phone. 0 or an errno.
    int fsync(File& file);

    // The descriptor reads of a staged item come from (shared so that it
    // stays open while used); none when the item is not staged.
    std::shared_ptr<const int> readableFd(std::uint64_t inode);
    // The staged copy this open file reads, even once the item was removed
    // (it stays readable until closed).
    std::shared_ptr<const int> readableFd(const File& file);
    struct Attributes {
        std::uint64_t size = 0;
        struct timespec modified {};
    };
    std::optional<Attributes> attributes(std::uint64_t inode);
    // Changes only what the mount shows (kept with the staged copy).
    void setModified(std::uint64_t inode, const struct timespec& when);

    // The item has changes not yet on the phone (or is only local).
    bool staged(const ReplicaItem& item);
    // Waits (at most `deadline`) until no row of the item is being sent;
    // false when one still is.
    bool settleItem(const std::string& identifier, std::chrono::milliseconds deadline);
    // Waits (at most `deadline`) until no queued removal holds the name in
    // the folder on the phone (a deletion not yet sent, or a creation given
    // up while it was sent); false when one still does.
    bool settleName(const std::string& folder, const std::string& phoneName,
                    std::chrono::milliseconds deadline);
    // A local item renamed or moved (no target in the way): only the replica
    // and its queued creation change. 0 or an errno.
    int renameLocal(const ReplicaItem& item, const ReplicaItem& folder,
                    const std::string& phoneName, const std::string& localName);
    // rename(source, target) of a staged source over an existing file: the
    // target's contents are replaced by the source's (the phone keeps the
    // target's identifier); the source's name goes. 0 or an errno.
    int replace(const ReplicaItem& source, const ReplicaItem& target);
    // The same for a source without local changes, done now (the phone must
    // answer): the target gets the source's contents, then the source is
    // removed from the phone. 0 or an errno.
    int replaceNow(const ReplicaItem& source, const ReplicaItem& target);
    // The item was removed (locally, or also from the phone): unsent rows go.
    void removed(const ReplicaItem& item);

    // Waits until no row is waiting to be sent (failed ones do not count) or
    // the deadline passes; true when none waits.
    bool waitIdle(std::chrono::milliseconds deadline);
    struct Progress {
        std::uint64_t rows = 0, bytes = 0, bytesSent = 0, failed = 0;
        // Of `rows`, those that wait for a program to close the file: they
        // are sent only after that.
        std::uint64_t held = 0;
    };
    Progress progress();
    // Pending, failed and conflict lists as members of the open JSON object.
    void describe(zk::JSONWriter& out);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// "NAME (conflict HOST YYYY-MM-DD HHMMSS).EXT", in local time.
std::string conflictName(const std::string& name, const std::string& host, std::time_t when);

}  // namespace zk::host
