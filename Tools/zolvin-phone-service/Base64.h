#pragma once
// Base64 with the standard alphabet and padding, in one line (RFC 4648).

#include <string>
#include <string_view>

namespace zolvin::service {

std::string base64Encode(std::string_view bytes);

}  // namespace zolvin::service
