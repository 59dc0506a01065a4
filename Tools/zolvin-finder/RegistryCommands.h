#pragma once
// zolvin-finder's registry of domains and the mounter that keeps them
// mounted: `domain add|list|remove`, `mounter`, and `status` without a mount
// point.

#include "HostCalls.h"

namespace zolvin::finder {

// The handlers of the command table's domain and mounter rows.
int runDomain(CommandContext& context);
int runMounter(CommandContext& context);

// Every registered domain, mounted or not, online or not, as one JSON object.
int registryStatus();

}  // namespace zolvin::finder
