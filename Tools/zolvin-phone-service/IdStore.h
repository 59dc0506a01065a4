#pragma once
// Entry identifiers that outlive a run of the service.
//
// The state folder holds three files:
//   lock     held with flock while a service uses the folder, so that two
//            services never hand out the same ids;
//   counter  a random key of this state folder and the first number not yet
//            reserved; numbers are reserved in blocks before they are handed
//            out, so an id is never handed out twice, even after a crash;
//   ids      the last saved tree: one line per entry with its id, the id of
//            its folder, its kind, device and inode numbers and its name.
// An id is "<key>-<number>". The service matches the tree it finds on disk
// against the saved one at start (Tree.cpp says how). Not thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FileSystem.h"

namespace zolvin::service {

struct SavedEntry {
    std::string id;
    std::string parentID;
    std::string name;
    bool folder = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

class IdStore {
  public:
    // Creates the folder (mode 0700) when missing, takes the lock and reads
    // what an earlier run saved. Throws std::runtime_error when the folder
    // cannot be used or another service holds it.
    explicit IdStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // A new id, never handed out before by this state folder. Throws
    // std::runtime_error when the reservation cannot be written.
    std::string newId();

    // What the last run saved; empty on a first run.
    const std::vector<SavedEntry>& saved() const { return saved_; }

    // Replaces the saved tree, atomically. Throws std::runtime_error.
    void save(const std::vector<SavedEntry>& entries);

  private:
    void writeCounter(std::uint64_t reserved);

    std::filesystem::path dir_;
    Fd lock_;
    std::string key_;
    std::uint64_t next_ = 1;
    std::uint64_t reserved_ = 1;
    std::vector<SavedEntry> saved_;
};

// Writes `contents` to `path` through a temporary file, fsync and rename.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents);

}  // namespace zolvin::service
