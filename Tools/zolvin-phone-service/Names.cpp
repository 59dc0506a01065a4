/*
 * Judges entry names by their bytes alone, without touching the disk; the acceptance test includes
 * the service-name test, so a reserved name is never accepted.
 */
#include "Names.h"

#include "Foundation/Text.h"

namespace zolvin::service {

bool isServiceName(std::string_view name) {
    return name.starts_with(partialPrefix);
}

bool isAcceptableName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    if (isServiceName(name)) return false;
    return zk::isValidUTF8(name);
}

}  // namespace zolvin::service
