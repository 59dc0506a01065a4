#pragma once
// The two directions between the host's item identifiers and the service's
// identifier texts. Only the root is translated; comparisons are exact.

#include <string>
#include <string_view>

#include "FileProvider/FileProviderTypes.h"

namespace zolvin {

// The root container becomes "root"; every other identifier (the working
// set's and the trash's included) is its own text.
std::string serviceID(const zk::fp::ItemIdentifier& identifier);

// "root" becomes the root container; every other text is the identifier.
zk::fp::ItemIdentifier hostIdentifier(std::string_view serviceID);

}  // namespace zolvin
