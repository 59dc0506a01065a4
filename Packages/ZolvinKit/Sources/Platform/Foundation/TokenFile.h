#pragma once
// The access token's file, read under one rule by both ends, and the one
// generator of new tokens. The token is a secret: no error text here holds
// it or any part of the file.

#include <cstddef>
#include <string>

namespace zk {

// A token file holds at most this many bytes.
inline constexpr std::size_t kTokenFileLimit = 4096;

// The token in the file at `path`: its first line, cut at the first CR or
// LF. Throws std::runtime_error, with a text naming the path and the reason,
// when the file cannot be read, holds more than kTokenFileLimit bytes (so
// /dev/zero or a stray large file fails at once, its memory bounded), or the
// token is empty or holds a NUL byte.
std::string readTokenFile(const std::string& path);

// A new token: 32 bytes from the kernel's random source, as 64 lower-case
// hexadecimal digits. A prefix of it is a fine random name. Throws
// std::runtime_error when the kernel gives no random bytes.
std::string randomToken();

}  // namespace zk
