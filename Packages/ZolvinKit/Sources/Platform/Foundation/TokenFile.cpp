/*
 * Reads an access token from a bounded file and generates new ones from kernel randomness. Both
 * report failure as std::runtime_error, and the texts give the path or the system's reason but no
 * file contents.
 */
#include "Foundation/TokenFile.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Foundation/FileDescriptor.h"

namespace zk {

std::string readTokenFile(const std::string& path) {
    std::string contents;
    try {
        contents = readFileLimited(path, kTokenFileLimit);
    } catch (const std::system_error& e) {
        if (e.code().value() == EFBIG)
            throw std::runtime_error("the token file " + path + " is larger than " +
                                     std::to_string(kTokenFileLimit) + " bytes");
        throw std::runtime_error("cannot read the token file " + path + ": " +
                                 std::strerror(e.code().value()));
    }
    // "abc\r\nxyz" becomes "abc". The size limit has already been applied to the whole file, while
    // the two checks below see only this first line, so a leading line break counts as empty.
    if (auto end = contents.find_first_of("\r\n"); end != std::string::npos) contents.resize(end);
    if (contents.empty()) throw std::runtime_error("the token file " + path + " is empty");
    if (contents.find('\0') != std::string::npos)
        throw std::runtime_error("the token file " + path + " holds a NUL byte");
    return contents;
}

std::string randomToken() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until the buffer is full.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot get random bytes: ") +
                                     std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3f", giving two digits for each byte.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

}  // namespace zk
