/*
 * Wraps POSIX calls that work relative to an open directory, so each step names one entry instead
 * of a whole path. Functions with an error argument set it only on failure, so a caller has to
 * pass in a clear one. Deleting a tree combines the pieces: open the child, list it, recurse, then
 * remove the emptied directory.
 */
#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolvin::service {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

Fd openDirectoryAt(int dir, const std::string& name, std::error_code& error) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return Fd();
    }
    return Fd(fd);
}

Fd openBeneath(int root, const std::vector<std::string>& components, std::error_code& error) {
    // The duplicate lets the loop replace and close current at each step while the caller's root
    // stays open; without components it is the result.
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        error = lastError();
        return Fd();
    }
    for (const auto& name : components) {
        Fd next = openDirectoryAt(current.get(), name, error);
        if (!next) return Fd();
        current = std::move(next);
    }
    return current;
}

std::optional<struct stat> statAt(int dir, const std::string& name, std::error_code& error) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing name leaves error untouched, so callers must look at both the result and
        // error.
        if (errno != ENOENT && errno != ENOTDIR) error = lastError();
        return std::nullopt;
    }
    return st;
}

namespace {

// Owns a DIR stream made from a descriptor it takes over.
class DirStream {
  public:
    explicit DirStream(Fd fd) : dir_(::fdopendir(fd.get())) {
        // closedir will close the descriptor too, so fd gives it up only once the stream exists.
        if (dir_) fd.release();
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

}  // namespace

std::vector<std::string> listNames(int dir, std::error_code& error) {
    std::vector<std::string> names;
    // A fresh descriptor: the stream's position must not be shared with the
    // caller's descriptor.
    Fd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) {
        error = lastError();
        return names;
    }
    DirStream stream(std::move(own));
    if (!stream.get()) {
        error = lastError();
        return names;
    }
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (dirent* entry = ::readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) error = lastError();
    return names;
}

std::error_code removeTree(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR) return lastError();
    std::error_code error;
    Fd child = openDirectoryAt(dir, name, error);
    if (!child) return error;
    // The names are all collected before the first deletion, so the directory does not change
    // while it is read.
    for (const auto& entry : listNames(child.get(), error)) {
        if (auto failed = removeTree(child.get(), entry)) return failed;
    }
    if (error) return error;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return lastError();
    return {};
}

double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace zolvin::service
