#include "FileProvider/Domain.h"

#include <utility>

#include "Foundation/SharedSlot.h"

namespace zk::fp {

namespace {

// The installed lookup. A lookup is called without the slot's lock: it may be
// slow, or install another.
SharedSlot<ManagerLookup>& lookupSlot() {
    static SharedSlot<ManagerLookup> slot;
    return slot;
}

}  // namespace

std::shared_ptr<const Manager> managerForDomain(const Domain& domain) {
    auto lookup = lookupSlot().load();
    if (!lookup || !*lookup) return nullptr;
    return (*lookup)(domain);
}

ManagerLookup installManagerLookup(ManagerLookup lookup) {
    return lookupSlot().replace(std::move(lookup));
}

}  // namespace zk::fp
