#pragma once
// The fixed words of the protocol with the phone file service.

#include <string_view>

namespace zolvin {

struct FinderAPI {
    FinderAPI() = delete;

    static constexpr std::string_view rootID = "root";
    static constexpr std::string_view tokenHeader = "X-Zolvin-Token";
    static constexpr std::string_view entryHeader = "X-Zolvin-Entry";
    static constexpr std::string_view portKey = "port";
    static constexpr std::string_view tokenKey = "token";
    // The header in which the service gives the reason of a 409 answer.
    static constexpr std::string_view reasonHeader = "X-Zolvin-Reason";

    // True for the housekeeping files that macOS and Finder drop into
    // folders. Takes one bare name; exact, case-sensitive comparison.
    static bool isFinderMetadata(std::string_view name);
};

}  // namespace zolvin
