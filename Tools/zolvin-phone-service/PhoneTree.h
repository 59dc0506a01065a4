#pragma once
// The service's picture of the served folder: every entry with its id, kept
// current with the disk through inotify, whoever changes it.
//
// Every change found is recorded in the ChangeLog. The picture is brought up
// to date by reconciling one name of one folder against the disk at a time:
// whatever the kernel reports, the disk as it is now decides, so handling a
// report twice, late, or for a change the service made itself is harmless.
// An entry that disappears is held back until every report that waits has
// been applied: if the same inode shows up under another name (a rename or
// move by anyone), it keeps its id; otherwise it is recorded as deleted.
//
// Ids survive renames and moves (the inode travels), content replacements
// (the name stays with its kind), and restarts (IdStore). Not thread-safe:
// owned and used by the io thread only.

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ChangeLog.h"
#include "FileSystem.h"
#include "IdStore.h"
#include "PhoneEntry.h"

namespace zolvin::service {

struct Node {
    std::string id;
    // Null for the root and for entries held back after they disappeared.
    Node* parent = nullptr;
    std::string name;
    bool folder = false;
    // A regular file, whose contents can be served; symbolic links and
    // other special files are listed as files but never opened.
    bool regular = false;
    std::uint64_t size = 0;
    std::optional<double> modified;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int watch = -1;
    // In name order (byte order).
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

class PhoneTree {
  public:
    // Reads the whole tree below `root`, matching it against what `ids`
    // saved, and watches every folder. Throws std::runtime_error when the
    // root cannot be opened or inotify is not available.
    PhoneTree(const std::filesystem::path& root, IdStore& ids, ChangeLog& log);
    ~PhoneTree();
    PhoneTree(const PhoneTree&) = delete;
    PhoneTree& operator=(const PhoneTree&) = delete;

    // The inotify descriptor, to wait on; drain() when it is readable.
    int notifyFd() const { return notify_.get(); }
    // Applies what the kernel has reported, for about `budget` at most, and
    // true when nothing is left to apply. A burst of tens of thousands of
    // changes is thus absorbed a slice at a time, with requests answered in
    // between; what is not applied yet waits in a queue of its own (bounded:
    // past that, the kernel's queue overflows and every folder is compared
    // with the disk instead).
    bool drain(std::chrono::microseconds budget = drainSlice);
    static constexpr std::chrono::microseconds drainSlice{4000};
    // Nothing reported is waiting and nothing is held back: the tree is the
    // disk as it was at the last report.
    bool settled() const { return pending_.empty() && heldBack_.empty(); }

    const Node& root() const { return *root_; }
    Node& root() { return *root_; }
    // The entry with this id while it is in the tree; null for unknown ids
    // and for entries held back (gone from their place, maybe to reappear).
    Node* find(std::string_view id);
    bool isStorage(const Node& node) const { return node.folder && node.parent == root_.get(); }
    // The entry as clients see it. Its id is durable before it is handed out
    // this way (IdStore::commit()).
    PhoneEntry entry(const Node& node) const;

    // Opens the folder itself, or the folder holding an entry.
    Fd openFolder(const Node& folder, std::error_code& error) const;
    // The names from the root down to `node`; empty for the root.
    std::vector<std::string> pathOf(const Node& node) const;

    // After the service changed `name` inside `folder` on disk: brings that
    // name up to date and returns its node, or null when it is gone.
    Node* refresh(Node& folder, const std::string& name);
    // Before the service moves `node`: hold it back so that refresh() of its
    // new place finds it again under the same id.
    void detach(Node& node);

    // Files (not folders) with the latest modification first, at most `limit`.
    std::vector<const Node*> recentFiles(std::size_t limit) const;

    // The tree as IdStore keeps it.
    std::vector<SavedEntry> snapshot() const;
    // Grows with every change found; tells when a snapshot is due.
    std::uint64_t generation() const { return generation_; }

  private:
    struct HeldBack {
        std::unique_ptr<Node> node;
        std::string parentID;
        // Detached by the service's own step, not by a kernel report: gone
        // for good once that step is over.
        bool byService = false;
    };
    // One name of one folder to compare with the disk; an empty name asks
    // for the whole folder.
    struct Work {
        std::string folderID;
        std::string name;
    };

    void finishInterruptedRemovals();
    Node* reconcile(Node& folder, const std::string& name);
    void enqueue(const std::string& folderID, const std::string& name);
    void enqueueEveryFolder();
    bool readEvents();
    void rescan(Node& folder);
    void watch(Node& folder, int folderFd);
    void finish(bool all);
    void forget(Node& node, const std::string& parentID, bool record);
    void index(Node& node);
    bool attached(const Node& node) const;
    void setAttributes(Node& node, const struct stat& st);
    Node* adoptHeldBack(const struct stat& st);
    void load(Node& folder, int folderFd, std::vector<Node*>& unmatched);
    void assign(Node& node);
    void updated(Node& node);
    void placed(const Node& node);
    int folderDescriptor(const Node& folder, std::error_code& error);

    std::string rootPath_;
    Fd rootFd_;
    Fd notify_;
    IdStore& ids_;
    ChangeLog& log_;
    std::unique_ptr<Node> root_;
    std::unordered_map<std::string, Node*> byId_;
    std::unordered_map<int, Node*> byWatch_;
    // Entries that disappeared and were not yet found elsewhere, by device
    // and inode.
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, HeldBack> heldBack_;
    // Reports read from the kernel and not applied yet, each (folder, name)
    // once.
    std::deque<Work> pending_;
    std::unordered_set<std::string> pendingKeys_;
    bool absorbing_ = false;
    // The folder opened last while applying reports, reused while it is still
    // the folder its node stands for.
    const Node* openedNode_ = nullptr;
    Fd opened_;
    std::uint64_t generation_ = 0;

    // Only while loading: the saved tree, for matching.
    struct Matcher;
    std::unique_ptr<Matcher> matcher_;
};

}  // namespace zolvin::service
