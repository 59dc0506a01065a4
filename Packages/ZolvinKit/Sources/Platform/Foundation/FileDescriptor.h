#pragma once
// Owned file descriptors and the read and write loops around them. The names
// state the contract: ...NoInt makes one call and retries it only when a
// signal interrupted it; ...Full loops until the whole count is done (or, for
// reads, the end of the file is reached). They return what the system call
// returns: a count, or -1 with errno set.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

// One open file descriptor, closed when the object goes. Movable, never
// copied. Not safe to use from two threads at once.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { closeNoThrow(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership: the caller closes the descriptor returned.
    int release() noexcept;
    // Closes the descriptor held (ignoring close's failure) and takes `fd`.
    void reset(int fd = -1) noexcept;

    // Closes now and throws std::system_error when close fails (on NFS and
    // some FUSE file systems, that is where a late write error shows). The
    // descriptor is given up either way: close is never retried.
    void close();
    // Closes now; false with errno set when close failed. True when nothing
    // was open.
    bool closeNoThrow() noexcept;

  private:
    int fd_ = -1;
};

// One read(2) or write(2), retried when interrupted by a signal.
ssize_t readNoInt(int fd, void* buffer, std::size_t count) noexcept;
ssize_t writeNoInt(int fd, const void* buffer, std::size_t count) noexcept;

// Reads until `count` bytes arrived or the end of the file; returns the
// number read (less than `count` only at the end), or -1 with errno set.
ssize_t readFull(int fd, void* buffer, std::size_t count) noexcept;
ssize_t preadFull(int fd, void* buffer, std::size_t count, off_t offset) noexcept;

// Writes all `count` bytes (a short write is continued, never taken as
// failure); returns `count`, or -1 with errno set.
ssize_t writeFull(int fd, const void* buffer, std::size_t count) noexcept;
ssize_t pwriteFull(int fd, const void* buffer, std::size_t count, off_t offset) noexcept;

// Copies `length` bytes of `from` starting at `fromOffset` into `to` at
// `toOffset`, in the kernel (copy_file_range) where both files allow it and
// through a bounded buffer otherwise. Neither descriptor's file offset moves.
// Returns 0, EIO when `from` ends before `length` bytes, or the errno of the
// read or write that failed.
int copyRange(int from, off_t fromOffset, int to, off_t toOffset, std::uint64_t length);

// The whole contents of the file at `path`, which may hold at most `limit`
// bytes: a larger file (or an endless one such as /dev/zero or a pipe that
// keeps going) fails with EFBIG as soon as more than `limit` bytes arrived,
// so memory stays bounded whatever the path names. Throws std::system_error whose text
// names the path.
std::string readFileLimited(const std::string& path, std::size_t limit);

// Replaces the file at `path` with `contents`, so that a reader sees the old
// file or the new one and never a part, even after a crash: the bytes go to a
// fresh file beside it (unique name, mode `mode` from the start), are
// fsynced, renamed over `path`, and the folder is fsynced. A symbolic link at
// `path` is replaced, never followed. Throws std::system_error naming the
// path; no temporary file is left behind.
void writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0600);

// Makes the folder at the absolute `path` and every missing folder on the way
// with `mode`; folders that exist stay as they are. Throws std::system_error
// naming the folder that could not be made.
void makeFolders(const std::string& path, mode_t mode = 0700);

}  // namespace zk
