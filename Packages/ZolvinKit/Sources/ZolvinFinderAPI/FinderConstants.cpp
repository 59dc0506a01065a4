/*
 * Tells housekeeping names from ordinary ones: a listed prefix is enough, as in "._photo.jpg",
 * while the other names must match in full, so ".hidden2" does not count.
 */
#include "FinderConstants.h"

#include <array>

namespace zolvin {

bool FinderAPI::isFinderMetadata(std::string_view name) {
    static constexpr std::array<std::string_view, 2> prefixes{"._", ".ql_"};
    static constexpr std::array<std::string_view, 7> names{
        ".DS_Store",       ".localized", ".hidden",   ".metadata_never_index",
        ".Spotlight-V100", ".Trashes",   ".fseventsd"};
    for (auto p : prefixes)
        if (name.starts_with(p)) return true;
    for (auto n : names)
        if (name == n) return true;
    return false;
}

}  // namespace zolvin
