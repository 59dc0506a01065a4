#pragma once
// zolvin-finder's mount, unmount and status: the phone as a folder of this
// computer, served by a daemon (or in the foreground) through the host
// module ZolvinFinderHost.

#include <functional>
#include <string>
#include <vector>

#include "DomainSetup.h"
#include "HostCalls.h"

namespace zolvin::finder {

const std::vector<HostCommand>& mountCommands();
const HostCommand* findMountCommand(const std::string& name);
// Whether the command needs the domain options (mount does; unmount and
// status find the mount's daemon from the mount point).
bool mountCommandNeedsDomain(const std::string& name);

// Returns the exit status: 0 done, 1 failed (one line on stderr). Throws
// UsageError for bad arguments.
int runMountCommand(const std::string& command, const std::vector<std::string>& args,
                    const std::function<DomainSetup()>& domain);

}  // namespace zolvin::finder
