/*
 * Keeps the ids of files and folders in a state folder, so that they outlast a restart and no
 * number is handed out twice. Start-up locks the folder, reads the counter, rebuilds the tree from
 * "ids" and the later changes in "journal", loads unfinished removals and then reserves a new
 * block of numbers. While running, placed and removed queue journal lines, commit makes them
 * durable, and save writes the whole tree and empties the journal. Counter, tree and removals are
 * replaced as whole files, and a complete line that does not check out makes the constructor
 * throw.
 */
#include "IdStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "Foundation/FileDescriptor.h"
#include "Foundation/PercentEncoding.h"
#include "Query.h"
#include "Token.h"

namespace zolvin::service {

namespace {

// Numbers are reserved on disk this many at a time, so the counter file is synced once per 4096
// new ids. The price is that a restart skips whatever was left of the block.
constexpr std::uint64_t reservationBlock = 4096;
// Counters beyond this are taken for damage: a service handing out a
// million ids a second would need thousands of years to get there.
constexpr std::uint64_t counterLimit = std::uint64_t{1} << 62;
// First word of the counter and first line of "ids". Changing it makes both existing files be
// refused.
constexpr std::string_view header = "zolvin-ids-v1";
// Journal records pile up in memory up to this size before they are written
// (not yet synced) to the file.
constexpr std::size_t journalBuffer = 256 * 1024;

// Always returns at least one field: an empty line gives one empty string, so callers may read
// fields[0] unchecked. Neighbouring tabs give empty fields, which keeps the field count exact.
std::vector<std::string> splitTabs(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// A decimal number in its canonical spelling (no sign, no leading zero).
std::optional<std::uint64_t> parseNumber(std::string_view digits) {
    std::uint64_t value = 0;
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    // from_chars stops at the first character that is no digit, so "12x" is caught by the pointer
    // check, and a number too large for 64 bits by ec.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool isKey(std::string_view key) {
    return key.size() == 8 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads errno, so it has to be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Why a state folder is not trusted: the file and line, and what to do.
[[noreturn]] void refuse(const std::filesystem::path& file, std::size_t line,
                         const std::string& why) {
    // Line numbers count from 1; a line of 0 means that the complaint concerns the file as a whole
    // and leaves the number out.
    std::string where = file.string();
    if (line > 0) where += ", line " + std::to_string(line);
    throw std::runtime_error("the state folder " + file.parent_path().string() +
                             " does not check out (" + where + ": " + why +
                             "); move it away to start again with new ids");
}

// The whole file; nothing when it does not exist.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    zk::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read", path);
    }
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = zk::readFull(fd.get(), buffer, sizeof buffer);
        if (n < 0) fail("cannot read", path);
        text.append(buffer, static_cast<std::size_t>(n));
        // A read shorter than the buffer marks the end of the file. A file of exactly 64 KiB takes
        // a second read, which returns 0.
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
    return text;
}

// Complete lines only: a last line without its line break is a write that a
// crash cut short, and is left out.
std::vector<std::string_view> completeLines(std::string_view text) {
    // The lines are views into the caller's text, which must outlive them. "a\nb" gives only "a".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void syncFolder(const std::filesystem::path& dir) {
    zk::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail("cannot sync", dir);
}

// Writes the six fields that parseEntry in readTree reads back by position: id, parent, kind,
// device, inode, name. Order and number must change in both places together.
std::string entryFields(const SavedEntry& e) {
    std::string out = e.id;
    out += '\t';
    out += e.parentID;
    out += '\t';
    out += e.folder ? 'd' : 'f';
    out += '\t';
    out += std::to_string(e.device);
    out += '\t';
    out += std::to_string(e.inode);
    out += '\t';
    // Names may hold any byte but "/" and NUL; tabs, line breaks and other
    // controls are escaped so that one entry stays one line.
    zk::appendPercentEncoded(out, e.name, zk::PercentEncoding::visible);
    return out;
}

}  // namespace

// Replaces the file so that a crash leaves either the old contents or the new, never a mixture.
// The data is synced before the rename, since otherwise the name could lead to contents that never
// reached the disk. The temporary file lies in the same folder, as rename cannot cross file
// systems, and one left by a crash is simply truncated by the next call.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents) {
    auto temp = path;
    temp += ".new";
    zk::FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("cannot write", temp);
    if (zk::writeFull(fd.get(), contents.data(), contents.size()) < 0) fail("cannot write", temp);
    if (::fsync(fd.get()) != 0) fail("cannot write", temp);
    if (!fd.closeNoThrow() || ::rename(temp.c_str(), path.c_str()) != 0) fail("cannot write", path);
    // The rename itself must last too: what is written after it (a journal
    // emptied, ids handed out) relies on it.
    syncFolder(path.parent_path());
}

IdStore::IdStore(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec)
        throw std::runtime_error("cannot create the state folder " + dir_.string() + ": " +
                                 ec.message());
    auto lockPath = dir_ / "lock";
    lock_ = zk::FileDescriptor(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) fail("cannot open", lockPath);
    // Taken before any state is read, and held until lock_ is closed, so two processes cannot hand
    // out the same numbers. LOCK_NB makes a second service fail at once instead of waiting.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw std::runtime_error("the state folder " + dir_.string() +
                                     " is in use by another zolvin-phone-service");
        fail("cannot lock", lockPath);
    }
    // The order matters: readTree checks ids against the key_ and reserved_ that readCounter sets.
    readCounter();
    readTree();
    readRemovals();
    // Numbers up to the last reservation may have been handed out by a run
    // that ended without saving; start beyond them.
    next_ = reserved_;
    // Example: a new folder starts with reserved_ 1, so next_ is 1 and 4097 goes to disk. If this
    // run hands out only three ids, the next one still starts at 4097 and reserves up to 8193.
    writeCounter(next_ + reservationBlock);
    auto journalPath = dir_ / "journal";
    journal_ = zk::FileDescriptor(
        ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal_) fail("cannot open", journalPath);
    struct stat st {};
    if (::fstat(journal_.get(), &st) != 0) fail("cannot read", journalPath);
    journalSize_ = static_cast<std::uint64_t>(st.st_size);
}

// Nothing is flushed here: journal lines still in unwritten_ are lost unless commit or save ran
// before. Closing lock_ frees the folder for another process.
IdStore::~IdStore() = default;

void IdStore::readCounter() {
    auto path = dir_ / "counter";
    auto text = readWhole(path);
    if (!text) {
        // Without a counter, saved ids could be handed out again.
        for (const char* other : {"ids", "journal"})
            if (std::filesystem::exists(dir_ / other))
                refuse(path, 0, std::string("missing, while \"") + other + "\" is there");
        // A new folder gets its own key, the first part of each id, so ids from an earlier state
        // folder are not mistaken for ids of this one. The constructor writes it to disk with the
        // first reservation.
        key_ = randomToken().substr(0, 8);
        reserved_ = 1;
        return;
    }
    auto lines = completeLines(*text);
    // The added 1 is the line break: the single line and its break must make up the whole file, so
    // trailing bytes are refused as well.
    if (lines.size() != 1 || lines[0].size() + 1 != text->size()) refuse(path, 0, "not one line");
    // The counter separates its words with spaces.
    std::vector<std::string> parts;
    std::string_view line = lines[0];
    for (std::size_t start = 0;;) {
        auto space = line.find(' ', start);
        parts.emplace_back(line.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (parts.size() != 3 || parts[0] != header) refuse(path, 1, "not a counter");
    if (!isKey(parts[1])) refuse(path, 1, "malformed key \"" + parts[1] + "\"");
    auto number = parseNumber(parts[2]);
    // The upper limit also leaves room to add reservation blocks without overflowing 64 bits.
    if (!number || *number == 0 || *number > counterLimit)
        refuse(path, 1, "the counter \"" + parts[2] + "\" is not a number from 1 to 2^62");
    key_ = parts[1];
    reserved_ = *number;
}

// Loads "ids", replays the journal over it in order, and checks the tree only after that, because
// a state halfway through the journal need not be consistent. The result goes to saved_.
void IdStore::readTree() {
    // Entries by id, in the order first seen.
    std::map<std::string, SavedEntry> entries;
    auto parseEntry = [&](const std::vector<std::string>& fields, std::size_t first,
                          const std::filesystem::path& path, std::size_t lineNumber) {
        SavedEntry e;
        e.id = fields[first];
        e.parentID = fields[first + 1];
        const std::string& kind = fields[first + 2];
        auto device = parseNumber(fields[first + 3]);
        auto inode = parseNumber(fields[first + 4]);
        auto name = percentDecode(fields[first + 5]);
        if (kind != "d" && kind != "f") refuse(path, lineNumber, "unknown kind \"" + kind + "\"");
        if (!device || !inode) refuse(path, lineNumber, "malformed device or inode number");
        if (!name || name->empty() || *name == "." || *name == ".." ||
            name->find('/') != std::string::npos || name->find('\0') != std::string::npos)
            refuse(path, lineNumber, "malformed name");
        // Only ids of this folder's key below the counter were ever handed
        // out; the root's id is never saved.
        const std::string prefix = key_ + "-";
        // Example: with key_ "0a1b2c3d" and reserved_ 4097, "0a1b2c3d-4096" passes, while
        // "0a1b2c3d-4097", "0a1b2c3d-07" and an id with another key are refused.
        auto number = e.id.starts_with(prefix)
                          ? parseNumber(std::string_view(e.id).substr(prefix.size()))
                          : std::nullopt;
        if (!number || *number == 0 || *number >= reserved_)
            refuse(path, lineNumber, "the id \"" + e.id + "\" was never handed out here");
        e.folder = kind == "d";
        e.device = *device;
        e.inode = *inode;
        e.name = std::move(*name);
        return e;
    };

    auto treePath = dir_ / "ids";
    if (auto text = readWhole(treePath)) {
        auto lines = completeLines(*text);
        if (lines.empty() || lines[0] != header) refuse(treePath, 1, "not a saved tree");
        // The tree is written atomically, so unlike the journal it may not end in a partial line.
        // With the header alone, the file must be exactly its 13 characters and a line break;
        // otherwise the last byte must be a line break.
        if (lines.size() == 1 ? text->size() != header.size() + 1 : text->back() != '\n')
            refuse(treePath, lines.size() + 1, "cut short");
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto fields = splitTabs(lines[i]);
            if (fields.size() != 6) refuse(treePath, i + 1, "not six fields");
            SavedEntry e = parseEntry(fields, 0, treePath, i + 1);
            // Copied first because e is moved from in the next statement, while the id is still
            // needed as the key and for the message.
            std::string id = e.id;
            if (!entries.emplace(id, std::move(e)).second)
                refuse(treePath, i + 1, "the id \"" + id + "\" is saved twice");
        }
    }

    auto journalPath = dir_ / "journal";
    if (auto text = readWhole(journalPath)) {
        auto lines = completeLines(*text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto fields = splitTabs(lines[i]);
            if (fields.size() == 7 && fields[0] == "+") {
                SavedEntry e = parseEntry(fields, 1, journalPath, i + 1);
                // An entry placed where another was replaces it: the other's
                // removal may not have been written before the end.
                for (auto it = entries.begin(); it != entries.end();) {
                    // The entry's own id is spared here; insert_or_assign below overwrites its old
                    // record, which is how a rename or move is replayed.
                    if (it->first != e.id && it->second.parentID == e.parentID &&
                        it->second.name == e.name)
                        it = entries.erase(it);
                    else
                        ++it;
                }
                std::string id = e.id;
                entries.insert_or_assign(id, std::move(e));
            } else if (fields.size() == 2 && fields[0] == "-") {
                // Erasing an unknown id does nothing, so a removal may follow a "+" record that
                // already displaced the entry. Children are not erased along with a folder; they
                // need records of their own.
                entries.erase(fields[1]);
            } else {
                refuse(journalPath, i + 1, "not a journal record");
            }
        }
    }

    // Parent and name together must be unique, as two entries cannot share one place in a folder.
    // "root" is accepted as a parent without having an entry.
    std::set<std::pair<std::string, std::string>> places;
    for (const auto& [id, e] : entries) {
        if (e.parentID != "root" && !entries.contains(e.parentID))
            refuse(treePath, 0,
                   "the entry \"" + id + "\" is in the folder \"" + e.parentID +
                       "\", which is not saved");
        if (e.parentID != "root" && !entries.at(e.parentID).folder)
            refuse(treePath, 0,
                   "the entry \"" + id + "\" is in \"" + e.parentID + "\", which is not a folder");
        if (!places.emplace(e.parentID, e.name).second)
            refuse(treePath, 0,
                   "two entries are saved as \"" + e.name + "\" in \"" + e.parentID + "\"");
    }
    saved_.reserve(entries.size());
    // The map yields ids in string order, so number 10 comes before number 2, and a parent may
    // come after its children.
    for (auto& [id, e] : entries) saved_.push_back(std::move(e));
}

void IdStore::readRemovals() {
    auto path = dir_ / "deleting";
    auto text = readWhole(path);
    if (!text) return;
    auto lines = completeLines(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto fields = splitTabs(lines[i]);
        PendingRemoval r;
        auto device = parseNumber(fields[0]);
        auto inode = fields.size() > 1 ? parseNumber(fields[1]) : std::nullopt;
        // Runs before the optionals are used. A removal needs device, inode and at least one path
        // component, so an empty path is refused.
        if (fields.size() < 3 || !device || !inode) refuse(path, i + 1, "not a removal");
        r.device = *device;
        r.inode = *inode;
        for (std::size_t f = 2; f < fields.size(); ++f) {
            auto name = percentDecode(fields[f]);
            if (!name || name->empty() || *name == "." || *name == ".." ||
                name->find('/') != std::string::npos)
                refuse(path, i + 1, "malformed name");
            r.path.push_back(std::move(*name));
        }
        interrupted_.push_back(std::move(r));
    }
}

void IdStore::writeCounter(std::uint64_t reserved) {
    writeFileAtomically(dir_ / "counter",
                        std::string(header) + " " + key_ + " " + std::to_string(reserved) + "\n");
    // Raised only after the file is safely on disk; if the write throws, the old limit stays in
    // force and no number beyond it is handed out.
    reserved_ = reserved;
}

// Throws when a new block is needed and cannot be written, without using up a number. With
// reserved_ at 4097, number 4096 is handed out directly, and the next call first reserves up to
// 8193.
std::string IdStore::newId() {
    if (next_ >= reserved_) writeCounter(next_ + reservationBlock);
    return key_ + "-" + std::to_string(next_++);
}

void IdStore::appendJournal(std::string line) {
    unwritten_ += line;
    unwritten_ += '\n';
    if (unwritten_.size() >= journalBuffer) writeJournal();
}

// Hands the queued lines to the kernel without syncing them. On failure they stay in unwritten_
// for the next attempt, and warned_ keeps repeated failures from printing the same message until a
// commit succeeds.
bool IdStore::writeJournal() {
    if (zk::writeFull(journal_.get(), unwritten_.data(), unwritten_.size()) < 0) {
        if (!warned_)
            std::fprintf(stderr, "zolvin-phone-service: cannot write %s: %s\n",
                         (dir_ / "journal").c_str(), std::strerror(errno));
        warned_ = true;
        // Part of it may be in the file; cut it off, so that the file holds
        // whole lines only and the next attempt writes them all again.
        if (::ftruncate(journal_.get(), static_cast<off_t>(journalSize_)) != 0) unsynced_ = true;
        return false;
    }
    journalSize_ += unwritten_.size();
    // An empty queue must not set the flag, but a flag left from an earlier write has to survive
    // until a sync succeeds.
    unsynced_ = unsynced_ || !unwritten_.empty();
    unwritten_.clear();
    return true;
}

void IdStore::placed(const SavedEntry& entry) {
    appendJournal("+\t" + entryFields(entry));
}

void IdStore::removed(const std::string& id) {
    appendJournal("-\t" + id);
}

// Does not throw or report failure to its caller; a problem shows up only on stderr, and the lines
// or the unsynced_ flag remain for the next commit.
void IdStore::commit() {
    if (unwritten_.empty() && !unsynced_) return;
    if (!writeJournal()) return;
    if (::fdatasync(journal_.get()) != 0) {
        if (!warned_)
            std::fprintf(stderr, "zolvin-phone-service: cannot write %s: %s\n",
                         (dir_ / "journal").c_str(), std::strerror(errno));
        warned_ = true;
        return;
    }
    unsynced_ = false;
    warned_ = false;
}

// The entries must be the complete tree, since the journal is dropped afterwards. The new tree is
// durable before the journal is emptied; the other way round, a crash in between would lose the
// changes. If writing the tree throws, journal and queue are left as they were.
void IdStore::save(const std::vector<SavedEntry>& entries) {
    std::string out(header);
    out += '\n';
    for (const auto& e : entries) {
        out += entryFields(e);
        out += '\n';
    }
    writeFileAtomically(dir_ / "ids", out);
    // The saved tree holds every change so far; the journal starts again.
    unwritten_.clear();
    unsynced_ = false;
    journalSize_ = 0;
    if (::ftruncate(journal_.get(), 0) != 0 || ::fdatasync(journal_.get()) != 0)
        fail("cannot empty", dir_ / "journal");
}

// Rewrites the whole file from removals_ alone. Removals read at start-up into interrupted_ are
// not included, so the first call drops them from the disk; they must be dealt with before that.
void IdStore::writeRemovals() {
    std::string out;
    for (const auto& [number, r] : removals_) {
        out += std::to_string(r.device) + "\t" + std::to_string(r.inode);
        for (const auto& name : r.path) {
            out += '\t';
            zk::appendPercentEncoded(out, name, zk::PercentEncoding::visible);
        }
        out += '\n';
    }
    writeFileAtomically(dir_ / "deleting", out);
}

void IdStore::forgetInterruptedRemovals() {
    interrupted_.clear();
    writeRemovals();
}

// Returns only once the removal is on disk, so deleting may start after this call and a crash
// midway can be picked up by the next run.
std::uint64_t IdStore::beginRemoval(PendingRemoval removal) {
    removals_.emplace_back(++removalNumber_, std::move(removal));
    try {
        writeRemovals();
    } catch (...) {
        // The new removal is the last element, so this takes back exactly what was added. The
        // number is not reused.
        removals_.pop_back();
        throw;
    }
    return removalNumber_;
}

// Call it when the deletion is finished; ending it earlier would leave the rest unrecorded after a
// crash. Unlike beginRemoval it swallows a failed write.
void IdStore::endRemoval(std::uint64_t number) {
    std::erase_if(removals_, [number](const auto& r) { return r.first == number; });
    try {
        writeRemovals();
    } catch (const std::exception& e) {
        // The next run tries the removal again, which finds nothing to do
        // or finishes it.
        std::fprintf(stderr, "zolvin-phone-service: %s\n", e.what());
    }
}

}  // namespace zolvin::service
