#pragma once
// The fixed words of the protocol with the phone file service.

#include <string_view>

namespace zolvin {

namespace FinderAPI {

inline constexpr std::string_view kRootID = "root";
inline constexpr std::string_view kTokenHeader = "X-Zolvin-Token";
inline constexpr std::string_view kEntryHeader = "X-Zolvin-Entry";
inline constexpr std::string_view kPortKey = "port";
inline constexpr std::string_view kTokenKey = "token";
// The header in which the service gives the reason of a 409 answer.
inline constexpr std::string_view kReasonHeader = "X-Zolvin-Reason";

// True for the housekeeping files that macOS and Finder drop into
// folders. Takes one bare name; exact, case-sensitive comparison.
bool isFinderMetadata(std::string_view name);

}  // namespace FinderAPI

}  // namespace zolvin
