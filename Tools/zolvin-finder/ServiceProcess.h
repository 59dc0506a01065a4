#pragma once
// The reference phone service as a child process of the demo. Failures
// throw DemoFailure.

#include <sys/types.h>

#include <filesystem>

namespace zolvin::finder {

// $ZOLVIN_PHONE_SERVICE, else the service built beside this program, else
// the one on the PATH.
std::filesystem::path findService(const char* argv0);

struct Service {
    pid_t pid = -1;
    int port = 0;

    // Ends the service (SIGTERM) and waits for it.
    void stop();
};

// Starts the service on `root` on an ephemeral port and reads its first line
// for the port. With `keep` it runs in a session of its own, to outlive the
// demo.
Service startService(const std::filesystem::path& binary, const std::filesystem::path& root,
                     const std::filesystem::path& tokenFile, const std::filesystem::path& stateDir,
                     bool keep);

}  // namespace zolvin::finder
