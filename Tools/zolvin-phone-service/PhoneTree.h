#pragma once
// The service's picture of the served folder: every entry with its id, kept
// current with the disk through inotify, whoever changes it.
//
// Every change found is recorded in the ChangeLog. The picture is brought up
// to date by reconciling one name of one folder against the disk at a time:
// whatever the kernel reports, the disk as it is now decides, so handling a
// report twice, late, or for a change the service made itself is harmless.
// An entry that disappears is held back until the end of the batch: if the
// same inode shows up under another name (a rename or move by anyone), it
// keeps its id; otherwise it is recorded as deleted.
//
// Ids survive renames and moves (the inode travels), content replacements
// (the name stays with its kind), and restarts (IdStore). Not thread-safe:
// owned and used by the io thread only.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Applies every change the kernel has reported so far.
    void drain();

    const Node& root() const { return *root_; }
    Node& root() { return *root_; }
    Node* find(std::string_view id);
    bool isStorage(const Node& node) const { return node.folder && node.parent == root_.get(); }
    PhoneEntry entry(const Node& node) const;

    // Opens the folder itself, or the folder holding an entry.
    Fd openFolder(const Node& folder, std::error_code& error) const;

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
    Node* reconcile(Node& folder, const std::string& name);
    void rescan(Node& folder);
    void watch(Node& folder, int folderFd);
    void finish();
    void forget(Node& node, const std::string& parentID, bool record);
    void index(Node& node);
    bool attached(const Node& node) const;
    void setAttributes(Node& node, const struct stat& st);
    Node* adoptHeldBack(const struct stat& st);
    void load(Node& folder, int folderFd, std::vector<Node*>& unmatched);
    void assign(Node& node);
    void updated(Node& node);

    std::string rootPath_;
    Fd rootFd_;
    Fd notify_;
    IdStore& ids_;
    ChangeLog& log_;
    std::unique_ptr<Node> root_;
    std::unordered_map<std::string, Node*> byId_;
    std::unordered_map<int, Node*> byWatch_;
    // Entries that disappeared in this batch, with the folder that held them.
    std::vector<std::pair<std::unique_ptr<Node>, std::string>> heldBack_;
    std::uint64_t generation_ = 0;

    // Only while loading: the saved tree, for matching.
    struct Matcher;
    std::unique_ptr<Matcher> matcher_;
};

}  // namespace zolvin::service
