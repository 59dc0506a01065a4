/*
 * Turns phone names into names a Linux folder can hold, and back. localName() escapes byte by byte
 * and cuts only a result that is still too long. phoneName() undoes the escapes, then runs
 * localName() on what it got and refuses the name if the two differ. So the two functions must
 * change together: an escape known to one and not to the other makes those names unreadable.
 */
#include "Names.h"

#include <cstdint>

namespace zk::host {

namespace {

constexpr std::string_view kCutMark = "%~";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Only for a character isHex() accepted; any other would fall through to the last line and give a
// meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// A '%' at i reads as the start of an escape.
bool escapeAt(std::string_view s, std::size_t i) {
    if (i + 1 < s.size() && s[i + 1] == '~') return true;
    return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string hashHex(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t h = fnv1a(text);
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 15];
    return out;
}

std::string localName(std::string_view name) {
    if (name.empty()) return "%";
    // "%" alone would read as the empty name.
    if (name == "%") return "%25";
    if (name == ".") return "%2E";
    if (name == "..") return "%2E%2E";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '/') {
            out += "%2F";
        } else if (c == '\0') {
            out += "%00";
        } else if (c == '%' && escapeAt(name, i)) {
            out += "%25";
        } else {
            out += c;
        }
    }
    if (out.size() <= kMaxLocalName) return out;

    std::string mark = std::string(kCutMark) + hashHex(name);
    // The mark is 2 + 16 = 18 bytes, so at most 237 bytes of the escaped name stay in front of it.
    std::size_t keep = kMaxLocalName - mark.size();
    // Cut before a UTF-8 continuation byte never; never inside an escape.
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    // With keep at 237 and "%2F" starting at 235, back = 2 finds the '%' and keep becomes 235, so
    // no half escape is left.
    for (std::size_t back = 1; back <= 2 && keep >= back; ++back)
        if (out[keep - back] == '%') keep -= back;
    out.resize(keep);
    return out + mark;
}

std::optional<std::string> phoneName(std::string_view local) {
    if (local == "%") return std::string();
    std::string out;
    out.reserve(local.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
        char c = local[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < local.size() && local[i + 1] == '~') return std::nullopt;
        // Decoding is generous here and the check at the end is strict: "%41" decodes to "A", but
        // localName("A") is "A", so "%41" is refused.
        if (i + 2 < local.size() && isHex(local[i + 1]) && isHex(local[i + 2])) {
            out += static_cast<char>(hexValue(local[i + 1]) * 16 + hexValue(local[i + 2]));
            i += 2;
        } else {
            out += '%';
        }
    }
    // Only names localName() gives are accepted back.
    if (localName(out) != local) return std::nullopt;
    return out;
}

}  // namespace zk::host
