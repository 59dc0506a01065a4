#pragma once
// The command line of zolvin-phone-service.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zolvin::service {

struct CommandLine {
    std::filesystem::path root;
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> tokenFile;
    std::optional<std::filesystem::path> stateDir;
    std::chrono::milliseconds latency{0};
    // The service's own defaults apply where these are not given.
    std::optional<std::chrono::milliseconds> headerTimeout;
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::optional<std::size_t> maxConnections;
    bool help = false;
};

struct ParsedCommandLine {
    std::optional<CommandLine> options;
    // Why the command line was refused, when it was.
    std::string error;
};

// Accepts "--name value" and "--name=value". --root is required unless
// --help is given.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

std::string usage();

// Where ids are kept for `root` when no --state-dir is given:
// $XDG_STATE_HOME/zolvin-phone-service/<key>, else
// $HOME/.local/state/zolvin-phone-service/<key>, where <key> is derived from
// the absolute path of the root so that each served folder has its own.
// Nothing when neither variable is set.
std::optional<std::filesystem::path> defaultStateDir(const std::filesystem::path& root,
                                                     const char* xdgStateHome, const char* home);

}  // namespace zolvin::service
