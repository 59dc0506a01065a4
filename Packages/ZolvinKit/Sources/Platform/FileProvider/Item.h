#pragma once
// The item interface: what the host reads of every item handed to it, and of
// the templates it passes into creation and modification.

#include <cstdint>
#include <optional>
#include <string>

#include "FileProvider/FileProviderTypes.h"
#include "Foundation/Value.h"
#include "UniformTypes/UTType.h"

namespace zk::fp {

// Properties are read from any thread; implementations must be safe for
// concurrent reads (immutable items are).
//
// The optional properties return none when the item does not offer them: a
// caller cannot tell "not offered" from "offered without a value" for
// documentSize and the dates, and never needs to.
class Item : public Object {
  public:
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;

    virtual std::optional<UTType> contentType() const { return std::nullopt; }
    // Size in bytes of a file's contents.
    virtual std::optional<std::uint64_t> documentSize() const { return std::nullopt; }
    // Seconds since 1970.
    virtual std::optional<double> creationDate() const { return std::nullopt; }
    virtual std::optional<double> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<ItemVersion> itemVersion() const { return std::nullopt; }
    virtual std::optional<ItemCapabilities> capabilities() const { return std::nullopt; }
};

}  // namespace zk::fp
