#pragma once
// The host's replica of one domain: one SQLite database holding every item
// the host has seen (identifier, parent, name, type, size, dates, both
// versions, capabilities), which folders are completely listed, the sync
// anchor of the working set, and the operations still to send to the phone.
//
// An item's inode number is its row id: rows are never renumbered and ids
// are never reused (AUTOINCREMENT), so inode numbers stay the same across
// remounts. The root container is always inode 1. A row names its folder by
// the folder's inode.
//
// Thread-safe: writes and the bookkeeping reads go through one connection
// behind one mutex; the item reads of FUSE requests (by inode, by identifier,
// a child by name, a folder's children) through a second one behind its own,
// which sees the last committed state while a write is under way. Every
// statement is prepared once and bound; no SQL text is ever built from names.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
    // Read back only: the folder's inode (the root's is 1, its own); 0 when
    // the folder is not in the replica.
    std::uint64_t parentInode = 0;
};

// Items made on this computer and not yet created on the phone carry an
// identifier of their own with this prefix until the phone gives theirs.
inline constexpr std::string_view kLocalIdentifierPrefix = "local:";
inline bool isLocalIdentifier(std::string_view identifier) {
    return identifier.starts_with(kLocalIdentifierPrefix);
}

// A change still to send to the phone: a staged file to upload, as a new
// item ("create") or as new contents of an item ("modify"). Rows are sent in
// the order of their ids.
struct PendingOperation {
    std::int64_t id = 0;
    std::string kind;
    std::string identifier;
    std::string parent;
    std::string name;  // as the phone has it
    std::string localPath;
    // The content version our change was made on: a phone copy of another
    // version means somebody else changed it meanwhile.
    std::string baseContentVersion;
    std::string baseMetadataVersion;
    std::uint64_t size = 0;
    double queued = 0;
    // "queued", or "failed": refused by the phone, kept until somebody acts.
    std::string state = "queued";
    std::int64_t attempts = 0;
    std::string error;
    // The row holds the staged file's bytes (a small file, whose staged copy
    // was not synced: the row's commit made the bytes durable). Read them
    // with pendingContents; the row's other writes leave them as they are.
    bool inlineContents = false;
};

// A copy of ours kept beside a phone copy that changed since we read it.
struct KeptConflict {
    std::string identifier;
    std::string name;      // the copy's name on the phone
    std::string original;  // the name the phone's copy kept
    double kept = 0;
};

// The replica's record of an item the provider handed over.
ReplicaItem recordOf(const zk::fp::Item& item);

class Replica {
  public:
    static constexpr int kSchemaVersion = 4;
    // Rows storeAll writes with one statement.
    static constexpr int kInsertRows = 32;
    // The columns an item's insert binds.
    static constexpr int kItemColumns = 12;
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
    // A folder is named by its identifier or, quicker, by its inode.
    std::optional<ReplicaItem> child(const std::string& parent, const std::string& localName) const;
    std::optional<ReplicaItem> child(std::uint64_t parentInode, const std::string& localName) const;
    // Up to limit children of parent with inode numbers above afterInode, in
    // inode order: a listing resumes from the last inode it gave.
    std::vector<ReplicaItem> children(const std::string& parent, std::uint64_t afterInode,
                                      std::size_t limit) const;
    std::vector<ReplicaItem> children(std::uint64_t parentInode, std::uint64_t afterInode,
                                      std::size_t limit) const;
    // The same rows as children(), holding only what a directory entry
    // shows: inode, local name, kind, size, modification date and
    // capabilities (identifier, name and versions are left empty).
    std::vector<ReplicaItem> entryRows(std::uint64_t parentInode, std::uint64_t afterInode,
                                       std::size_t limit) const;
    bool hasChildren(const std::string& parent) const;
    bool hasChildren(std::uint64_t parentInode) const;
    // Items made here that the phone does not have yet.
    std::vector<ReplicaItem> localItems() const;
    std::vector<std::string> completeFolders() const;

    std::optional<std::string> anchor() const;
    // Seconds since 1970 at which the anchor was stored; none without anchor.
    std::optional<double> anchorTime() const;
    std::uint64_t itemCount() const;
    // Operations waiting to be sent (failed ones not counted).
    std::uint64_t pendingCount() const;
    // Every pending operation, failed ones included, in the order queued.
    std::vector<PendingOperation> pending() const;
    // The bytes a pending row holds (none when it holds none).
    std::optional<std::string> pendingContents(std::int64_t id) const;
    std::vector<KeptConflict> conflicts() const;

    // Writes that go together; the transaction commits when the function
    // returns and rolls back when it throws.
    class Writer {
      public:
        std::optional<ReplicaItem> find(const std::string& identifier);
        // Whether the folder holds any row.
        bool holdsChildren(const std::string& folder);
        // Inserts or updates by identifier; returns the stored row and, for an
        // update, the row as it was.
        std::pair<ReplicaItem, std::optional<ReplicaItem>> put(const ReplicaItem& item);
        // The same write as put, reading nothing back: for listings whose
        // rows nobody compares (a folder's first). A new identifier is a
        // plain insert; one the replica holds is updated in place.
        void store(const ReplicaItem& item);
        // store() of each, in order (inodes follow it), most of them with
        // one statement for several rows.
        void storeAll(std::span<const ReplicaItem* const> items);
        // Removes the item and everything below it; returns the removed rows.
        std::vector<ReplicaItem> remove(const std::string& identifier);
        void setComplete(const std::string& folder, bool complete);
        void setAnchor(const std::string& anchor);
        // A listing of a folder: children not put since beginListing() gave
        // `listing` are removed by endListing, which returns them. Listings of
        // several folders may overlap.
        std::int64_t beginListing();
        // Items with a local identifier are never removed by a listing.
        std::vector<ReplicaItem> endListing(const std::string& folder, std::int64_t listing);
        // The row of `from` takes the identity and values of `to` and keeps
        // its inode. A row already holding to's identifier is removed and
        // returned.
        std::optional<ReplicaItem> rekey(const std::string& from, const ReplicaItem& to);

        // Returns the new row's id.
        std::int64_t addPending(const PendingOperation& op);
        void updatePending(const PendingOperation& op);
        // Puts the staged file's bytes into the row (null: takes them out).
        void setPendingContents(std::int64_t id, const std::string* bytes);
        void removePending(std::int64_t id);
        void addConflict(const KeptConflict& conflict);

      private:
        friend class Replica;
        explicit Writer(Replica& r) : r_(r) {}
        // The inode of the item's folder, 0 when the replica has none.
        std::int64_t folderInode(const ReplicaItem& item);
        Replica& r_;
    };
    void write(const std::function<void(Writer&)>& work);
    // The same, and on disk when it returns, even across a power cut (the
    // other writes may be lost to one; the replica is filled again from the
    // phone, but the journal of changes exists only here).
    void writeDurably(const std::function<void(Writer&)>& work);

  private:
    struct Statements;
    struct Reads;
    void migrate();
    void openReader(const std::string& path);
    void close();
    // One transaction around `work`, rolled back when it throws; the caller
    // holds mutex_.
    void transaction(const std::function<void(Writer&)>& work);
    std::optional<ReplicaItem> one(sqlite3_stmt* s) const;
    std::vector<ReplicaItem> all(sqlite3_stmt* s) const;
    // The anchor row read through `column`; none before the first anchor.
    template <typename Column>
    auto readAnchor(Column column) const -> std::optional<decltype(column(nullptr))>;
    void exec(const char* sql);
    // The inode of an identifier through the reading connection; 0: none.
    // The caller holds readerMutex_.
    std::uint64_t readerInodeOf(const std::string& identifier) const;

    mutable std::mutex mutex_;  // guards the connection and every statement
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> st_;
    mutable std::mutex readerMutex_;  // guards reader_ and its statements
    sqlite3* reader_ = nullptr;
    std::unique_ptr<Reads> rd_;
    std::int64_t listingGeneration_ = 0;
    // The folder the last row written in this transaction went into, and
    // its inode: a listing's rows all share it. Guarded by mutex_.
    std::optional<std::pair<std::string, std::int64_t>> placedFolder_;
};

}  // namespace zk::host
