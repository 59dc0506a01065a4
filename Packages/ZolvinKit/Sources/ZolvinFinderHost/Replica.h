#pragma once
// The host's replica of one domain: one SQLite database holding every item
// the host has seen (identifier, parent, name, type, size, dates, both
// versions, capabilities), which folders are completely listed, the sync
// anchor of the working set, and the operations still to send to the phone.
//
// An item's inode number is its row id: rows are never renumbered and ids
// are never reused (AUTOINCREMENT), so inode numbers stay the same across
// remounts. The root container is always inode 1.
//
// Thread-safe: one connection behind one mutex. Every statement is prepared
// once and bound; no SQL text is ever built from names.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProvider/Item.h"

namespace zk::host {

class ReplicaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ReplicaItem {
    std::uint64_t inode = 0;
    std::string identifier;
    std::string parent;
    std::string name;       // as the phone has it
    std::string localName;  // as a Linux path component (Names.h)
    bool isFolder = false;
    std::uint64_t size = 0;
    std::optional<double> modified;
    std::optional<double> created;
    std::string contentVersion;
    std::string metadataVersion;
    std::uint64_t capabilities = 0;
    bool complete = false;  // folders: every child is in the replica
};

// The replica's record of an item the provider handed over.
ReplicaItem recordOf(const zk::fp::Item& item);

class Replica {
  public:
    static constexpr int kSchemaVersion = 1;
    static const std::string& rootIdentifier();

    // Opens or creates the database at path and brings its schema to the
    // current version. Throws ReplicaError for a file that is not a replica
    // or comes from a newer version.
    explicit Replica(const std::string& path);
    ~Replica();
    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;

    std::optional<ReplicaItem> byInode(std::uint64_t inode) const;
    std::optional<ReplicaItem> byIdentifier(const std::string& identifier) const;
    std::optional<ReplicaItem> child(const std::string& parent, const std::string& localName) const;
    // Up to limit children of parent with inode numbers above afterInode, in
    // inode order: a listing resumes from the last inode it gave.
    std::vector<ReplicaItem> children(const std::string& parent, std::uint64_t afterInode,
                                      std::size_t limit) const;
    bool hasChildren(const std::string& parent) const;
    std::vector<std::string> completeFolders() const;

    std::optional<std::string> anchor() const;
    // Seconds since 1970 at which the anchor was stored; none without anchor.
    std::optional<double> anchorTime() const;
    std::uint64_t itemCount() const;
    std::uint64_t pendingCount() const;

    // Writes that go together; the transaction commits when the function
    // returns and rolls back when it throws.
    class Writer {
      public:
        std::optional<ReplicaItem> find(const std::string& identifier);
        // Inserts or updates by identifier; returns the stored row and, for an
        // update, the row as it was.
        std::pair<ReplicaItem, std::optional<ReplicaItem>> put(const ReplicaItem& item);
        // The same write as put, in one statement that reads nothing back:
        // for listings whose rows nobody compares (a folder's first).
        void store(const ReplicaItem& item);
        // Removes the item and everything below it; returns the removed rows.
        std::vector<ReplicaItem> remove(const std::string& identifier);
        void setComplete(const std::string& folder, bool complete);
        void setAnchor(const std::string& anchor);
        // A listing of a folder: children not put since beginListing() gave
        // `listing` are removed by endListing, which returns them. Listings of
        // several folders may overlap.
        std::int64_t beginListing();
        std::vector<ReplicaItem> endListing(const std::string& folder, std::int64_t listing);

      private:
        friend class Replica;
        explicit Writer(Replica& r) : r_(r) {}
        Replica& r_;
    };
    void write(const std::function<void(Writer&)>& work);

  private:
    struct Statements;
    void migrate();
    std::optional<ReplicaItem> one(sqlite3_stmt* s) const;
    std::vector<ReplicaItem> all(sqlite3_stmt* s) const;
    // The anchor row read through `column`; none before the first anchor.
    template <typename Column>
    auto readAnchor(Column column) const -> std::optional<decltype(column(nullptr))>;
    void exec(const char* sql);

    mutable std::mutex mutex_;  // guards the connection and every statement
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> st_;
    std::int64_t listingGeneration_ = 0;
};

}  // namespace zk::host
