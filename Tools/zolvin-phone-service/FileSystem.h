#pragma once
// File descriptors and the few file-system steps the service takes. Every
// path below the served folder is reached one component at a time from an
// open directory, never following a symbolic link, so that nothing a client
// names and nothing placed on disk by others resolves outside that folder.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zolvin::service {

// An owned file descriptor; closed on destruction, movable, not copyable.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// The errno of the last failed call as an error code.
std::error_code lastError();

// Opens the directory `name` inside `dir` without following a symbolic link.
// Fails with ENOTDIR or ELOOP when the name is not a real directory.
Fd openDirectoryAt(int dir, const std::string& name, std::error_code& error);

// Opens the directory reached from `root` through `components` (each a bare
// name), refusing symbolic links at every step.
Fd openBeneath(int root, const std::vector<std::string>& components, std::error_code& error);

// lstat of `name` inside `dir`; nothing when it does not exist.
std::optional<struct stat> statAt(int dir, const std::string& name, std::error_code& error);

// The names in the directory, "." and ".." left out.
std::vector<std::string> listNames(int dir, std::error_code& error);

// Removes `name` inside `dir` and, when it is a directory, everything below
// it. Symbolic links are removed, never followed. Stops at the first failure.
std::error_code removeTree(int dir, const std::string& name);

// Unix time with the fraction of the stat's modification time.
double modificationTime(const struct stat& st);

}  // namespace zolvin::service
