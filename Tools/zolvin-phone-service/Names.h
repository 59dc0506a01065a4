#pragma once
// Which entry names a client may create, and which names on disk belong to
// the service itself.

#include <string_view>

namespace zolvin::service {

// Unfinished uploads are written under this prefix inside the target folder
// and renamed into place when complete; such names are never listed and
// never accepted from a client.
inline constexpr std::string_view partialPrefix = ".zolvin-partial-";

// True for a name a client may give a new or renamed entry: not empty, not
// "." or "..", no "/" and no NUL, well-formed UTF-8 (names travel as JSON
// text and must come back byte for byte), at most 255 bytes, and not in the
// service's own partial-upload namespace.
bool isAcceptableName(std::string_view name);

// True for names on disk that the service keeps out of every answer.
bool isServiceName(std::string_view name);

}  // namespace zolvin::service
