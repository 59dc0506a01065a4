/*
 * Compares and hashes text by its canonical decomposition, and checks or repairs UTF-8. ASCII text
 * takes a shortcut, since decomposition leaves it unchanged. Equality and hash must keep using the
 * same decomposed form, or equal texts could land in different hash buckets.
 */
#include "Foundation/Text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace zk {

namespace {

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// NFD of s; text that is not valid UTF-8 is compared by its bytes.
std::string decomposed(std::string_view s) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    // Falling back to the raw bytes keeps comparison and hashing defined for malformed input.
    if (n < 0) return std::string(s);
    // utf8proc allocates the result with malloc, so it is released with free, even if building the
    // string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both must be ASCII for this shortcut: the Kelvin sign U+212A is not, yet it decomposes to a
    // plain "K".
    if (isASCII(a) && isASCII(b)) return false;
    return decomposed(a) == decomposed(b);
}

std::size_t canonicalHash(std::string_view text) {
    // The standard guarantees that string and string_view hash alike for the same characters, so
    // this agrees with the decomposed branch below.
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(decomposed(text));
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                                  static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
        if (n < 0) return false;
        // With input left, a successful call consumes at least one byte, so the loop ends.
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Maximal subpart of an ill-formed sequence: take the longest prefix
        // that could still begin a valid sequence, replace it by one U+FFFD.
        std::size_t need = (c >= 0xC2 && c <= 0xDF)   ? 2
                           : (c >= 0xE0 && c <= 0xEF) ? 3
                           : (c >= 0xF0 && c <= 0xF4) ? 4
                                                      : 0;
        // Stray continuation bytes and the leads C0, C1 and F5 to FF cannot begin a sequence; each
        // is replaced by itself.
        if (need == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < need && i + k < bytes.size(); ++k) {
            unsigned char d = static_cast<unsigned char>(bytes[i + k]);
            // The narrower ranges for the second byte shut out overlong forms (E0, F0), surrogates
            // (ED) and values above U+10FFFF (F4).
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (d < lo || d > hi) break;
        }
        if (k == need) {
            out.append(bytes.substr(i, need));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Moves past the accepted prefix only. For E2 82 41, k stops at 2, one U+FFFD is written,
        // and 41 is read next as the letter A.
        i += k;
    }
    return out;
}

}  // namespace zk
