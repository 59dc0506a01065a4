/*
 * Encodes bytes as percent escapes under a caller's set, and decodes them strictly. Both
 * directions work on bytes, not characters, so a multi-byte UTF-8 character becomes one escape per
 * byte.
 */
#include "Foundation/PercentEncoding.h"

namespace zk {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void appendPercentEncoded(std::string& out, std::string_view text,
                          const PercentEncodingSet& leaveAsIs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // The set's table is indexed by this value; a plain char may be negative for bytes above
        // 0x7F.
        auto byte = static_cast<unsigned char>(c);
        if (leaveAsIs.leavesAsIs(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

std::string percentEncode(std::string_view text, const PercentEncodingSet& leaveAsIs) {
    std::string out;
    out.reserve(text.size());
    appendPercentEncoded(out, text, leaveAsIs);
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Fewer than three bytes left, as in "ab%4", cannot hold an escape; this also keeps the
        // two reads below in bounds.
        if (text.size() - i < 3) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return out;
}

}  // namespace zk
