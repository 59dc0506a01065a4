#include "Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FileSystem.h"
#include "Names.h"
#include "Offload.h"
#include "RecordCoding.h"
#include "Removal.h"
#include "Thumbnailer.h"
#include "Token.h"

namespace zolvin::service {

using boost::asio::awaitable;

namespace {

// The root cannot be written into: neither it nor what lies directly in it
// (the storages, and any file someone put there) is changed by a request.
bool isFixed(PhoneTree& tree, const Node& node) {
    return &node == &tree.root() || node.parent == &tree.root();
}

// The folder that receives a new entry: an existing folder, not the root.
struct Destination {
    Node* folder = nullptr;
    std::optional<Reply> refusal;
};

Destination destination(PhoneTree& tree, const std::string& id) {
    Node* node = tree.find(id);
    if (!node) return {nullptr, text(Status::not_found, "no such folder")};
    if (node == &tree.root())
        return {nullptr, text(Status::forbidden, "the root cannot be written into")};
    if (!node->folder) return {nullptr, text(Status::bad_request, "not a folder")};
    return {node, std::nullopt};
}

// "The name is taken": 409 with the entry that holds the name, so that the
// client can tell its own earlier attempt from someone else's entry.
//
// Every request that makes a name asks the tree first (current as of the
// start of the request), and if the kernel still finds the name taken when
// the change is made (someone made it meanwhile), asks again after reading
// the name from disk.
std::optional<Reply> takenBefore(PhoneTree& tree, const Node& folder, const std::string& name) {
    auto it = folder.children.find(name);
    if (it == folder.children.end()) return std::nullopt;
    return json(toJSON(tree.entry(*it->second)), Status::conflict);
}

Reply takenMeanwhile(PhoneTree& tree, Node& folder, const std::string& name) {
    Node* taken = tree.refresh(folder, name);
    if (!taken) return text(Status::conflict, "the name is taken");
    return json(toJSON(tree.entry(*taken)), Status::conflict);
}

// Removes an unfinished upload's file unless it was put in place.
class PartialFile {
  public:
    PartialFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    const std::string& name() const { return name_; }
    void placed() { placed_ = true; }

  private:
    int dir_;
    std::string name_;
    bool placed_ = false;
};

}  // namespace

awaitable<Answer> Endpoints::item(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    if (!id) co_return missingKey("id");
    Node* node = tree_.find(*id);
    if (!node) co_return text(Status::not_found, "no such entry");
    co_return json(toJSON(tree_.entry(*node)));
}

awaitable<Answer> Endpoints::list(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    if (!id) co_return missingKey("id");
    Node* node = tree_.find(*id);
    if (!node) co_return text(Status::not_found, "no such entry");
    if (!node->folder) co_return text(Status::bad_request, "not a folder");
    PhoneListing listing;
    listing.items.reserve(node->children.size());
    for (const auto& [name, child] : node->children) listing.items.push_back(tree_.entry(*child));
    listing.anchor = history_.anchor();
    co_return json(toJSON(listing));
}

awaitable<Answer> Endpoints::workingSet(const Query&, RequestBody&) {
    PhoneListing listing;
    for (const auto& [name, child] : tree_.root().children)
        if (tree_.isStorage(*child)) listing.items.push_back(tree_.entry(*child));
    for (const Node* file : tree_.recentFiles(options_.workingSetFiles))
        listing.items.push_back(tree_.entry(*file));
    listing.anchor = history_.anchor();
    co_return json(toJSON(listing));
}

awaitable<Answer> Endpoints::anchor(const Query&, RequestBody&) {
    zk::JSONWriter out;
    out.beginObject().key("anchor").value(history_.anchor()).endObject();
    co_return json(out.take());
}

awaitable<Answer> Endpoints::changes(const Query& q, RequestBody&) {
    const std::string* since = q.find("anchor");
    if (!since) co_return missingKey("anchor");
    auto found = history_.since(*since);
    if (!found) co_return text(Status::gone, "unknown anchor");
    PhoneChanges changes;
    for (const auto& id : found->updated)
        if (Node* node = tree_.find(id)) changes.updated.push_back(tree_.entry(*node));
    changes.deleted = std::move(found->deleted);
    changes.anchor = history_.anchor();
    co_return json(toJSON(changes));
}

awaitable<Answer> Endpoints::folder(const Query& q, RequestBody&) {
    const std::string* name = q.find("name");
    if (!name) co_return missingKey("name");
    const std::string* parentID = q.find("parent");
    if (!parentID) co_return missingKey("parent");
    if (!isAcceptableName(*name)) co_return text(Status::bad_request, "unacceptable name");
    auto [parent, refusal] = destination(tree_, *parentID);
    if (refusal) co_return std::move(*refusal);
    if (auto taken = takenBefore(tree_, *parent, *name)) co_return std::move(*taken);
    std::error_code error;
    Fd dir = tree_.openFolder(*parent, error);
    if (!dir) co_return failure(error);
    if (::mkdirat(dir.get(), name->c_str(), 0755) != 0) {
        error = lastError();
        if (error.value() == EEXIST) co_return takenMeanwhile(tree_, *parent, *name);
        co_return failure(error);
    }
    Node* made = tree_.refresh(*parent, *name);
    if (!made) co_return text(Status::internal_server_error, "the folder vanished");
    co_return json(toJSON(tree_.entry(*made)), Status::created);
}

awaitable<Answer> Endpoints::move(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    if (!id) co_return missingKey("id");
    const std::string* name = q.find("name");
    if (!name) co_return missingKey("name");
    const std::string* parentID = q.find("parent");
    if (!parentID) co_return missingKey("parent");
    Node* node = tree_.find(*id);
    if (!node) co_return text(Status::not_found, "no such entry");
    if (isFixed(tree_, *node))
        co_return text(Status::forbidden, "the root and what lies directly in it cannot be moved");
    if (!isAcceptableName(*name)) co_return text(Status::bad_request, "unacceptable name");
    auto [target, refusal] = destination(tree_, *parentID);
    if (refusal) co_return std::move(*refusal);
    for (const Node* n = target; n; n = n->parent)
        if (n == node) co_return text(Status::bad_request, "a folder cannot go into itself");
    Node* source = node->parent;
    if (source == target && node->name == *name) co_return json(toJSON(tree_.entry(*node)));
    if (auto taken = takenBefore(tree_, *target, *name)) co_return std::move(*taken);
    std::error_code error;
    Fd from = tree_.openFolder(*source, error);
    if (!from) co_return failure(error);
    Fd to = tree_.openFolder(*target, error);
    if (!to) co_return failure(error);
    const std::string oldName = node->name;
    int rc = ::renameat2(from.get(), oldName.c_str(), to.get(), name->c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && source != target) {
        // A file system without RENAME_NOREPLACE; the model was just
        // brought up to date and said the name is free.
        rc = ::renameat(from.get(), oldName.c_str(), to.get(), name->c_str());
    }
    if (rc != 0) {
        error = lastError();
        if (error.value() == EEXIST) co_return takenMeanwhile(tree_, *target, *name);
        co_return failure(error);
    }
    tree_.detach(*node);
    Node* moved = tree_.refresh(*target, *name);
    if (!moved) co_return text(Status::internal_server_error, "the entry vanished");
    co_return json(toJSON(tree_.entry(*moved)));
}

awaitable<Answer> Endpoints::remove(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    const std::string* recursiveText = q.find("recursive");
    Node* node = id ? tree_.find(*id) : nullptr;
    if (!id) co_return missingKey("id");
    if (!recursiveText) co_return missingKey("recursive");
    if (*recursiveText != "0" && *recursiveText != "1")
        co_return text(Status::bad_request, "recursive must be 0 or 1");
    if (!node) co_return text(Status::not_found, "no such entry");
    if (isFixed(tree_, *node))
        co_return text(Status::forbidden,
                       "the root and what lies directly in it cannot be deleted");

    Node* parent = node->parent;
    const std::string name = node->name;
    std::error_code error;
    Fd dir = tree_.openFolder(*parent, error);
    if (!dir) co_return failure(error);
    if (!node->folder || *recursiveText == "0") {
        const int flags = node->folder ? AT_REMOVEDIR : 0;
        if (node->folder && !node->children.empty()) co_return notEmpty();
        if (::unlinkat(dir.get(), name.c_str(), flags) != 0) {
            error = lastError();
            // A folder holding only what the tree does not show (an upload
            // in progress) is not empty either.
            co_return error.value() == EEXIST ? notEmpty() : failure(error);
        }
        tree_.refresh(*parent, name);
        co_return text(Status::ok, "deleted");
    }
    // Removed in place on a worker of its own, where a large tree holds up
    // no other request: what cannot be removed stays where it was, listed,
    // and the tree learns what went from the kernel's reports. The removal
    // is recorded in the state folder first, so that a run that ends in the
    // middle of it is finished by the next (PhoneTree at start).
    auto folder = std::make_shared<Fd>(openDirectoryAt(dir.get(), name, error));
    if (!*folder) co_return failure(error);
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) co_return failure(lastError());
    if (st.st_dev != node->device || st.st_ino != node->inode)
        co_return text(Status::conflict, "the folder changed on disk; try again");
    std::uint64_t record = 0;
    try {
        record = ids_.beginRemoval({tree_.pathOf(*node), node->device, node->inode});
    } catch (const std::exception& e) {
        co_return text(Status::internal_server_error, e.what());
    }
    const std::string parentID = parent->id;
    auto parentDir = std::make_shared<Fd>(std::move(dir));
    auto job = [parentDir, folder, name] {
        return removeFolderInPlace(parentDir->get(), name, folder->get());
    };
    error = co_await offload(workers_.removal, job);
    ids_.endRemoval(record);
    // The answer describes the tree as the removal left it: what went is
    // reported as deleted, what stayed is listed where it was.
    if (Node* stillThere = tree_.find(parentID)) tree_.refresh(*stillThere, name);
    auto executor = co_await boost::asio::this_coro::executor;
    for (int slice = 0; slice < 1000 && !tree_.drain(); ++slice)
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return error ? failure(error) : text(Status::ok, "deleted");
}

awaitable<Answer> Endpoints::thumb(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    if (!id) co_return missingKey("id");
    Node* node = tree_.find(*id);
    Reply none = text(Status::not_found, node ? "no thumbnail" : "no such entry");
    if (!node || !node->regular) co_return none;
    std::error_code error;
    Fd dir = tree_.openFolder(*node->parent, error);
    if (!dir) co_return none;
    auto file = std::make_shared<Fd>(
        ::openat(dir.get(), node->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!*file) co_return none;
    auto job = [file]() -> std::optional<std::string> {
        struct stat st {};
        if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return makeThumbnail(file->get());
    };
    auto image = co_await offload(workers_.thumbnails, job);
    if (!image) co_return none;
    Reply reply;
    reply.body = std::move(*image);
    reply.contentType = "image/jpeg";
    co_return reply;
}

awaitable<Answer> Endpoints::download(const Query& q, RequestBody&) {
    const std::string* id = q.find("id");
    if (!id) co_return missingKey("id");
    Node* node = tree_.find(*id);
    if (!node) co_return text(Status::not_found, "no such entry");
    if (node->folder) co_return text(Status::bad_request, "not a file");
    if (!node->regular) co_return text(Status::forbidden, "not a regular file");
    std::error_code error;
    Fd dir = tree_.openFolder(*node->parent, error);
    if (!dir) co_return failure(error);
    FileReply reply;
    reply.file =
        Fd(::openat(dir.get(), node->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!reply.file || ::fstat(reply.file.get(), &st) != 0) co_return failure(lastError());
    if (!S_ISREG(st.st_mode)) co_return text(Status::forbidden, "not a regular file");
    // The entry as the bytes about to be sent describe it.
    reply.entry = tree_.entry(*node);
    reply.entry.size = static_cast<std::uint64_t>(st.st_size);
    reply.entry.modified = modificationTime(st);
    co_return std::move(reply);
}

// One upload on its way: what it writes to.
struct Endpoints::Upload {
    Node* target = nullptr;  // the file whose contents are replaced
    Node* parent = nullptr;  // the folder that holds it or receives the new file
    Fd dir;                  // that folder, opened when the upload began
    mode_t mode = 0644;
};

std::optional<Reply> Endpoints::prepareUpload(const Query& q, Upload& upload) {
    const std::string* id = q.find("id");
    if (id) {
        upload.target = tree_.find(*id);
        if (!upload.target) return text(Status::not_found, "no such entry");
        if (isFixed(tree_, *upload.target))
            return text(Status::forbidden,
                        "the root and what lies directly in it cannot be changed");
        if (upload.target->folder) return text(Status::bad_request, "not a file");
        upload.parent = upload.target->parent;
    } else {
        const std::string* name = q.find("name");
        const std::string* parentID = q.find("parent");
        if (!name) return missingKey("name");
        if (!parentID) return missingKey("parent");
        if (!isAcceptableName(*name)) return text(Status::bad_request, "unacceptable name");
        auto [folder, refusal] = destination(tree_, *parentID);
        if (refusal) return std::move(*refusal);
        upload.parent = folder;
        if (auto taken = takenBefore(tree_, *folder, *name)) return taken;
    }
    std::error_code error;
    upload.dir = tree_.openFolder(*upload.parent, error);
    if (!upload.dir) return failure(error);
    if (upload.target) {
        struct stat st {};
        if (::fstatat(upload.dir.get(), upload.target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISREG(st.st_mode))
            upload.mode = st.st_mode & 07777;
    }
    return std::nullopt;
}

awaitable<Answer> Endpoints::upload(const Query& q, RequestBody& body) {
    Upload upload;
    if (auto refusal = prepareUpload(q, upload)) co_return std::move(*refusal);
    if (auto length = body.announcedLength()) {
        struct statvfs fs {};
        if (::fstatvfs(upload.dir.get(), &fs) == 0 &&
            *length / fs.f_frsize >= static_cast<std::uint64_t>(fs.f_bavail))
            co_return text(Status::insufficient_storage, "no space left");
    }
    PartialFile partial(upload.dir.get(), std::string(partialPrefix) + randomToken().substr(0, 16));
    Fd out(::openat(upload.dir.get(), partial.name().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        partial.placed();  // nothing was made
        co_return failure(lastError());
    }
    ::fchmod(out.get(), upload.mode);

    const RequestBody::Copied copied = co_await body.copyTo(out.get());
    switch (copied.outcome) {
        case RequestBody::Outcome::complete:
            break;
        case RequestBody::Outcome::writeFailed:
            co_return failure(copied.writeError);
        case RequestBody::Outcome::cutShort:
            co_return text(Status::bad_request, "the body was cut short");
        case RequestBody::Outcome::disconnected:
            co_return text(Status::bad_request, "the connection broke");  // never sent
    }

    auto written = std::make_shared<Fd>(std::move(out));
    auto flush = [written]() -> std::error_code {
        if (::fdatasync(written->get()) != 0) return lastError();
        return {};
    };
    std::error_code error = co_await offload(workers_.flush, flush);
    if (error) co_return failure(error);

    // Other requests ran meanwhile: look everything up again.
    tree_.drain();
    if (const std::string* id = q.find("id")) {
        Node* target = tree_.find(*id);
        if (!target || target->folder)
            co_return text(target ? Status::bad_request : Status::not_found,
                           target ? "not a file" : "no such entry");
        Node* parent = target->parent;
        const std::string name = target->name;
        Fd now = tree_.openFolder(*parent, error);
        if (!now) co_return failure(error);
        if (::renameat(upload.dir.get(), partial.name().c_str(), now.get(), name.c_str()) != 0)
            co_return failure(lastError());
        partial.placed();
        Node* replaced = tree_.refresh(*parent, name);
        co_return replaced ? json(toJSON(tree_.entry(*replaced)))
                           : text(Status::internal_server_error, "the file vanished");
    }

    const std::string& name = *q.find("name");
    Node* parent = tree_.find(*q.find("parent"));
    if (!parent || !parent->folder) co_return text(Status::not_found, "no such folder");
    // Of several uploads of one name, the first to get here wins; the kernel
    // refuses the others, whoever made the name meanwhile.
    const int dir = upload.dir.get();
    if (::renameat2(dir, partial.name().c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        partial.placed();
    } else {
        error = lastError();
        // Without RENAME_NOREPLACE a hard link refuses a taken name too; the
        // partial name is removed afterwards.
        if (error.value() == EINVAL)
            error = ::linkat(dir, partial.name().c_str(), dir, name.c_str(), 0) == 0
                        ? std::error_code()
                        : lastError();
        if (error.value() == EEXIST) co_return takenMeanwhile(tree_, *parent, name);
        if (error) co_return failure(error);
    }
    Node* made = tree_.refresh(*parent, name);
    co_return made ? json(toJSON(tree_.entry(*made)), Status::created)
                   : text(Status::internal_server_error, "the file vanished");
}

}  // namespace zolvin::service
