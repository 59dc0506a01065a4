#pragma once
// The two directions between the host's item identifiers and the service's
// identifier texts (only the root is translated; comparisons are exact), and
// the client every request of the provider goes through.

#include <optional>
#include <string>
#include <string_view>

#include "FileProvider/FileProviderTypes.h"
#include "FinderClient.h"

namespace zolvin {

// The root container becomes "root"; every other identifier (the working
// set's and the trash's included) is its own text.
std::string serviceID(const zk::fp::ItemIdentifier& identifier);

// "root" becomes the root container; every other text is the identifier.
zk::fp::ItemIdentifier hostIdentifier(std::string_view serviceID);

// The client, or throws FinderClientError::unreachable() when the domain
// names no service.
FinderClient requireClient(const std::optional<FinderClient>& client);

}  // namespace zolvin
