#pragma once
// Entry identifiers that outlive a run of the service.
//
// The state folder holds these files:
//   lock      held with flock while a service uses the folder, so that two
//             services never hand out the same ids;
//   counter   a random key of this state folder and the first number not yet
//             reserved; numbers are reserved in blocks before they are handed
//             out, so an id is never handed out twice, even after a crash;
//   ids       the last saved tree: one line per entry with its id, the id of
//             its folder, its kind, device and inode numbers and its name;
//   journal   what changed since that save (an entry placed or moved, an
//             entry gone), appended and made durable by commit() before the
//             ids it names are handed out, so that after a crash the same
//             file gets the same id back;
//   deleting  the folders whose removal was under way, so that a run that
//             ended in the middle of one is finished by the next.
// An id is "<key>-<number>". What the folder holds is checked when it is
// read: a counter or tree that does not check out (a malformed or negative
// counter, an id of another key or beyond the counter, one id twice, the
// root's id, an entry whose folder is not saved, two entries at one place)
// is refused with a message naming the file, never trusted. The service
// matches the tree it finds on disk against the saved one at start
// (PhoneTree.cpp says how). Not thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/FileDescriptor.h"

namespace zolvin::service {

struct SavedEntry {
    std::string id;
    std::string parentID;
    std::string name;
    bool folder = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A folder being removed: where it was (names from the served folder down)
// and which folder it was.
struct PendingRemoval {
    std::vector<std::string> path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

class IdStore {
  public:
    // Creates the folder (mode 0700) when missing, takes the lock and reads
    // what an earlier run saved. Throws std::runtime_error when the folder
    // cannot be used, another service holds it or what it holds does not
    // check out.
    explicit IdStore(std::filesystem::path dir);
    ~IdStore();
    IdStore(const IdStore&) = delete;
    IdStore& operator=(const IdStore&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // A new id, never handed out before by this state folder. Throws
    // std::runtime_error when the reservation cannot be written.
    std::string newId();

    // What the last run saved (its journal applied); empty on a first run.
    const std::vector<SavedEntry>& saved() const { return saved_; }

    // The entry is now where `entry` says (it is new, moved or replaced).
    // Kept in memory until commit(); written out early when much piles up.
    void placed(const SavedEntry& entry);
    // The entry is gone.
    void removed(const std::string& id);
    // Makes every change recorded so far durable. Nothing to do, and no
    // system call, when there is none. Failures are reported on standard
    // error and retried by the next commit.
    void commit();

    // Replaces the saved tree, atomically, and empties the journal. Throws
    // std::runtime_error.
    void save(const std::vector<SavedEntry>& entries);

    // Folder removals that an earlier run left unfinished.
    const std::vector<PendingRemoval>& interruptedRemovals() const { return interrupted_; }
    // Once they were taken care of. Throws std::runtime_error.
    void forgetInterruptedRemovals();
    // Records a removal as under way, durably; the number to end it with.
    // Throws std::runtime_error.
    std::uint64_t beginRemoval(PendingRemoval removal);
    // The removal ended (whether or not everything went).
    void endRemoval(std::uint64_t number);

  private:
    void writeCounter(std::uint64_t reserved);
    void readCounter();
    void readTree();
    void readRemovals();
    void writeRemovals();
    void appendJournal(std::string line);
    bool writeJournal();

    std::filesystem::path dir_;
    zk::FileDescriptor lock_;
    std::string key_;
    std::uint64_t next_ = 1;
    std::uint64_t reserved_ = 1;
    std::vector<SavedEntry> saved_;
    // The journal file, open for appending, and what is not in it yet.
    zk::FileDescriptor journal_;
    std::string unwritten_;
    // How much of the file holds whole records.
    std::uint64_t journalSize_ = 0;
    // Written but not yet synced.
    bool unsynced_ = false;
    bool warned_ = false;
    std::vector<PendingRemoval> interrupted_;
    std::vector<std::pair<std::uint64_t, PendingRemoval>> removals_;
    std::uint64_t removalNumber_ = 0;
};

// Writes `contents` to `path` through a temporary file, fsync and rename.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents);

}  // namespace zolvin::service
