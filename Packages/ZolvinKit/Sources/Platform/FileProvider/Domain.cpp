#include "FileProvider/Domain.h"

#include <mutex>
#include <utility>

namespace zk::fp {

namespace {

struct Registry {
    std::mutex mutex;  // guards lookup
    std::shared_ptr<const ManagerLookup> lookup;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<const Manager> managerForDomain(const Domain& domain) {
    std::shared_ptr<const ManagerLookup> lookup;
    {
        std::lock_guard lock(registry().mutex);
        lookup = registry().lookup;
    }
    // Called without the mutex: a lookup may be slow or install another.
    if (!lookup || !*lookup) return nullptr;
    return (*lookup)(domain);
}

ManagerLookup installManagerLookup(ManagerLookup lookup) {
    auto next = lookup ? std::make_shared<const ManagerLookup>(std::move(lookup)) : nullptr;
    std::shared_ptr<const ManagerLookup> previous;
    {
        std::lock_guard lock(registry().mutex);
        previous = std::exchange(registry().lookup, std::move(next));
    }
    return previous ? *previous : ManagerLookup{};
}

}  // namespace zk::fp
