#pragma once
// Text as the records compare it: Unicode canonical equivalence, otherwise
// exact; and lossy UTF-8 decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace zk {

// True when a and b are the same text under canonical equivalence (a
// composed and a decomposed accented letter are equal). Case-sensitive.
bool canonicallyEqual(std::string_view a, std::string_view b);
// A hash consistent with canonicallyEqual.
std::size_t canonicalHash(std::string_view text);
// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

}  // namespace zk
