#pragma once
// Base64 of RFC 4648, standard alphabet, with padding.

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Value.h"

namespace zk {

std::string base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of four, every character must be of
// the alphabet, and "=" may only pad the last group (one or two of them).
// White space and line breaks are rejected, not skipped. None on any fault.
std::optional<Data> base64Decode(std::string_view text);

}  // namespace zk
