/*
 * Moves and removes files by path, turning errno values into Cocoa file errors. A move first tries
 * a rename that cannot overwrite, then a checked rename where that one is unsupported, and copies
 * bytes only when the two paths lie on different file systems. The copy unlinks the source last,
 * once the destination has closed without error, so a failed copy leaves the source in place.
 */
#include "Foundation/FileManager.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"

namespace zk {

namespace {

// Takes errno as an argument because building the message, or a cleanup call before it, could
// change the global. Values without a case, such as EXDEV, keep fileWriteUnknown.
[[noreturn]] void fail(int err, const std::string& what) {
    std::int64_t code = CocoaError::fileWriteUnknown;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            code = CocoaError::noSuchFile;
            break;
        case EEXIST:
            code = CocoaError::fileWriteFileExists;
            break;
        case ENOSPC:
        case EDQUOT:
            code = CocoaError::fileWriteOutOfSpace;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
            code = CocoaError::fileWriteNoPermission;
            break;
        default:
            break;
    }
    throw PlatformError(kCocoaErrorDomain, code,
                        {{kLocalizedDescriptionKey, Value(what + ": " + std::strerror(err))}});
}

// rename() that refuses to replace an existing destination.
int renameNoReplace(const std::string& from, const std::string& to) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                      1 /* RENAME_NOREPLACE */));
}

void copyAcross(const std::string& from, const std::string& to) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) fail(errno, "cannot open source");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail(errno, "cannot read source");
    // O_EXCL makes the open fail with EEXIST if the destination has appeared since the rename was
    // tried, so this path doesn't overwrite either. The process umask still applies to the mode
    // passed here.
    FileDescriptor out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out) fail(errno, "cannot create destination");
    // Only for use once `out` is open: from then on the destination is this call's own file and
    // may be unlinked. `err` is captured before unlink can change errno.
    auto abandon = [&](int err, const char* what) {
        ::unlink(to.c_str());
        fail(err, what);
    };
    // copy_file_range first (it may share blocks); kernels that refuse it
    // between file systems get sendfile, which copies in the kernel too.
    bool useSendfile = false;
    // Null offsets make both calls advance the descriptors' own positions, so a short copy, or the
    // switch to sendfile, carries on where the last call stopped. Zero means the end of the
    // source.
    for (;;) {
        ssize_t n = useSendfile
                        ? ::sendfile(out.get(), in.get(), nullptr, 1 << 30)
                        : ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!useSendfile &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                useSendfile = true;
                continue;
            }
            abandon(errno, "cannot copy");
        }
    }
    // A delayed write error may show only at close, so this must come before the source is
    // unlinked.
    if (!out.closeNoThrow()) abandon(errno, "cannot finish copy");
    ::unlink(from.c_str());
}

}  // namespace

void FileManager::moveItem(const std::string& from, const std::string& to) {
    if (renameNoReplace(from, to) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without RENAME_NOREPLACE: the check and the rename
        // are then two steps.
        struct stat existing {};
        if (::lstat(to.c_str(), &existing) == 0) fail(EEXIST, "cannot move");
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        err = errno;
    }
    // EXDEV can come from either rename; any other error ends the move here.
    if (err != EXDEV) fail(err, "cannot move");
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail(errno, "cannot move");
    // Only regular files are copied. lstat doesn't follow links, so a symbolic link is refused
    // here, as a folder is.
    if (!S_ISREG(st.st_mode)) fail(EXDEV, "cannot move across file systems");
    copyAcross(from, to);
}

void FileManager::removeItem(const std::string& at) {
    struct stat st {};
    // remove_all doesn't count a missing path as an error, so this check is what reports
    // noSuchFile. With lstat a dangling symbolic link still counts as present and can be removed.
    if (::lstat(at.c_str(), &st) != 0) fail(errno, "cannot remove");
    std::error_code ec;
    std::filesystem::remove_all(at, ec);
    if (ec) fail(ec.value(), "cannot remove");
}

}  // namespace zk
