#pragma once
// zolvin-finder's mount, unmount and status: the phone as a folder of this
// computer, served by a daemon (or in the foreground) through the host
// module ZolvinFinderHost.

#include <chrono>
#include <cstdint>
#include <string>

#include "HostCalls.h"

namespace zolvin::finder {

// The handlers of the command table's mount, unmount and status rows. Each
// returns the exit status: 0 done, 1 failed (one line on stderr).
int runMount(CommandContext& context);
int runUnmount(CommandContext& context);
int runStatus(CommandContext& context);

// "512M", "4G", "1.5GiB", "1048576": bytes. Throws UsageError.
std::uint64_t parseSize(const std::string& text);
// The path made absolute and normal (as given when that fails).
std::string absolutePath(const std::string& path);
// Seconds, more than 0 and at most a day. Throws UsageError naming the command.
std::chrono::milliseconds parsePoll(const std::string& command, const std::string& text);

}  // namespace zolvin::finder
