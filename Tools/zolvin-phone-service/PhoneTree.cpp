/*
 * Loading reads the disk recursively, takes ids from the saved tree first by place and then by
 * inode, and indexes the nodes by id. From then on drain() moves kernel reports into a queue of
 * folder and name pairs and hands each to reconcile(), which compares that one name with the disk,
 * or to rescan(), which queues the names of a whole folder. A node that lost its place goes
 * through detach() into heldBack_, where reconcile() can adopt it again; finish() turns what is
 * left there into deletions. refresh() runs the same reconcile() for a change the service made
 * itself. byId_ and byWatch_ hold plain pointers into the tree, so a node has to leave both before
 * it is freed, which is the work of forget().
 */
#include "PhoneTree.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Names.h"
#include "Removal.h"

namespace zolvin::service {

namespace {

// IN_ONLYDIR makes adding the watch fail on anything but a folder, and IN_EXCL_UNLINK stops
// reports about files that were unlinked but are still open. IN_IGNORED and IN_Q_OVERFLOW arrive
// without being asked for, so they are not listed here.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

// The tree an earlier run saved, and which of its entries found their match.
struct PhoneTree::Matcher {
    // The two maps hold positions in this vector, and the lookups return pointers to ids inside
    // it, so it must not change while matching goes on.
    std::vector<SavedEntry> saved;
    // One saved entry gives its id to one node at most; otherwise two nodes would share a key in
    // byId_.
    std::vector<bool> claimed;
    std::map<std::pair<std::string, std::string>, std::size_t> byPlace;
    // A multimap, because hard links are several entries with one inode.
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode;

    explicit Matcher(std::vector<SavedEntry> entries) : saved(std::move(entries)) {
        claimed.assign(saved.size(), false);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            byPlace.emplace(std::make_pair(saved[i].parentID, saved[i].name), i);
            byInode.emplace(std::make_pair(saved[i].device, saved[i].inode), i);
        }
    }

    // The saved entry at the same place with the same kind.
    const std::string* atPlace(const std::string& parentID, const Node& node) {
        auto it = byPlace.find({parentID, node.name});
        // A folder that now stands where a file was saved does not inherit the file's id.
        if (it == byPlace.end() || claimed[it->second] || saved[it->second].folder != node.folder)
            return nullptr;
        claimed[it->second] = true;
        return &saved[it->second].id;
    }

    // A saved entry of the same kind whose inode this is and whose place
    // nobody took: it was moved while the service was not running.
    const std::string* byMove(const Node& node) {
        auto [first, last] = byInode.equal_range({node.device, node.inode});
        for (auto it = first; it != last; ++it) {
            if (claimed[it->second] || saved[it->second].folder != node.folder) continue;
            claimed[it->second] = true;
            return &saved[it->second].id;
        }
        return nullptr;
    }
};

// Matching takes two passes, so that places count before inodes. Say a.txt was saved with inode 7,
// and the disk now has b.txt with inode 7 and a new a.txt with inode 9: load() gives the saved id
// to a.txt by place, then assign() finds that entry claimed and gives b.txt a new id.
PhoneTree::PhoneTree(const std::filesystem::path& root, IdStore& ids, ChangeLog& log)
    : rootPath_(root.string()), ids_(ids), log_(log) {
    rootFd_ = Fd(::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd_)
        throw std::runtime_error("cannot open the folder " + rootPath_ + ": " +
                                 std::strerror(errno));
    notify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify_)
        throw std::runtime_error(std::string("cannot use inotify: ") + std::strerror(errno));

    root_ = std::make_unique<Node>();
    root_->id = "root";
    // A path ending in a slash has an empty last component: "/srv/phone/" yields nothing here, and
    // "phone" through its parent path. For "/" both are empty and the name falls back to "root".
    auto name = std::filesystem::path(rootPath_).lexically_normal().filename().string();
    if (name.empty())
        name =
            std::filesystem::path(rootPath_).lexically_normal().parent_path().filename().string();
    root_->name = name.empty() ? std::string("root") : name;
    struct stat st {};
    if (::fstat(rootFd_.get(), &st) != 0)
        throw std::runtime_error("cannot read the folder " + rootPath_ + ": " +
                                 std::strerror(errno));
    setAttributes(*root_, st);

    // Comes before load(), so that folders which go now are neither listed nor watched.
    finishInterruptedRemovals();
    matcher_ = std::make_unique<Matcher>(ids_.saved());
    std::vector<Node*> unmatched;
    load(*root_, rootFd_.get(), unmatched);
    for (Node* node : unmatched) assign(*node);
    matcher_.reset();
    // Comes last because ids are the keys, and nodes from the unmatched list get theirs only in
    // assign().
    index(*root_);
}

PhoneTree::~PhoneTree() = default;

void PhoneTree::finishInterruptedRemovals() {
    // The client asked for these folders to go, and nobody told it they
    // did not: finish the job, but only on the very folder that was meant.
    for (const auto& removal : ids_.interruptedRemovals()) {
        // An empty path would mean the served folder itself, and it has no last component to take
        // below.
        if (removal.path.empty()) continue;
        std::vector<std::string> parentPath(removal.path.begin(), removal.path.end() - 1);
        std::error_code error;
        Fd parent = openBeneath(rootFd_.get(), parentPath, error);
        if (!parent) continue;
        Fd folder = openDirectoryAt(parent.get(), removal.path.back(), error);
        struct stat st {};
        // The name alone is not enough: a folder made anew under the same name has another device
        // and inode pair and is left alone.
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_dev != removal.device ||
            st.st_ino != removal.inode)
            continue;
        if (auto failed = removeFolderInPlace(parent.get(), removal.path.back(), folder.get()))
            std::fprintf(stderr,
                         "zolvin-phone-service: cannot finish removing a folder an earlier run "
                         "was removing (%s); what is left stays listed\n",
                         failed.message().c_str());
    }
    // Drops the whole list, including removals that were skipped or failed above, so each is tried
    // once; load() then lists whatever remains.
    ids_.forgetInterruptedRemovals();
}

// Anything that is neither a folder nor a regular file, such as a symbolic link, ends with both
// flags false. Folders count as size 0, so a change in the size of the directory itself does not
// look like an update in reconcile().
void PhoneTree::setAttributes(Node& node, const struct stat& st) {
    node.folder = S_ISDIR(st.st_mode);
    node.regular = S_ISREG(st.st_mode);
    node.size = node.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    node.modified = modificationTime(st);
    node.device = st.st_dev;
    node.inode = st.st_ino;
}

void PhoneTree::load(Node& folder, int folderFd, std::vector<Node*>& unmatched) {
    // Watching starts before listing: a name created in between is then reported, listed or both,
    // and meeting it twice does no harm. The other order would leave a gap.
    watch(folder, folderFd);
    std::error_code error;
    for (auto& name : listNames(folderFd, error)) {
        if (isServiceName(name)) {
            // An upload that a stopped run never finished, or a folder an
            // earlier version renamed away to remove it.
            removeTree(folderFd, name);
            continue;
        }
        auto st = statAt(folderFd, name, error);
        // The entry may have gone since the names were listed.
        if (!st) continue;
        auto node = std::make_unique<Node>();
        node->name = name;
        node->parent = &folder;
        setAttributes(*node, *st);
        // A folder without an id was not matched itself, so its children have no place to look up
        // yet. They join the unmatched list behind it, which gives that list its order of parents
        // before children.
        if (!folder.id.empty()) {
            if (auto id = matcher_->atPlace(folder.id, *node)) node->id = *id;
        }
        if (node->id.empty()) unmatched.push_back(node.get());
        Node& child = *node;
        folder.children.emplace(name, std::move(node));
        if (child.folder) {
            std::error_code openError;
            Fd fd = openDirectoryAt(folderFd, name, openError);
            if (fd) load(child, fd.get(), unmatched);
        }
    }
}

void PhoneTree::assign(Node& node) {
    // Parents come before their children, so the parent has its id.
    if (const std::string* id = matcher_->atPlace(node.parent->id, node))
        node.id = *id;
    else if (const std::string* moved = matcher_->byMove(node))
        node.id = *moved;
    else
        node.id = ids_.newId();
    // Records the entry even when its id is an old one, since a moved entry now has another folder
    // or name than the saved one.
    placed(node);
}

void PhoneTree::index(Node& node) {
    byId_[node.id] = &node;
    for (auto& [name, child] : node.children) index(*child);
}

void PhoneTree::watch(Node& folder, int folderFd) {
    // Through the descriptor, which was opened without following links, so
    // the watch lands on the folder itself even if its path was swapped.
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    int wd = ::inotify_add_watch(notify_.get(), path.c_str(), watchMask);
    if (wd < 0) {
        // Warns once per process, not once per folder. The folder stays in the tree with watch at
        // -1.
        static bool warned = false;
        if (!warned) {
            warned = true;
            std::fprintf(stderr,
                         "zolvin-phone-service: cannot watch a folder (%s); changes made on disk "
                         "there are not tracked\n",
                         std::strerror(errno));
        }
        return;
    }
    folder.watch = wd;
    // The kernel returns the same number for an inode it already watches, so this assignment makes
    // the latest node the one that receives the reports.
    byWatch_[wd] = &folder;
}

Node* PhoneTree::find(std::string_view id) {
    auto it = byId_.find(std::string(id));
    // Held back nodes are still in byId_; attached() is what hides them and everything below them.
    if (it == byId_.end() || !attached(*it->second)) return nullptr;
    return it->second;
}

PhoneEntry PhoneTree::entry(const Node& node) const {
    ids_.commit();
    PhoneEntry e;
    e.id = node.id;
    // The root names itself as its parent.
    e.parentID = node.parent ? node.parent->id : root_->id;
    e.name = node.name;
    e.isFolder = node.folder;
    e.isStorage = isStorage(node);
    e.size = node.size;
    e.modified = node.modified;
    return e;
}

// The chain of parents of a held back node, or of one inside a held back folder, ends at null
// without meeting the root.
bool PhoneTree::attached(const Node& node) const {
    for (const Node* n = &node; n; n = n->parent)
        if (n == root_.get()) return true;
    return false;
}

std::vector<std::string> PhoneTree::pathOf(const Node& node) const {
    std::vector<std::string> components;
    for (const Node* n = &node; n && n != root_.get(); n = n->parent) components.push_back(n->name);
    std::reverse(components.begin(), components.end());
    return components;
}

Fd PhoneTree::openFolder(const Node& folder, std::error_code& error) const {
    std::vector<std::string> components;
    const Node* n = &folder;
    for (; n && n != root_.get(); n = n->parent) components.push_back(n->name);
    // Without this check the path of a detached folder would be opened as if it began at the root:
    // with a/x held back, its child y would lead to x/y.
    if (n != root_.get()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return Fd();
    }
    std::reverse(components.begin(), components.end());
    return openBeneath(rootFd_.get(), components, error);
}

void PhoneTree::updated(Node& node) {
    log_.updated(node.id);
    ++generation_;
}

void PhoneTree::placed(const Node& node) {
    ids_.placed({node.id, node.parent ? node.parent->id : root_->id, node.name, node.folder,
                 node.device, node.inode});
}

// Hands ownership to the caller as a plain pointer, to be wrapped at once. The kind is compared
// too, because an inode number can be used again for something else after a deletion.
Node* PhoneTree::adoptHeldBack(const struct stat& st) {
    auto [first, last] = heldBack_.equal_range(
        {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    for (auto it = first; it != last; ++it) {
        if (it->second.node->folder != S_ISDIR(st.st_mode)) continue;
        Node* raw = it->second.node.release();
        heldBack_.erase(it);
        return raw;
    }
    return nullptr;
}

// Takes the node out of its folder but leaves its children, its watch and its byId_ entry in
// place, so pointers to it stay valid and an adopted folder needs no new reading. A node without a
// parent, the root or one already held back, is left as it is.
void PhoneTree::detach(Node& node) {
    Node* parent = node.parent;
    if (!parent) return;
    auto it = parent->children.find(node.name);
    if (it == parent->children.end() || it->second.get() != &node) return;
    std::unique_ptr<Node> owned = std::move(it->second);
    parent->children.erase(it);
    owned->parent = nullptr;
    // Taken before the node is moved into the entry, when owned can no longer be read.
    auto key = std::make_pair(owned->device, owned->inode);
    // Outside drain() absorbing_ is false, which marks the entry as taken away by the service.
    heldBack_.emplace(key, HeldBack{std::move(owned), parent->id, !absorbing_});
}

// The descriptor remains owned by opened_ and is good only until the next call for another folder.
// If reconcile() has given the node a new inode, the comparison fails and the folder is opened
// again.
int PhoneTree::folderDescriptor(const Node& folder, std::error_code& error) {
    // Reports come in runs for one folder; opening it from the root for
    // each would cost a system call per level per report.
    if (openedNode_ == &folder && opened_) {
        struct stat st {};
        if (::fstat(opened_.get(), &st) == 0 && st.st_dev == folder.device &&
            st.st_ino == folder.inode)
            return opened_.get();
    }
    // Cleared first, so that a failed opening leaves no node paired with a useless descriptor.
    openedNode_ = nullptr;
    opened_ = openFolder(folder, error);
    if (!opened_) return -1;
    openedNode_ = &folder;
    return opened_.get();
}

// Ends in one of four ways: the name is gone and its node is held back, the node is updated in
// place, a held back node is adopted, or a new node is made. Null means gone, not to be listed, or
// impossible to tell.
Node* PhoneTree::reconcile(Node& folder, const std::string& name) {
    if (isServiceName(name) || !attached(folder)) return nullptr;
    std::error_code error;
    const int dir = folderDescriptor(folder, error);
    if (dir < 0) return nullptr;
    auto st = statAt(dir, name, error);
    if (error) return nullptr;  // cannot tell; the next report will
    auto it = folder.children.find(name);
    Node* existing = it == folder.children.end() ? nullptr : it->second.get();
    if (!st) {
        if (existing) detach(*existing);
        return nullptr;
    }
    bool isFolder = S_ISDIR(st->st_mode);
    // When a known file new.txt is renamed over a.txt, a.txt keeps its id and takes the new inode,
    // while new.txt is held back and in the end recorded as deleted.
    if (existing && existing->folder == isFolder) {
        // Same name, same kind: the same entry, even when its inode changed
        // (contents replaced through a rename, or a folder made anew).
        bool newInode = existing->device != st->st_dev || existing->inode != st->st_ino;
        // Kept for the comparison below: a report that finds nothing different records no change,
        // so late and repeated reports stay silent.
        const std::uint64_t sizeBefore = existing->size;
        const std::optional<double> modifiedBefore = existing->modified;
        setAttributes(*existing, *st);
        if (newInode) placed(*existing);
        if (newInode && isFolder) {
            // The old watch belongs to the folder that was replaced. Its closing IN_IGNORED finds
            // no entry in byWatch_ and is skipped.
            if (existing->watch >= 0) {
                ::inotify_rm_watch(notify_.get(), existing->watch);
                byWatch_.erase(existing->watch);
                existing->watch = -1;
            }
            Fd fd = openDirectoryAt(dir, name, error);
            if (fd) watch(*existing, fd.get());
            enqueue(existing->id, {});
        }
        if (newInode || sizeBefore != existing->size || modifiedBefore != existing->modified)
            updated(*existing);
        return existing;
    }
    // Reached with a node only when the kind changed. Overwriting its slot below without this
    // would free it while byId_ still points to it.
    if (existing) detach(*existing);

    // For a rename from a.txt to b.txt, the report for a.txt held the node back, and the one for
    // b.txt finds it here by its inode.
    std::unique_ptr<Node> node(adoptHeldBack(*st));
    bool fresh = !node;
    if (fresh) {
        node = std::make_unique<Node>();
        node->id = ids_.newId();
        byId_[node->id] = node.get();
    }
    node->name = name;
    node->parent = &folder;
    setAttributes(*node, *st);
    Node& placedNode = *node;
    folder.children[name] = std::move(node);
    placed(placedNode);
    updated(placedNode);
    // An adopted folder still has its children and its watch, which follows the inode, so only a
    // new one must be watched and read.
    if (fresh && placedNode.folder) {
        Fd fd = openDirectoryAt(dir, name, error);
        if (fd) watch(placedNode, fd.get());
        // What it already holds is read a slice at a time too.
        enqueue(placedNode.id, {});
    }
    return &placedNode;
}

// A file name cannot contain a slash, so the key is unambiguous; an empty name gives "id/".
// drain() builds the same key to take it out again. Dropping a repeat loses nothing, as the disk
// is looked at when the item is applied.
void PhoneTree::enqueue(const std::string& folderID, const std::string& name) {
    std::string key = folderID;
    key += '/';
    key += name;
    if (pendingKeys_.insert(std::move(key)).second) pending_.push_back({folderID, name});
}

// Single names still waiting can be dropped, since comparing their whole folder covers them.
void PhoneTree::enqueueEveryFolder() {
    pending_.clear();
    pendingKeys_.clear();
    std::vector<Node*> folders{root_.get()};
    while (!folders.empty()) {
        Node* folder = folders.back();
        folders.pop_back();
        enqueue(folder->id, {});
        for (auto& [name, child] : folder->children)
            if (child->folder) folders.push_back(child.get());
    }
}

// Only queues names, which keeps a huge folder within the time slices of drain(). Names already
// known are queued too, because a listing does not show whether their contents changed.
void PhoneTree::rescan(Node& folder) {
    std::error_code error;
    const int dir = folderDescriptor(folder, error);
    if (dir < 0) return;
    auto names = listNames(dir, error);
    // An incomplete listing would make the names it lacks look deleted.
    if (error) return;
    // What is gone first: held back, it is then found again under a name
    // it was renamed to.
    std::set<std::string, std::less<>> present(names.begin(), names.end());
    for (const auto& [name, child] : folder.children)
        if (!present.contains(name)) enqueue(folder.id, name);
    for (const auto& name : names) enqueue(folder.id, name);
}

// Works from the bottom up, so the contents of a folder are recorded as deleted before the folder.
// The caller still owns the node and frees it afterwards.
void PhoneTree::forget(Node& node, const std::string& parentID, bool record) {
    for (auto& [name, child] : node.children) forget(*child, node.id, record);
    if (record) log_.deleted(node.id, parentID);
    ids_.removed(node.id);
    byId_.erase(node.id);
    if (node.watch >= 0) {
        ::inotify_rm_watch(notify_.get(), node.watch);
        byWatch_.erase(node.watch);
        node.watch = -1;
    }
    ++generation_;
}

void PhoneTree::finish(bool all) {
    for (auto it = heldBack_.begin(); it != heldBack_.end();) {
        if (!all && !it->second.byService) {
            ++it;
            continue;
        }
        // Keeps the node alive until forget() has taken it and its children out of the maps.
        auto held = std::move(it->second);
        it = heldBack_.erase(it);
        forget(*held.node, held.parentID, true);
    }
}

// To move an entry, the service calls detach(), renames on disk, then calls refresh() for the new
// place. A refresh() of any other name in between would end the holding back and record the entry
// as deleted.
Node* PhoneTree::refresh(Node& folder, const std::string& name) {
    Node* node = reconcile(folder, name);
    // What a report took away may still come back elsewhere with a later
    // report; what the service took away is gone.
    finish(pending_.empty());
    // A node just freed may have its address used again, so the remembered pointer must not
    // outlive this call.
    openedNode_ = nullptr;
    opened_ = Fd();
    return node;
}

namespace {

// Beyond this many reports waiting, reading stops and the kernel's queue
// takes the rest (and overflows, which leads to comparing every folder).
constexpr std::size_t pendingLimit = 128 * 1024;

}  // namespace

// Returns true once the kernel has nothing more to give, and false when it stopped because too
// much is waiting. The limit is checked between reads, so one buffer of reports can go beyond it.
bool PhoneTree::readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    bool empty = false;
    while (pending_.size() < pendingLimit) {
        ssize_t n = ::read(notify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            empty = true;
            break;
        }
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            // This report belongs to no watch, so it has to be recognised before the lookup below
            // would drop it.
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            auto it = byWatch_.find(event->wd);
            if (it == byWatch_.end()) continue;
            if (event->mask & IN_IGNORED) {
                // The node may have a newer watch by now, which must stay.
                if (it->second->watch == event->wd) it->second->watch = -1;
                byWatch_.erase(it);
                continue;
            }
            if (event->len == 0) continue;
            // The kernel pads the name with zero bytes: "a.txt" comes in a longer field and is cut
            // back to 5 characters.
            std::string name(event->name, ::strnlen(event->name, event->len));
            if (isServiceName(name)) continue;
            // Queues the id instead of the node, which may be gone by the time the item is
            // applied.
            enqueue(it->second->id, name);
        }
    }
    // Reports were lost: compare every folder with the disk.
    if (overflow) enqueueEveryFolder();
    return empty;
}

bool PhoneTree::drain(std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    absorbing_ = true;
    // Once the kernel's queue has been read empty it is not read again in this call, so a steady
    // stream of changes cannot keep the loop going.
    bool caughtUp = false;
    for (unsigned step = 0;; ++step) {
        if (pending_.empty()) {
            if (caughtUp) break;
            caughtUp = readEvents();
            if (pending_.empty()) break;
        }
        // The clock is read every few steps: a step is a system call or two.
        if (step % 16 == 15 && std::chrono::steady_clock::now() >= deadline) break;
        Work work = std::move(pending_.front());
        pending_.pop_front();
        // Released before the item is applied, so that anything learnt from then on about the same
        // name is queued again.
        pendingKeys_.erase(work.folderID + '/' + work.name);
        Node* folder = find(work.folderID);
        if (!folder || !folder->folder) continue;
        if (work.name.empty())
            rescan(*folder);
        else
            reconcile(*folder, work.name);
        if (pending_.empty() && !caughtUp) caughtUp = readEvents();
    }
    absorbing_ = false;
    openedNode_ = nullptr;
    opened_ = Fd();
    const bool done = pending_.empty() && caughtUp;
    // Only now is it certain that no second half of a rename is waiting, so whatever is still held
    // back was deleted.
    if (done) finish(true);
    return done;
}

std::vector<const Node*> PhoneTree::recentFiles(std::size_t limit) const {
    std::vector<const Node*> files;
    for (const auto& [id, node] : byId_)
        if (!node->folder) files.push_back(node);
    // Files without a modification time count as oldest, and equal times are ordered by id, so the
    // same files give the same list each time.
    auto newer = [](const Node* a, const Node* b) {
        double ma = a->modified.value_or(0), mb = b->modified.value_or(0);
        if (ma != mb) return ma > mb;
        return a->id < b->id;
    };
    // Only the part that is returned gets sorted: with 50000 files and a limit of 1000, the other
    // 49000 stay in no particular order and are cut off.
    if (files.size() > limit) {
        std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(limit),
                          files.end(), newer);
        files.resize(limit);
    } else {
        std::sort(files.begin(), files.end(), newer);
    }
    return files;
}

std::vector<SavedEntry> PhoneTree::snapshot() const {
    // From the root down, so that every entry's folder is saved before it
    // and nothing held back is saved without its folder.
    std::vector<SavedEntry> out;
    // An upper bound, as byId_ also counts the root, which is not saved, and held back entries.
    out.reserve(byId_.size());
    std::vector<const Node*> folders{root_.get()};
    while (!folders.empty()) {
        const Node* folder = folders.back();
        folders.pop_back();
        for (const auto& [name, child] : folder->children) {
            out.push_back(
                {child->id, folder->id, child->name, child->folder, child->device, child->inode});
            if (child->folder) folders.push_back(child.get());
        }
    }
    return out;
}

}  // namespace zolvin::service
