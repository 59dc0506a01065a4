/*
 * Keeps the phone's item tree, the sync anchor, the pending operations and the kept conflicts in
 * one SQLite database. Two connections share it: st_ holds the writing connection's statements,
 * used under mutex_, and rd_ the reading one's, used under readerMutex_, so lookups see the last
 * commit while a write is under way. Changes are made by a Writer inside transaction(), which
 * commits all of the caller's work or rolls it back. Rows name their folder by inode, so a folder
 * must be stored before its children. Each row also carries a listing number, by which
 * endListing() finds what a new listing no longer mentioned.
 */
#include "Replica.h"

#include <chrono>
#include <cstring>

#include "Names.h"
#include "UniformTypes/UTType.h"

namespace zk::host {

namespace {

// Each step brings the schema from version (index) to version (index + 1).
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE items(
    inode INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL UNIQUE,
    parent TEXT NOT NULL,
    name TEXT NOT NULL,
    local_name TEXT NOT NULL,
    is_folder INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified REAL,
    created REAL,
    content_version BLOB NOT NULL,
    metadata_version BLOB NOT NULL,
    capabilities INTEGER NOT NULL,
    complete INTEGER NOT NULL DEFAULT 0,
    listed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX items_children ON items(parent);
CREATE INDEX items_names ON items(parent, local_name);
CREATE TABLE sync(
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL,
    stored REAL NOT NULL);
CREATE TABLE pending(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    identifier TEXT,
    parent TEXT,
    name TEXT,
    local_path TEXT,
    base_content_version BLOB,
    base_metadata_version BLOB,
    queued REAL NOT NULL);
INSERT INTO items(inode, identifier, parent, name, local_name, is_folder, size,
                  content_version, metadata_version, capabilities)
    VALUES(1, 'NSFileProviderRootContainerItemIdentifier',
           'NSFileProviderRootContainerItemIdentifier', '', '', 1, 0, '', '', 3);
)sql",
    R"sql(
ALTER TABLE pending ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending ADD COLUMN state TEXT NOT NULL DEFAULT 'queued';
ALTER TABLE pending ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending ADD COLUMN error TEXT NOT NULL DEFAULT '';
CREATE TABLE conflicts(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identifier TEXT NOT NULL,
    name TEXT NOT NULL,
    original TEXT NOT NULL,
    kept REAL NOT NULL);
)sql",
    // Children point at their folder's inode rather than its identifier:
    // integer keys make the two child indexes smaller and quicker to fill,
    // and a folder that takes the phone's identifier keeps its children.
    // Rows keep their inodes and the sequence stays where it was. A row
    // whose folder is not in the replica gets 0: nothing shows it.
    R"sql(
ALTER TABLE items ADD COLUMN parent_inode INTEGER NOT NULL DEFAULT 0;
UPDATE items SET parent_inode =
    coalesce((SELECT folder.inode FROM items AS folder WHERE folder.identifier = items.parent), 0);
DROP INDEX items_children;
DROP INDEX items_names;
ALTER TABLE items DROP COLUMN parent;
CREATE INDEX items_children ON items(parent_inode);
CREATE INDEX items_names ON items(parent_inode, local_name);
)sql",
    // A small file's bytes can be kept in its row.
    R"sql(
ALTER TABLE pending ADD COLUMN contents BLOB;
)sql",
};
// A database at version n has run the first n steps, so kMigrations[n] is the next one. To change
// the schema, add a step at the end and raise kSchemaVersion with it; an edit to an earlier step
// would not reach databases that have already run it.
static_assert(std::size(kMigrations) == Replica::kSchemaVersion);

// An item's columns, the folder's identifier among them; read as
// "SELECT <kColumns> FROM <kItems> WHERE ...", the item's own columns as i.*.
constexpr const char* kColumns =
    "i.inode, i.identifier, coalesce(folder.identifier, ''), i.name, i.local_name, i.is_folder, "
    "i.size, i.modified, i.created, i.content_version, i.metadata_version, i.capabilities, "
    "i.complete, i.parent_inode";
// A LEFT JOIN, so that a row whose folder is not in the replica (parent_inode 0) is still found by
// inode or identifier; its parent then reads as the empty string.
constexpr const char* kItems =
    " FROM items AS i LEFT JOIN items AS folder ON folder.inode = i.parent_inode ";
// What a directory entry shows, read for a folder's listing (entryRows).
constexpr const char* kEntryColumns = "inode, local_name, is_folder, size, modified, capabilities";

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the length from SQLite rather than from a terminator, so NUL bytes in names and versions
// survive. NULL and an empty value both come back as an empty string; where the difference
// matters, the column type has to be checked first, as pendingContents() does.
std::string text(sqlite3_stmt* s, int column) {
    const void* p = sqlite3_column_blob(s, column);
    int n = sqlite3_column_bytes(s, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

// SQLite reads NULL as 0.0, which would turn a missing date into a real one; the type check keeps
// the two apart.
std::optional<double> optionalDouble(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, column);
}

// Resets a statement when the scope ends, whatever happens in it.
class Use {
  public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    ~Use() {
        // A SELECT that is not reset keeps its read transaction open, so its connection would stay
        // on an old state, and binding to it again would fail. Clearing the bindings also drops
        // pointers and copies from the last use, so no value leaks into the next one.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    sqlite3_stmt* s_;
};

}  // namespace

const std::string& Replica::rootIdentifier() {
    static const std::string root = zk::fp::ItemIdentifier::rootContainer().rawValue;
    return root;
}

// Builds a row from what the provider gives. The inode, the folder's inode and the complete flag
// belong to the replica and are not set here. An item without a type is taken as a file, a missing
// size becomes 0, and missing versions stay empty.
ReplicaItem recordOf(const zk::fp::Item& item) {
    ReplicaItem r;
    r.identifier = item.itemIdentifier().rawValue;
    r.parent = item.parentItemIdentifier().rawValue;
    r.name = item.filename();
    r.localName = localName(r.name);
    auto type = item.contentType();
    r.isFolder =
        type && (type->conforms(zk::UTType::folder()) || type->conforms(zk::UTType::directory()));
    r.size = item.documentSize().value_or(0);
    r.modified = item.contentModificationDate();
    r.created = item.creationDate();
    if (auto v = item.itemVersion()) {
        r.contentVersion = v->contentVersion;
        r.metadataVersion = v->metadataVersion;
    }
    r.capabilities = item.capabilities().value_or(zk::fp::ItemCapabilities{}).rawValue;
    return r;
}

// The reads that FUSE requests make, prepared on the reading connection.
struct Replica::Reads {
    sqlite3_stmt* byInode = nullptr;
    sqlite3_stmt* byIdentifier = nullptr;
    sqlite3_stmt* child = nullptr;
    sqlite3_stmt* children = nullptr;
    sqlite3_stmt* entries = nullptr;
    sqlite3_stmt* hasChildren = nullptr;
    sqlite3_stmt* inodeOf = nullptr;
    // close() finalizes exactly what this returns. A new statement must be added here as well as
    // above: one left out stays open, and sqlite3_close() then refuses to close the connection.
    std::vector<sqlite3_stmt*> allStatements() const {
        return {byInode, byIdentifier, child, children, entries, hasChildren, inodeOf};
    }
};

// Used only with mutex_ held once the constructor is done. As in Reads, a new member must also go
// into allStatements().
struct Replica::Statements {
    sqlite3_stmt* byInode = nullptr;
    sqlite3_stmt* byIdentifier = nullptr;
    sqlite3_stmt* inodeOf = nullptr;
    sqlite3_stmt* holdsChildren = nullptr;
    sqlite3_stmt* completeFolders = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* insertRows = nullptr;  // kInsertRows rows at once
    sqlite3_stmt* subtree = nullptr;
    sqlite3_stmt* removeSubtree = nullptr;
    sqlite3_stmt* setComplete = nullptr;
    sqlite3_stmt* getSync = nullptr;
    sqlite3_stmt* setSync = nullptr;
    sqlite3_stmt* staleChildren = nullptr;
    sqlite3_stmt* itemCount = nullptr;
    sqlite3_stmt* pendingCount = nullptr;
    sqlite3_stmt* localItems = nullptr;
    sqlite3_stmt* pending = nullptr;
    sqlite3_stmt* addPending = nullptr;
    sqlite3_stmt* updatePending = nullptr;
    sqlite3_stmt* removePending = nullptr;
    sqlite3_stmt* pendingContents = nullptr;
    sqlite3_stmt* setPendingContents = nullptr;
    sqlite3_stmt* conflicts = nullptr;
    sqlite3_stmt* addConflict = nullptr;
    sqlite3_stmt* rekey = nullptr;
    sqlite3_stmt* syncFull = nullptr;
    sqlite3_stmt* syncNormal = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;

    std::vector<sqlite3_stmt*> allStatements() const {
        return {byInode,         byIdentifier,  inodeOf,         holdsChildren,
                completeFolders, insert,        update,          upsert,
                insertRows,      subtree,       removeSubtree,   setComplete,
                getSync,         setSync,       staleChildren,   itemCount,
                pendingCount,    localItems,    pending,         addPending,
                updatePending,   removePending, conflicts,       addConflict,
                rekey,           syncFull,      syncNormal,      begin,
                commit,          rollback,      pendingContents, setPendingContents};
    }
};

namespace {

// The text comes from the connection's last error, so call this before anything else is run on
// that connection.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw ReplicaError(std::string("replica: ") + what + ": " + sqlite3_errmsg(db));
}

// Statements kept for the connection's life.
void prepareKept(sqlite3* db, sqlite3_stmt*& s, const std::string& sql) {
    check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr),
          "prepare");
}

// Reads both connections prepare.
const std::string kSelectItems = std::string("SELECT ") + kColumns + kItems;
const std::string kByInode = kSelectItems + "WHERE i.inode = ?1";
const std::string kByIdentifier = kSelectItems + "WHERE i.identifier = ?1";
constexpr const char* kInodeOf = "SELECT inode FROM items WHERE identifier = ?1";

// For statements whose rows nobody reads. All parameters must be bound again before each call,
// because the bindings are cleared when it returns.
void step(sqlite3* db, sqlite3_stmt* s, const char* what) {
    Use use(s);
    int rc = sqlite3_step(s);
    check(db, rc, what);
}

// `keep`: SQLITE_TRANSIENT copies the bytes; SQLITE_STATIC reads them in
// place, for a caller whose strings outlive the statement's step.
void bindText(sqlite3_stmt* s, int i, const std::string& t,
              sqlite3_destructor_type keep = SQLITE_TRANSIENT) {
    // data() is not null even for an empty string, so an empty value is stored as '' and not as
    // NULL, which the NOT NULL columns would refuse. The same holds for bindBlob().
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), keep);
}
void bindBlob(sqlite3_stmt* s, int i, const std::string& t,
              sqlite3_destructor_type keep = SQLITE_TRANSIENT) {
    sqlite3_bind_blob(s, i, t.data(), static_cast<int>(t.size()), keep);
}
void bindOptional(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) {
        sqlite3_bind_double(s, i, *v);
    } else {
        sqlite3_bind_null(s, i);
    }
}

}  // namespace

Replica::Replica(const std::string& path)
    : st_(std::make_unique<Statements>()), rd_(std::make_unique<Reads>()) {
    // SQLite counts every allocation under a global mutex unless told not
    // to; nothing here reads the counts. Only possible before its first use.
    static const int unused = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused;
    // NOMUTEX leaves locking to this class: each connection and its statements may be used by one
    // thread at a time, which mutex_ and readerMutex_ see to.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still gives a handle, which holds the message and has to be closed;
    // closing a null one does nothing.
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw ReplicaError("replica " + path + ": " + message);
    }
    // The destructor does not run for an object whose constructor throws, so the handler below
    // must close the connections and statements made so far.
    try {
        // Waits up to two seconds for a lock held by another connection before a statement fails
        // as busy.
        sqlite3_busy_timeout(db_, 2000);
        // WAL mode is what lets the reading connection go on while this one writes; with a
        // rollback journal the two would block each other.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // A first listing writes its rows once and the pages of the child
        // indexes again and again; checkpointing every 16 MB rather than
        // every 4 copies each such page to the database less often.
        exec("PRAGMA wal_autocheckpoint=4000");
        // Must come before the statements are prepared: they name columns, such as parent_inode,
        // that exist only in the newest schema, and preparing them on an older one would fail.
        migrate();
        auto prepare = [&](sqlite3_stmt*& s, const std::string& sql) { prepareKept(db_, s, sql); };
        const std::string& select = kSelectItems;
        prepare(st_->byInode, kByInode);
        prepare(st_->byIdentifier, kByIdentifier);
        prepare(st_->inodeOf, kInodeOf);
        // The root row is its own parent, so without `inode <> 1` it would count as its own child.
        // The other queries for children leave it out for the same reason.
        prepare(st_->holdsChildren,
                "SELECT 1 FROM items WHERE parent_inode = (SELECT inode FROM items WHERE "
                "identifier = ?1) AND inode <> 1 LIMIT 1");
        prepare(st_->completeFolders,
                "SELECT identifier FROM items WHERE is_folder = 1 AND complete = 1 ORDER BY inode");
        const std::string insert =
            "INSERT INTO items(identifier, parent_inode, name, local_name, is_folder, size, "
            "modified, created, content_version, metadata_version, capabilities, listed) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
        prepare(st_->insert, insert);
        {
            // The same columns, numbered on from row to row: ?13 is the
            // second row's identifier. A row whose identifier is taken is
            // passed over rather than ending the statement: a statement that
            // could end half done keeps the pages it changes in a journal
            // of its own, which cost more than the statement saves.
            std::string rows =
                "INSERT OR IGNORE INTO items(identifier, parent_inode, name, local_name, "
                "is_folder, size, "
                "modified, created, content_version, metadata_version, capabilities, listed) "
                "VALUES";
            for (int r = 0; r < kInsertRows; ++r) {
                rows += r ? ",(" : "(";
                for (int c = 1; c <= kItemColumns; ++c)
                    rows += (c > 1 ? ",?" : "?") + std::to_string(r * kItemColumns + c);
                rows += ")";
            }
            prepare(st_->insertRows, rows);
        }
        // Neither this nor the upsert below touches `complete`, and both keep the inode, so a
        // folder whose details change keeps its listing state, and its children stay attached.
        prepare(st_->update,
                "UPDATE items SET parent_inode = ?2, name = ?3, local_name = ?4, is_folder = ?5, "
                "size = ?6, modified = ?7, created = ?8, content_version = ?9, "
                "metadata_version = ?10, capabilities = ?11, listed = ?12 WHERE inode = ?1");
        prepare(st_->upsert,
                insert +
                    " ON CONFLICT(identifier) DO UPDATE SET parent_inode = excluded.parent_inode, "
                    "name = excluded.name, local_name = excluded.local_name, "
                    "is_folder = excluded.is_folder, size = excluded.size, "
                    "modified = excluded.modified, created = excluded.created, "
                    "content_version = excluded.content_version, "
                    "metadata_version = excluded.metadata_version, "
                    "capabilities = excluded.capabilities, listed = excluded.listed");
        // Collects the item and everything below it. UNION drops inodes already found, so the
        // recursion ends even if folders pointed at each other in a circle. Given the root, it
        // finds the whole tree, and the queries built on it then leave the root row itself in
        // place.
        const std::string subtree =
            "WITH RECURSIVE sub(ino) AS (SELECT inode FROM items WHERE identifier = ?1 UNION "
            "SELECT items.inode FROM items JOIN sub ON items.parent_inode = sub.ino WHERE "
            "items.inode <> 1) ";
        prepare(st_->subtree, subtree + select + "WHERE i.inode IN sub AND i.inode <> 1");
        prepare(st_->removeSubtree,
                subtree + "DELETE FROM items WHERE inode IN sub AND inode <> 1");
        prepare(st_->setComplete, "UPDATE items SET complete = ?2 WHERE identifier = ?1");
        prepare(st_->getSync, "SELECT value, stored FROM sync WHERE key = ?1");
        prepare(st_->setSync,
                "INSERT INTO sync(key, value, stored) VALUES(?1, ?2, ?3) ON CONFLICT(key) DO "
                "UPDATE SET value = excluded.value, stored = excluded.stored");
        // Rows whose identifier starts with 'local:' are passed over whatever their number, so
        // endListing() does not take them for gone.
        prepare(st_->staleChildren,
                select +
                    "WHERE i.parent_inode = (SELECT inode FROM items WHERE identifier = ?1) AND "
                    "i.listed < ?2 AND i.inode <> 1 AND substr(i.identifier, 1, 6) <> 'local:'");
        prepare(st_->itemCount, "SELECT count(*) FROM items");
        // Counts only operations in state 'queued', so it can be lower than the number of rows
        // pending() returns.
        prepare(st_->pendingCount, "SELECT count(*) FROM pending WHERE state = 'queued'");
        prepare(st_->localItems, select + "WHERE substr(i.identifier, 1, 6) = 'local:'");
        const std::string pendingColumns =
            "kind, identifier, parent, name, local_path, base_content_version, "
            "base_metadata_version, size, queued, state, attempts, error";
        // Says whether contents are kept without reading the bytes, so listing the queue stays
        // cheap. pending() reads these columns by position: a new column shifts the numbers there.
        prepare(st_->pending,
                "SELECT id, " + pendingColumns + ", contents IS NOT NULL FROM pending ORDER BY id");
        prepare(st_->pendingContents, "SELECT contents FROM pending WHERE id = ?1");
        prepare(st_->setPendingContents, "UPDATE pending SET contents = ?2 WHERE id = ?1");
        // The numbers start at ?2 so that bindPending() serves this statement and updatePending
        // alike; there ?1 is the row's id, while here SQLite assigns it.
        prepare(st_->addPending,
                "INSERT INTO pending(" + pendingColumns +
                    ") VALUES(?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        prepare(st_->updatePending,
                "UPDATE pending SET kind = ?2, identifier = ?3, parent = ?4, name = ?5, "
                "local_path = ?6, base_content_version = ?7, base_metadata_version = ?8, "
                "size = ?9, queued = ?10, state = ?11, attempts = ?12, error = ?13 WHERE id = ?1");
        prepare(st_->removePending, "DELETE FROM pending WHERE id = ?1");
        prepare(st_->conflicts,
                "SELECT identifier, name, original, kept FROM conflicts ORDER BY id");
        prepare(st_->addConflict,
                "INSERT INTO conflicts(identifier, name, original, kept) VALUES(?1, ?2, ?3, ?4)");
        prepare(st_->rekey,
                "UPDATE items SET identifier = ?2, parent_inode = ?3, name = ?4, local_name = ?5, "
                "is_folder = ?6, size = ?7, modified = ?8, created = ?9, content_version = ?10, "
                "metadata_version = ?11, capabilities = ?12 WHERE identifier = ?1");
        prepare(st_->syncFull, "PRAGMA synchronous=FULL");
        prepare(st_->syncNormal, "PRAGMA synchronous=NORMAL");
        // Takes the write lock at the start. A plain BEGIN would take it at the first write, where
        // a transaction that has already read can fail as busy halfway through.
        prepare(st_->begin, "BEGIN IMMEDIATE");
        prepare(st_->commit, "COMMIT");
        prepare(st_->rollback, "ROLLBACK");
        // Listing numbers go on from the highest one stored. If rows carry 7, the next listing
        // gets 8 and can tell them apart; starting from 0 again, it would get 1, and endListing()
        // would find no row below that.
        sqlite3_stmt* maxListed = nullptr;
        prepare(maxListed, "SELECT coalesce(max(listed), 0) FROM items");
        if (sqlite3_step(maxListed) == SQLITE_ROW)
            listingGeneration_ = sqlite3_column_int64(maxListed, 0);
        sqlite3_finalize(maxListed);
        openReader(path);
    } catch (...) {
        close();
        throw;
    }
}

// A second connection for the reads of FUSE requests: in WAL mode it reads
// the last committed state while a listing is being written, so a program
// browsing one folder never waits for the next folder's rows.
void Replica::openReader(const std::string& path) {
    // Opened without the CREATE flag, since the database exists by now with its schema in place.
    // It is opened for writing although only reads are prepared on it, because a reader in WAL
    // mode also needs the shared index file.
    check(db_,
          sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          "open for reading");
    sqlite3_busy_timeout(reader_, 2000);
    auto prepare = [&](sqlite3_stmt*& s, const std::string& sql) { prepareKept(reader_, s, sql); };
    prepare(rd_->byInode, kByInode);
    prepare(rd_->byIdentifier, kByIdentifier);
    // INDEXED BY makes preparing fail if the index is missing or cannot serve the query, so a
    // schema change that breaks this lookup shows at start-up and not as a slow scan on each path
    // lookup.
    prepare(rd_->child, std::string("SELECT ") + kColumns +
                            " FROM items AS i INDEXED BY items_names LEFT JOIN items AS folder ON "
                            "folder.inode = i.parent_inode WHERE i.parent_inode = ?1 AND "
                            "i.local_name = ?2 AND i.inode <> 1 LIMIT 1");
    // An index entry ends in the row's inode, so the entries of one folder already lie in inode
    // order: a page starts right after ?2 and needs no sorting. The entries query below relies on
    // the same order.
    prepare(rd_->children, std::string("SELECT ") + kColumns +
                               " FROM items AS i INDEXED BY items_children LEFT JOIN items AS "
                               "folder ON folder.inode = i.parent_inode WHERE i.parent_inode = "
                               "?1 AND i.inode > ?2 AND i.inode <> 1 ORDER BY i.inode LIMIT ?3");
    prepare(rd_->entries, std::string("SELECT ") + kEntryColumns +
                              " FROM items INDEXED BY items_children WHERE parent_inode = ?1 AND "
                              "inode > ?2 AND inode <> 1 ORDER BY inode LIMIT ?3");
    prepare(rd_->hasChildren, "SELECT 1 FROM items WHERE parent_inode = ?1 AND inode <> 1 LIMIT 1");
    prepare(rd_->inodeOf, kInodeOf);
}

// Statements go before their connection, which cannot be closed while any is open. Also called
// from a constructor that failed part way: statements not yet prepared are null, and finalizing
// those does nothing.
void Replica::close() {
    for (auto* s : rd_->allStatements()) sqlite3_finalize(s);
    if (reader_) sqlite3_close(reader_);
    for (auto* s : st_->allStatements()) sqlite3_finalize(s);
    sqlite3_close(db_);
}

Replica::~Replica() {
    close();
}

void Replica::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before SQLite's buffer is freed, as the exception outlives it.
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw ReplicaError("replica: " + message);
    }
}

// Reads how far the schema has come and runs the missing steps in order: a new database starts at
// 0 and runs all of them, one at version 2 runs kMigrations[2] and [3]. A database from a later
// version is refused before anything is written to it.
void Replica::migrate() {
    sqlite3_stmt* s = nullptr;
    check(db_, sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr), "schema version");
    int version = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
    sqlite3_finalize(s);
    if (version > kSchemaVersion)
        throw ReplicaError("replica: made by a newer zolvin-finder (schema " +
                           std::to_string(version) + ", this one knows " +
                           std::to_string(kSchemaVersion) + ")");
    for (; version < kSchemaVersion; ++version) {
        // Step and version number are committed together, so a crash leaves the database either
        // before or after a step, and the next start goes on from there. BEGIN stands outside the
        // try: if it fails, there is nothing to roll back.
        exec("BEGIN IMMEDIATE");
        try {
            exec(kMigrations[version]);
            // PRAGMA takes no parameters; the number is ours, not outside input.
            exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

// Reads every row the statement gives and keeps the first, so it suits only queries that match at
// most one. The statement is reset by the time this returns.
std::optional<ReplicaItem> Replica::one(sqlite3_stmt* s) const {
    auto rows = all(s);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Runs a bound statement that selects kColumns; the numbers below are positions in that list and
// must follow any change to it. The caller holds the mutex of the statement's connection.
std::vector<ReplicaItem> Replica::all(sqlite3_stmt* s) const {
    Use use(s);
    std::vector<ReplicaItem> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        ReplicaItem r;
        r.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
        r.identifier = text(s, 1);
        r.parent = text(s, 2);
        r.name = text(s, 3);
        r.localName = text(s, 4);
        r.isFolder = sqlite3_column_int(s, 5) != 0;
        r.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 6));
        r.modified = optionalDouble(s, 7);
        r.created = optionalDouble(s, 8);
        r.contentVersion = text(s, 9);
        r.metadataVersion = text(s, 10);
        r.capabilities = static_cast<std::uint64_t>(sqlite3_column_int64(s, 11));
        r.complete = sqlite3_column_int(s, 12) != 0;
        r.parentInode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 13));
        rows.push_back(std::move(r));
    }
    // Tells the end of the rows from an error in the middle of them, so a partial list is not
    // returned as a whole one. The connection is asked from the statement because both connections
    // use this method.
    check(sqlite3_db_handle(s), rc, "read");
    return rows;
}

// Like the other lookups on rd_, sees only what has been committed. Code inside a write that needs
// its own changes has to use Writer::find().
std::optional<ReplicaItem> Replica::byInode(std::uint64_t inode) const {
    std::lock_guard lock(readerMutex_);
    sqlite3_bind_int64(rd_->byInode, 1, static_cast<sqlite3_int64>(inode));
    return one(rd_->byInode);
}

std::optional<ReplicaItem> Replica::byIdentifier(const std::string& identifier) const {
    std::lock_guard lock(readerMutex_);
    bindText(rd_->byIdentifier, 1, identifier);
    return one(rd_->byIdentifier);
}

// The caller holds readerMutex_. 0 means the identifier is unknown; inodes start at 1, so it
// cannot be confused with a row.
std::uint64_t Replica::readerInodeOf(const std::string& identifier) const {
    bindText(rd_->inodeOf, 1, identifier);
    Use use(rd_->inodeOf);
    int rc = sqlite3_step(rd_->inodeOf);
    check(reader_, rc, "read");
    return rc == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(rd_->inodeOf, 0)) : 0;
}

std::optional<ReplicaItem> Replica::child(std::uint64_t parentInode,
                                          const std::string& local) const {
    std::lock_guard lock(readerMutex_);
    sqlite3_bind_int64(rd_->child, 1, static_cast<sqlite3_int64>(parentInode));
    bindText(rd_->child, 2, local);
    return one(rd_->child);
}

// The lock is released before the other overload takes it again. If the folder is removed in
// between, the lookup just finds nothing: inodes are not reused, so it cannot land in another
// folder.
std::optional<ReplicaItem> Replica::child(const std::string& parent,
                                          const std::string& local) const {
    std::uint64_t folder = 0;
    {
        std::lock_guard lock(readerMutex_);
        folder = readerInodeOf(parent);
    }
    // Needed for more than speed: rows whose folder is unknown carry parent 0, so going on with 0
    // would search among those.
    if (folder == 0) return std::nullopt;
    return child(folder, local);
}

// Returns a folder's children a page at a time, in inode order. Start with afterInode 0 and pass
// the last row's inode for the next page: after 12, 15 and 19, pass 19. A row added meanwhile gets
// a higher inode and comes on a later page, and a removed one does not shift the rest.
std::vector<ReplicaItem> Replica::children(std::uint64_t parentInode, std::uint64_t afterInode,
                                           std::size_t limit) const {
    std::lock_guard lock(readerMutex_);
    sqlite3_bind_int64(rd_->children, 1, static_cast<sqlite3_int64>(parentInode));
    sqlite3_bind_int64(rd_->children, 2, static_cast<sqlite3_int64>(afterInode));
    sqlite3_bind_int64(rd_->children, 3, static_cast<sqlite3_int64>(limit));
    return all(rd_->children);
}

std::vector<ReplicaItem> Replica::children(const std::string& parent, std::uint64_t afterInode,
                                           std::size_t limit) const {
    std::uint64_t folder = 0;
    {
        std::lock_guard lock(readerMutex_);
        folder = readerInodeOf(parent);
    }
    if (folder == 0) return {};
    return children(folder, afterInode, limit);
}

// Pages like children(), but reads fewer columns and skips the join, as a directory listing needs
// no more. The identifier, the phone's name and the versions are not filled in, so these rows must
// not be written back.
std::vector<ReplicaItem> Replica::entryRows(std::uint64_t parentInode, std::uint64_t afterInode,
                                            std::size_t limit) const {
    std::lock_guard lock(readerMutex_);
    sqlite3_stmt* s = rd_->entries;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(parentInode));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(afterInode));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
    Use use(s);
    std::vector<ReplicaItem> rows;
    // Reserves the whole page at once, so `limit` has to be a real page size and not a huge number
    // meaning "all".
    rows.reserve(limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        ReplicaItem& r = rows.emplace_back();
        r.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
        r.localName = text(s, 1);
        r.isFolder = sqlite3_column_int(s, 2) != 0;
        r.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
        r.modified = optionalDouble(s, 4);
        r.capabilities = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
        r.parentInode = parentInode;
    }
    check(reader_, rc, "read");
    return rows;
}

bool Replica::hasChildren(std::uint64_t parentInode) const {
    std::lock_guard lock(readerMutex_);
    sqlite3_bind_int64(rd_->hasChildren, 1, static_cast<sqlite3_int64>(parentInode));
    Use use(rd_->hasChildren);
    int rc = sqlite3_step(rd_->hasChildren);
    check(reader_, rc, "read");
    return rc == SQLITE_ROW;
}

bool Replica::hasChildren(const std::string& parent) const {
    std::uint64_t folder = 0;
    {
        std::lock_guard lock(readerMutex_);
        folder = readerInodeOf(parent);
    }
    return folder != 0 && hasChildren(folder);
}

// Reads on the writing connection, so it waits for a write in progress on another thread, unlike
// the lookups above. The same goes for the reads that follow.
std::vector<ReplicaItem> Replica::localItems() const {
    std::lock_guard lock(mutex_);
    return all(st_->localItems);
}

std::vector<std::string> Replica::completeFolders() const {
    std::lock_guard lock(mutex_);
    Use use(st_->completeFolders);
    std::vector<std::string> ids;
    int rc;
    while ((rc = sqlite3_step(st_->completeFolders)) == SQLITE_ROW)
        ids.push_back(text(st_->completeFolders, 0));
    check(db_, rc, "read");
    return ids;
}

// Shared by anchor() and anchorTime(), which differ only in the column they take. `column` is
// called while the row is still current, so it must return a copy and not a pointer into the
// statement. None when no anchor has been stored yet.
template <typename Column>
auto Replica::readAnchor(Column column) const -> std::optional<decltype(column(nullptr))> {
    std::lock_guard lock(mutex_);
    bindText(st_->getSync, 1, "anchor");
    Use use(st_->getSync);
    int rc = sqlite3_step(st_->getSync);
    check(db_, rc, "read");
    if (rc != SQLITE_ROW) return std::nullopt;
    return column(st_->getSync);
}

std::optional<std::string> Replica::anchor() const {
    return readAnchor([](sqlite3_stmt* s) { return text(s, 0); });
}

std::optional<double> Replica::anchorTime() const {
    return readAnchor([](sqlite3_stmt* s) { return sqlite3_column_double(s, 1); });
}

// Includes the root row, which the first migration creates, so a replica without any items answers
// 1.
std::uint64_t Replica::itemCount() const {
    std::lock_guard lock(mutex_);
    Use use(st_->itemCount);
    check(db_, sqlite3_step(st_->itemCount), "read");
    return static_cast<std::uint64_t>(sqlite3_column_int64(st_->itemCount, 0));
}

std::uint64_t Replica::pendingCount() const {
    std::lock_guard lock(mutex_);
    Use use(st_->pendingCount);
    check(db_, sqlite3_step(st_->pendingCount), "read");
    return static_cast<std::uint64_t>(sqlite3_column_int64(st_->pendingCount, 0));
}

std::vector<PendingOperation> Replica::pending() const {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = st_->pending;
    Use use(s);
    std::vector<PendingOperation> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        PendingOperation op;
        op.id = sqlite3_column_int64(s, 0);
        op.kind = text(s, 1);
        op.identifier = text(s, 2);
        op.parent = text(s, 3);
        op.name = text(s, 4);
        op.localPath = text(s, 5);
        op.baseContentVersion = text(s, 6);
        op.baseMetadataVersion = text(s, 7);
        op.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 8));
        op.queued = sqlite3_column_double(s, 9);
        op.state = text(s, 10);
        op.attempts = sqlite3_column_int64(s, 11);
        op.error = text(s, 12);
        op.inlineContents = sqlite3_column_int(s, 13) != 0;
        rows.push_back(std::move(op));
    }
    check(db_, rc, "read");
    return rows;
}

// None when there is no such operation or it keeps no bytes in its row. An empty file is a
// zero-length blob and not NULL, so it comes back as an empty string and stays distinct from none.
std::optional<std::string> Replica::pendingContents(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = st_->pendingContents;
    Use use(s);
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) check(db_, rc, "read");
    if (sqlite3_column_type(s, 0) == SQLITE_NULL) return std::nullopt;
    return text(s, 0);
}

std::vector<KeptConflict> Replica::conflicts() const {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = st_->conflicts;
    Use use(s);
    std::vector<KeptConflict> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        rows.push_back(
            KeptConflict{text(s, 0), text(s, 1), text(s, 2), sqlite3_column_double(s, 3)});
    check(db_, rc, "read");
    return rows;
}

// Runs `work` as one transaction; the caller holds mutex_. The remembered folder is dropped first,
// because it may come from a transaction that was rolled back and name an inode that does not
// exist.
void Replica::transaction(const std::function<void(Writer&)>& work) {
    placedFolder_.reset();
    step(db_, st_->begin, "begin");
    try {
        Writer writer(*this);
        work(writer);
        // Inside the try because a COMMIT can fail and leave the transaction open; without the
        // rollback the next BEGIN would fail as well.
        step(db_, st_->commit, "commit");
    } catch (...) {
        // The result is ignored on purpose: SQLite may have rolled back by itself after some
        // errors, and the first exception says more than a failed ROLLBACK would.
        Use use(st_->rollback);
        sqlite3_step(st_->rollback);
        throw;
    }
}

// An exception from `work` undoes everything it wrote and reaches the caller. The Writer lives
// only for this call, so `work` must not keep a reference to it.
void Replica::write(const std::function<void(Writer&)>& work) {
    std::lock_guard lock(mutex_);
    transaction(work);
}

void Replica::writeDurably(const std::function<void(Writer&)>& work) {
    std::lock_guard lock(mutex_);
    step(db_, st_->syncFull, "synchronous");
    struct Back {
        Replica& r;
        ~Back() { step(r.db_, r.st_->syncNormal, "synchronous"); }
    } back{*this};
    transaction(work);
}

// Reads on the writing connection, so it sees what this transaction has changed so far.
std::optional<ReplicaItem> Replica::Writer::find(const std::string& identifier) {
    bindText(r_.st_->byIdentifier, 1, identifier);
    return r_.one(r_.st_->byIdentifier);
}

// The inode of the item's folder, or 0 if the replica does not hold it. The last answer is
// remembered, because the rows of a listing usually share one parent and then need a single
// lookup. Whatever removes or renames a folder must drop that memory, as remove() and rekey() do.
std::int64_t Replica::Writer::folderInode(const ReplicaItem& item) {
    // The root keeps its own place, whatever parent the provider gives it.
    if (item.identifier == rootIdentifier()) return 1;
    auto& placed = r_.placedFolder_;
    if (placed && placed->first == item.parent) return placed->second;
    sqlite3_stmt* s = r_.st_->inodeOf;
    bindText(s, 1, item.parent);
    Use use(s);
    int rc = sqlite3_step(s);
    check(r_.db_, rc, "read");
    std::int64_t inode = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    placed.emplace(item.parent, inode);
    return inode;
}

namespace {
// Binds an item's columns 2 to 12 (the identifier or inode is ?1), each
// `at` places on (a statement of several rows); `folder` is the inode of
// its parent.
void bindItem(sqlite3_stmt* s, const ReplicaItem& item, std::int64_t folder, std::int64_t listing,
              int at = 0, sqlite3_destructor_type keep = SQLITE_TRANSIENT) {
    // Static because it may be bound in place: with SQLITE_STATIC the bytes must still be there
    // when the statement runs, after this function has returned. For the same reason the item must
    // outlive the step.
    static const std::string none;
    bool root = item.identifier == Replica::rootIdentifier();
    sqlite3_bind_int64(s, at + 2, folder);
    bindText(s, at + 3, item.name, keep);
    bindText(s, at + 4, root ? none : item.localName, keep);
    sqlite3_bind_int(s, at + 5, item.isFolder ? 1 : 0);
    sqlite3_bind_int64(s, at + 6, static_cast<sqlite3_int64>(item.size));
    bindOptional(s, at + 7, item.modified);
    bindOptional(s, at + 8, item.created);
    bindBlob(s, at + 9, item.contentVersion, keep);
    bindBlob(s, at + 10, item.metadataVersion, keep);
    sqlite3_bind_int64(s, at + 11, static_cast<sqlite3_int64>(item.capabilities));
    sqlite3_bind_int64(s, at + 12, listing);
}
}  // namespace

// Writes one item and returns its row as now stored, then the row as it was before (none if new),
// so that the caller can compare them. The row is read back to get its inode and its folder as the
// replica knows them. It also gets the current listing number.
std::pair<ReplicaItem, std::optional<ReplicaItem>> Replica::Writer::put(const ReplicaItem& item) {
    auto& st = *r_.st_;
    bindText(st.byIdentifier, 1, item.identifier);
    std::optional<ReplicaItem> before = r_.one(st.byIdentifier);
    sqlite3_stmt* s = before ? st.update : st.insert;
    if (before) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(before->inode));
    } else {
        bindText(s, 1, item.identifier);
    }
    bindItem(s, item, folderInode(item), r_.listingGeneration_);
    step(r_.db_, s, "write item");
    bindText(st.byIdentifier, 1, item.identifier);
    auto after = r_.one(st.byIdentifier);
    if (!after) throw ReplicaError("replica: item vanished while written");
    return {std::move(*after), std::move(before)};
}

// Asks on the writing connection, so children added or removed earlier in this transaction count.
// An unknown folder holds none.
bool Replica::Writer::holdsChildren(const std::string& folder) {
    sqlite3_stmt* s = r_.st_->holdsChildren;
    bindText(s, 1, folder);
    Use use(s);
    int rc = sqlite3_step(s);
    check(r_.db_, rc, "read");
    return rc == SQLITE_ROW;
}

// Writes like put() but returns nothing, which saves the reads before and after. An existing row
// is updated in place and keeps its inode.
void Replica::Writer::store(const ReplicaItem& item) {
    auto& st = *r_.st_;
    std::int64_t folder = folderInode(item);
    {
        // The insert is the cheaper statement; only a row already there
        // (its identifier taken) needs the upsert.
        Use use(st.insert);
        bindText(st.insert, 1, item.identifier);
        bindItem(st.insert, item, folder, r_.listingGeneration_);
        int rc = sqlite3_step(st.insert);
        if (rc == SQLITE_DONE) return;
        // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is
        // 19, SQLITE_CONSTRAINT. A constraint failure undoes only this statement, so the
        // transaction can go on to the upsert; other errors are thrown.
        if ((rc & 0xff) != SQLITE_CONSTRAINT) check(r_.db_, rc, "write item");
    }
    bindText(st.upsert, 1, item.identifier);
    bindItem(st.upsert, item, folder, r_.listingGeneration_);
    step(r_.db_, st.upsert, "write item");
}

// Stores many items, kInsertRows to a statement and the rest one by one: if kInsertRows were 16,
// 100 items would take six statements and four calls of store(). Folders are looked up while
// binding, before the statement's rows exist, so an item's folder must not come in the same call.
// If an identifier occurs twice, the later item wins.
void Replica::Writer::storeAll(std::span<const ReplicaItem* const> items) {
    sqlite3_stmt* s = r_.st_->insertRows;
    const std::int64_t listing = r_.listingGeneration_;
    std::size_t i = 0;
    // Most of a statement's cost is its own (cursors on the table and each
    // index opened and closed, bindings copied), not its row's: rows go
    // kInsertRows to a statement, their texts bound in place (they outlive
    // the step).
    for (; i + kInsertRows <= items.size(); i += kInsertRows) {
        for (int r = 0; r < kInsertRows; ++r) {
            const ReplicaItem& item = *items[i + static_cast<std::size_t>(r)];
            // The row's parameters start after those of the rows before it: for r = 1, `at` is 12,
            // the identifier is ?13 and the folder ?14.
            int at = r * kItemColumns;
            bindText(s, at + 1, item.identifier, SQLITE_STATIC);
            bindItem(s, item, folderInode(item), listing, at, SQLITE_STATIC);
        }
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        // No binding outlives the rows it points into.
        sqlite3_clear_bindings(s);
        check(r_.db_, rc, "write items");
        if (sqlite3_changes(r_.db_) == kInsertRows) continue;
        // Rows the replica holds already were passed over: each row again on
        // its own (those just written are written once more as they are).
        for (int r = 0; r < kInsertRows; ++r) store(*items[i + static_cast<std::size_t>(r)]);
    }
    for (; i < items.size(); ++i) store(*items[i]);
}

// Deletes the item with everything below it and returns the deleted rows, so that the caller can
// clean up after each. They are read first, since nothing is left to read after the delete. An
// unknown identifier gives an empty list, and the root row itself stays.
std::vector<ReplicaItem> Replica::Writer::remove(const std::string& identifier) {
    auto& st = *r_.st_;
    bindText(st.subtree, 1, identifier);
    auto removed = r_.all(st.subtree);
    bindText(st.removeSubtree, 1, identifier);
    step(r_.db_, st.removeSubtree, "remove items");
    // A folder given again later gets a new inode.
    r_.placedFolder_.reset();
    return removed;
}

// A folder the replica does not hold changes no row and raises no error.
void Replica::Writer::setComplete(const std::string& folder, bool complete) {
    auto& st = *r_.st_;
    bindText(st.setComplete, 1, folder);
    sqlite3_bind_int(st.setComplete, 2, complete ? 1 : 0);
    step(r_.db_, st.setComplete, "mark folder");
}

// Stored with the time, which anchorTime() returns. As part of the caller's transaction, the
// anchor is committed together with the changes written there or not at all, so it cannot run
// ahead of them.
void Replica::Writer::setAnchor(const std::string& anchor) {
    auto& st = *r_.st_;
    bindText(st.setSync, 1, "anchor");
    bindBlob(st.setSync, 2, anchor);
    sqlite3_bind_double(st.setSync, 3, now());
    step(r_.db_, st.setSync, "store anchor");
}

// Rows written from now on carry the new number, whichever folder they belong to. A rollback does
// not take the number back; that only leaves a gap, as the numbers need to rise but not to be
// consecutive.
std::int64_t Replica::Writer::beginListing() {
    return ++r_.listingGeneration_;
}

// Removes the folder's children not written since `listing` began, with all below them, and
// returns every removed row. Listings may overlap: if A began as 5 and B as 6, later rows of A
// carry 6, which is not below 5, so they stay. Call it only after a listing that ran to its end,
// or children not yet reached are removed.
std::vector<ReplicaItem> Replica::Writer::endListing(const std::string& folder,
                                                     std::int64_t listing) {
    auto& st = *r_.st_;
    bindText(st.staleChildren, 1, folder);
    sqlite3_bind_int64(st.staleChildren, 2, listing);
    auto stale = r_.all(st.staleChildren);
    std::vector<ReplicaItem> removed;
    for (const auto& item : stale) {
        auto gone = remove(item.identifier);
        removed.insert(removed.end(), gone.begin(), gone.end());
    }
    return removed;
}

// Gives the row known as `from` the identifier and details of `to`, in place: inode and complete
// flag stay, so programs keep seeing the same file, and a folder keeps its children, which point
// at its inode. If no row is known as `from`, nothing is updated.
std::optional<ReplicaItem> Replica::Writer::rekey(const std::string& from, const ReplicaItem& to) {
    auto& st = *r_.st_;
    std::optional<ReplicaItem> displaced;
    if (from != to.identifier) {
        // Identifiers are unique, so a row already holding the new one must go first or the update
        // fails. It is returned, so the caller can tidy up after its inode; rows below it are
        // removed too but not returned.
        displaced = find(to.identifier);
        if (displaced) remove(to.identifier);
    }
    sqlite3_stmt* s = st.rekey;
    std::int64_t folder = folderInode(to);
    // The remembered folder may be the very row being renamed, whose old identifier must no longer
    // lead to it.
    r_.placedFolder_.reset();
    bindText(s, 1, from);
    bindText(s, 2, to.identifier);
    sqlite3_bind_int64(s, 3, folder);
    bindText(s, 4, to.name);
    bindText(s, 5, to.localName);
    sqlite3_bind_int(s, 6, to.isFolder ? 1 : 0);
    sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(to.size));
    bindOptional(s, 8, to.modified);
    bindOptional(s, 9, to.created);
    bindBlob(s, 10, to.contentVersion);
    bindBlob(s, 11, to.metadataVersion);
    sqlite3_bind_int64(s, 12, static_cast<sqlite3_int64>(to.capabilities));
    step(r_.db_, s, "rekey item");
    return displaced;
}

namespace {
// Binds ?2 to ?13 in the order of the pendingColumns list in the constructor; the two must change
// together.
void bindPending(sqlite3_stmt* s, const PendingOperation& op) {
    bindText(s, 2, op.kind);
    bindText(s, 3, op.identifier);
    bindText(s, 4, op.parent);
    bindText(s, 5, op.name);
    bindText(s, 6, op.localPath);
    bindBlob(s, 7, op.baseContentVersion);
    bindBlob(s, 8, op.baseMetadataVersion);
    sqlite3_bind_int64(s, 9, static_cast<sqlite3_int64>(op.size));
    sqlite3_bind_double(s, 10, op.queued);
    bindText(s, 11, op.state);
    sqlite3_bind_int64(s, 12, op.attempts);
    bindText(s, 13, op.error);
}
}  // namespace

// Returns the id the new row got; op.id is ignored. The contents start as NULL and are added with
// setPendingContents().
std::int64_t Replica::Writer::addPending(const PendingOperation& op) {
    bindPending(r_.st_->addPending, op);
    step(r_.db_, r_.st_->addPending, "queue operation");
    return sqlite3_last_insert_rowid(r_.db_);
}

// Writes all fields of the operation except its contents, which stay as they are. Nothing happens
// if the operation has been removed meanwhile.
void Replica::Writer::updatePending(const PendingOperation& op) {
    sqlite3_stmt* s = r_.st_->updatePending;
    sqlite3_bind_int64(s, 1, op.id);
    bindPending(s, op);
    step(r_.db_, s, "update operation");
}

// A null pointer clears the stored bytes, while an empty string stores an empty file;
// pendingContents() tells the two apart. The length is bound as an int, so this is for small files
// only.
void Replica::Writer::setPendingContents(std::int64_t id, const std::string* bytes) {
    sqlite3_stmt* s = r_.st_->setPendingContents;
    sqlite3_bind_int64(s, 1, id);
    if (bytes)
        bindBlob(s, 2, *bytes);
    else
        sqlite3_bind_null(s, 2);
    step(r_.db_, s, "store contents");
}

// Contents kept in the row go with it, so they must be read before this if they are still needed.
void Replica::Writer::removePending(std::int64_t id) {
    sqlite3_bind_int64(r_.st_->removePending, 1, id);
    step(r_.db_, r_.st_->removePending, "remove operation");
}

// The time in `kept` is the caller's; it is not set here. conflicts() returns the rows in the
// order they were added.
void Replica::Writer::addConflict(const KeptConflict& c) {
    sqlite3_stmt* s = r_.st_->addConflict;
    bindText(s, 1, c.identifier);
    bindText(s, 2, c.name);
    bindText(s, 3, c.original);
    sqlite3_bind_double(s, 4, c.kept);
    step(r_.db_, s, "keep conflict");
}

}  // namespace zk::host
