/*
 * Empties a directory tree depth first through open descriptors, then removes the emptied folder
 * by its name in the parent. Each level of the recursion tries all its entries and hands its first
 * error up, so a subfolder that could not be emptied stays while its siblings still go. Any error
 * from the contents ends the work before the folder's own name is touched.
 */
#include "Removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileSystem.h"

namespace zolvin::service {

namespace {

// Removes what `folder` holds; the first failure, after trying everything.
std::error_code removeContents(int folder) {
    std::error_code first;
    auto keep = [&first](std::error_code error) {
        if (error && !first) first = error;
    };
    std::error_code listError;
    for (const auto& entry : listNames(folder, listError)) {
        if (::unlinkat(folder, entry.c_str(), 0) == 0) continue;
        // Linux answers EISDIR when unlinkat without AT_REMOVEDIR meets a directory, so the failed
        // call itself tells folders from files and no stat is needed.
        if (errno != EISDIR) {
            keep(lastError());
            continue;
        }
        std::error_code openError;
        Fd child = openDirectoryAt(folder, entry, openError);
        if (!child) {
            keep(openError);
            continue;
        }
        std::error_code inner = removeContents(child.get());
        if (!inner && ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) != 0) inner = lastError();
        keep(inner);
    }
    // Comes last, so a listing error is reported only when no entry failed.
    keep(listError);
    return first;
}

}  // namespace

std::error_code removeFolderInPlace(int parent, const std::string& name, int folder) {
    if (auto error = removeContents(folder)) return error;
    struct stat mine {
    }, there{};
    if (::fstat(folder, &mine) != 0) return lastError();
    // Someone may have put another folder under the name meanwhile; that one
    // is not ours to remove.
    if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (there.st_dev != mine.st_dev || there.st_ino != mine.st_ino)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return lastError();
    return {};
}

}  // namespace zolvin::service
