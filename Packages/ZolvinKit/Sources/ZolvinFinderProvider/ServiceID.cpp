/*
 * Translates identifiers by swapping only the two spellings of the root, and turns an absent
 * client into the unreachable error.
 */
#include "ServiceID.h"

#include "FinderClientError.h"

#include "FinderConstants.h"

namespace zolvin {

std::string serviceID(const zk::fp::ItemIdentifier& identifier) {
    if (identifier == zk::fp::ItemIdentifier::rootContainer())
        return std::string(FinderAPI::kRootID);
    return identifier.rawValue;
}

zk::fp::ItemIdentifier hostIdentifier(std::string_view id) {
    if (id == FinderAPI::kRootID) return zk::fp::ItemIdentifier::rootContainer();
    return zk::fp::ItemIdentifier(std::string(id));
}

// Returns a copy, which shares the session object with the original.
FinderClient requireClient(const std::optional<FinderClient>& client) {
    if (!client) throw FinderClientError::unreachable();
    return *client;
}

}  // namespace zolvin
