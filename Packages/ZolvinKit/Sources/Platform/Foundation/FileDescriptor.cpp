/*
 * Owns file descriptors and moves bytes through them, absorbing interrupted and partial system
 * calls. The noexcept transfer functions return -1 and leave the cause in errno, copyRange returns
 * the errno value itself, and the functions that take paths throw std::system_error. The full
 * transfers share one loop; copyRange and writeFileAtomically build on them.
 */
#include "Foundation/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace zk {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // The other object gives up its descriptor before this one takes it, so the two never both own
    // it.
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    // A failed close goes unreported here; close() is the call that tells.
    closeNoThrow();
    fd_ = fd;
}

void FileDescriptor::close() {
    if (!closeNoThrow()) throw std::system_error(errno, std::generic_category(), "close");
}

bool FileDescriptor::closeNoThrow() noexcept {
    if (fd_ < 0) return true;
    // Linux releases the descriptor even when close fails (EINTR included):
    // retrying could close a descriptor another thread has just opened.
    int rc = ::close(release());
    return rc == 0;
}

namespace {

// Runs `op(done)` until it has moved `count` bytes, ends (0) or fails.
template <class Op>
ssize_t loopFull(std::size_t count, Op op) noexcept {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = op(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes moved before the failure are not reported: an error after 10 of 20 bytes still
            // gives -1.
            return -1;
        }
        // The caller sees the end as a short count: asking for 100 bytes of a 60-byte file gives
        // 60.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

// Retries interruptions only; unlike readFull, it passes a short count on to the caller.
ssize_t readNoInt(int fd, void* buffer, std::size_t count) noexcept {
    ssize_t n;
    do n = ::read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t writeNoInt(int fd, const void* buffer, std::size_t count) noexcept {
    ssize_t n;
    do n = ::write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readFull(int fd, void* buffer, std::size_t count) noexcept {
    auto* bytes = static_cast<char*>(buffer);
    return loopFull(count,
                    [&](std::size_t done) { return ::read(fd, bytes + done, count - done); });
}

ssize_t preadFull(int fd, void* buffer, std::size_t count, off_t offset) noexcept {
    auto* bytes = static_cast<char*>(buffer);
    return loopFull(count, [&](std::size_t done) {
        // Offset and buffer advance together, and the descriptor's own position stays where it
        // was.
        return ::pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
    });
}

ssize_t writeFull(int fd, const void* buffer, std::size_t count) noexcept {
    const auto* bytes = static_cast<const char*>(buffer);
    ssize_t n = loopFull(count, [&](std::size_t done) {
        ssize_t w = ::write(fd, bytes + done, count - done);
        // A write of nothing for a non-empty buffer would loop forever.
        if (w == 0) errno = EIO;
        return w == 0 ? -1 : w;
    });
    return n;
}

ssize_t pwriteFull(int fd, const void* buffer, std::size_t count, off_t offset) noexcept {
    const auto* bytes = static_cast<const char*>(buffer);
    return loopFull(count, [&](std::size_t done) {
        ssize_t w = ::pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        // loopFull takes 0 for the end and would return a short count as if all were well, so
        // writing nothing is turned into an error.
        if (w == 0) errno = EIO;
        return w == 0 ? -1 : w;
    });
}

// Works with explicit offsets, so neither descriptor's position moves. Returns 0 once all of
// length is copied; a source that ends sooner gives EIO, with the bytes copied so far left in the
// target.
int copyRange(int from, off_t fromOffset, int to, off_t toOffset, std::uint64_t length) {
    // The kernel advances both as it copies, so the plain copy below carries on from where it
    // stopped.
    loff_t in = fromOffset, out = toOffset;
    while (length > 0) {
        // At most 1 GiB a call: 2.5 GiB takes at least three rounds. A shorter copy is fine, since
        // only n is subtracted.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        length -= static_cast<std::uint64_t>(n);
    }
    // Plain copy for pairs of files the kernel cannot copy between.
    static constexpr std::size_t kBuffer = 1 << 20;
    // Stays empty when the kernel has copied everything, which spares the 1 MiB allocation.
    std::vector<char> buffer(length > 0 ? kBuffer : 0);
    while (length > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBuffer));
        ssize_t n = preadFull(from, buffer.data(), want, in);
        if (n < 0) return errno;
        // A piece cut short by the end of the file is still written; the next round then reads 0
        // and stops here.
        if (n == 0) return EIO;
        if (pwriteFull(to, buffer.data(), static_cast<std::size_t>(n), out) < 0) return errno;
        in += n;
        out += n;
        length -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

std::string readFileLimited(const std::string& path, std::size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw std::system_error(errno, std::generic_category(), path);
    std::string contents;
    char piece[4096];
    for (;;) {
        ssize_t n = readNoInt(fd.get(), piece, sizeof piece);
        if (n < 0) throw std::system_error(errno, std::generic_category(), path);
        if (n == 0) return contents;
        // Checked before appending, so contents never outgrows limit. Exactly limit bytes are
        // accepted: with a limit of 5000, 4096 and then 904 bytes pass, and one more byte gives
        // EFBIG.
        if (contents.size() + static_cast<std::size_t>(n) > limit)
            throw std::system_error(EFBIG, std::generic_category(), path);
        contents.append(piece, static_cast<std::size_t>(n));
    }
}

void writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    // Beside the target, because rename cannot cross file systems. Whoever opens path finds the
    // old contents or the new, never a part.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), path);
    int failure = 0;
    // The order matters: mode and data are complete and synced before rename gives the file its
    // final name. The chain stops at the first failing step, so errno is that step's.
    if (::fchmod(fd.get(), mode) != 0 ||
        writeFull(fd.get(), contents.data(), contents.size()) < 0 || ::fsync(fd.get()) != 0 ||
        !fd.closeNoThrow() || ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno;
    // The cause was saved first because unlink may change errno.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throw std::system_error(failure, std::generic_category(), path);
    }
    // The rename lasts only once the folder's entry is on disk.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // By now the new file is in place, so a failure to open or sync the folder is not reported.
    if (dir) ::fsync(dir.get());
}

void makeFolders(const std::string& path, mode_t mode) {
    // Makes each leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps a
    // leading slash from yielding an empty name; an empty path makes nothing.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        // EEXIST is no failure, so repeated calls, or another process making the same folder
        // meanwhile, do no harm.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), part);
    }
}

}  // namespace zk
