/*
 * Chooses the service's access token, stores a newly made one on disk, and compares a presented
 * token with the expected one. The choice stops at the first source that applies, and only the
 * last of them, a random token, leads to a write. That write finishes before the choice is
 * returned, so a failed one throws and no token is handed out.
 */
#include "Token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Foundation/FileDescriptor.h"

namespace zolvin::service {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Walk the expected length whatever the given one is, so that the time
    // reveals nothing but the lengths.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Zeros stand in for the missing end of a shorter `a`. They cannot make it equal, since
        // diff already starts at 1 and bits are only ever added.
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        diff |= x ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

namespace {

void writeSecret(const std::filesystem::path& path, const std::string& token) {
    std::error_code ec;
    // The error is dropped here because a missing folder makes the open below fail, and that is
    // reported.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside the target and renamed over it, so that a reader never
    // sees half a token and the file never exists with wider permissions.
    auto temp = path;
    temp += ".new";
    zk::FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode given to open counts only when the file is created; a leftover ".new" file would
    // keep its old one.
    if (!fd || ::fchmod(fd.get(), 0600) != 0)
        throw std::runtime_error("cannot write the token file " + path.string() + ": " +
                                 std::strerror(errno));
    std::string line = token + "\n";
    // The data is flushed before the rename, so that a crash does not leave the final name on an
    // incomplete file.
    if (zk::writeFull(fd.get(), line.data(), line.size()) < 0 || ::fsync(fd.get()) != 0 ||
        !fd.closeNoThrow() || ::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, as unlink may change errno.
        int saved = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write the token file " + path.string() + ": " +
                                 std::strerror(saved));
    }
}

}  // namespace

TokenChoice chooseToken(const std::optional<std::filesystem::path>& file, const char* environment,
                        const std::filesystem::path& fallbackFile) {
    if (file && std::filesystem::exists(*file)) {
        TokenChoice choice{zk::readTokenFile(file->string()), {}, {}};
        struct stat st {};
        if (::stat(file->c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            char mode[8];
            // For mode 0644, the test against 077 leaves 044, and the text is "0644".
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            choice.warning = "warning: the token file " + file->string() + " has mode " + mode +
                             " and can be read by other users; run chmod 600 on it";
        }
        return choice;
    }
    if (environment && *environment) return {environment, {}, {}};
    TokenChoice choice{randomToken(), file ? *file : fallbackFile, {}};
    writeSecret(choice.writtenTo, choice.token);
    return choice;
}

}  // namespace zolvin::service
