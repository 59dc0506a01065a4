#pragma once
// Percent-encoding (RFC 3986, section 2.1): every byte outside a chosen set
// becomes '%' and two upper-case hexadecimal digits. The set is always given
// explicitly, since each use needs its own; '%' itself is never left as it is,
// so the result always decodes back to the input.
//
//   percentEncode("a b/é", PercentEncoding::urlUnreserved)     == "a%20b%2F%C3%A9"
//   percentEncode("org.example~1", PercentEncoding::fileName)  == "org.example%7E1"
//   percentEncode("tab\there 100%", PercentEncoding::visible)  == "tab%09here%20100%25"
//   percentDecode("a%20b")                                     == "a b"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

// The bytes that stay as they are. Built at compile time.
class PercentEncodingSet {
  public:
    // Letters and digits of ASCII, plus the bytes of `extra`.
    static constexpr PercentEncodingSet alphanumericsAnd(std::string_view extra) {
        PercentEncodingSet set;
        for (int c = 0; c < 256; ++c)
            set.plain_[c] =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (char c : extra) set.plain_[static_cast<unsigned char>(c)] = true;
        set.plain_['%'] = false;
        return set;
    }
    // Every byte except the C0 controls, space, DEL and the bytes of `extra`.
    static constexpr PercentEncodingSet allButControlsSpaceAnd(std::string_view extra) {
        PercentEncodingSet set;
        for (int c = 0; c < 256; ++c) set.plain_[c] = c > 0x20 && c != 0x7F;
        for (char c : extra) set.plain_[static_cast<unsigned char>(c)] = false;
        set.plain_['%'] = false;
        return set;
    }
    constexpr bool leavesAsIs(unsigned char byte) const { return plain_[byte]; }

  private:
    std::array<bool, 256> plain_{};
};

namespace PercentEncoding {
// RFC 3986's unreserved characters: A-Z a-z 0-9 - . _ ~ (query values, paths).
inline constexpr auto urlUnreserved = PercentEncodingSet::alphanumericsAnd("-._~");
// A-Z a-z 0-9 - . _ : safe as a file name on any file system and in a shell.
inline constexpr auto fileName = PercentEncodingSet::alphanumericsAnd("-._");
// Everything but controls, space and DEL, bytes above 0x7F included: keeps
// one record on one line of a tab- or space-separated text file.
inline constexpr auto visible = PercentEncodingSet::allButControlsSpaceAnd("");
}  // namespace PercentEncoding

std::string percentEncode(std::string_view text, const PercentEncodingSet& leaveAsIs);
// Appends the encoded form of `text` to `out`.
void appendPercentEncoded(std::string& out, std::string_view text,
                          const PercentEncodingSet& leaveAsIs);

// Decodes every "%XY" (hexadecimal digits of either case); every other byte
// stays. Nothing when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace zk
