#include "Token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "FileSystem.h"

namespace zolvin::service {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Walk the expected length whatever the given one is, so that the time
    // reveals nothing but the lengths.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        diff |= x ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

std::string randomToken() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot get random bytes: ") +
                                     std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

namespace {

void writeSecret(const std::filesystem::path& path, const std::string& token) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside the target and renamed over it, so that a reader never
    // sees half a token and the file never exists with wider permissions.
    auto temp = path;
    temp += ".new";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0)
        throw std::runtime_error("cannot write the token file " + path.string() + ": " +
                                 std::strerror(errno));
    std::string line = token + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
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
        std::ifstream in(*file, std::ios::binary);
        std::string line;
        if (!in || !std::getline(in, line))
            throw std::runtime_error("cannot read the token file " + file->string());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty())
            throw std::runtime_error("the token file " + file->string() + " is empty");
        return {line, {}};
    }
    if (environment && *environment) return {environment, {}};
    TokenChoice choice{randomToken(), file ? *file : fallbackFile};
    writeSecret(choice.writtenTo, choice.token);
    return choice;
}

}  // namespace zolvin::service
