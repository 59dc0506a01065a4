#pragma once
// zolvin-finder's mount, unmount and status: the phone as a folder of this
// computer, served by a daemon (or in the foreground) through the host
// module ZolvinFinderHost.

#include "HostCalls.h"

namespace zolvin::finder {

// The handlers of the command table's mount, unmount and status rows. Each
// returns the exit status: 0 done, 1 failed (one line on stderr).
int runMount(CommandContext& context);
int runUnmount(CommandContext& context);
int runStatus(CommandContext& context);

}  // namespace zolvin::finder
