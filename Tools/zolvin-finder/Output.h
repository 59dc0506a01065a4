#pragma once
// The JSON forms zolvin-finder prints: items, errors, progress objects.
// Scripts parse them, so keys and shapes are a contract.

#include <memory>

#include "FileProvider/Item.h"
#include "Foundation/Error.h"
#include "Foundation/Progress.h"
#include "JSON/JSONWriter.h"

namespace zolvin::finder {

// {"itemIdentifier", "parentItemIdentifier", "filename", "contentType",
//  "documentSize", "creationDate", "contentModificationDate",
//  "contentVersion", "metadataVersion", "capabilities"}
void writeItem(zk::JSONWriter& out, const zk::fp::Item& item);
// null for a null item.
void writeItem(zk::JSONWriter& out, const std::shared_ptr<const zk::fp::Item>& item);
// {"domain", "code", "userInfo"}: a colliding item as an item object, every
// other value as text (numbers and booleans in their JSON form).
void writeError(zk::JSONWriter& out, const zk::PlatformError& error);
void writeError(zk::JSONWriter& out, const std::optional<zk::PlatformError>& error);
// {"total", "completed", "cancelled"}
void writeProgress(zk::JSONWriter& out, const zk::Progress& progress);

}  // namespace zolvin::finder
