#pragma once
// Phone names as Linux path components, and back.
//
// A phone may hold names a Linux path component cannot: "/" inside, NUL,
// ".", "..", the empty name, more than 255 bytes. They are shown escaped:
//   - "/" is "%2F", NUL is "%00";
//   - "." is "%2E", ".." is "%2E%2E", the empty name is "%";
//   - a "%" that would read as an escape (followed by two hex digits or by
//     "~", or the whole name) is "%25"; every other "%" stays as it is, so "100% sure" shows
//     unchanged;
//   - a name longer than 255 bytes once escaped is cut at a character
//     boundary and ends in "%~" and 16 hex digits of a hash of the full name.
// Every phone name gets a distinct local name. phoneName() reverses all but
// the cut names, which only the replica can map back (it keeps both).

#include <optional>
#include <string>
#include <string_view>

namespace zk::host {

inline constexpr std::size_t kMaxLocalName = 255;

std::string localName(std::string_view phoneName);

// The phone name a local name stands for; none for a cut name (it ends in
// "%~" and a hash) and for names localName() never gives.
std::optional<std::string> phoneName(std::string_view localName);

// 16 lower-case hex digits of the 64-bit FNV-1a hash of `text`: a short,
// stable stand-in for a long text in a file name (cut names, the control
// socket of a mount point). Not for anything an adversary may choose.
std::string hashHex(std::string_view text);

}  // namespace zk::host
