#pragma once
// The one translation of the errors the provider's tasks raise into the
// error objects the host understands. Applied once, at the host boundary.
// Pure and thread-safe; translating a translated error gives it back
// unchanged.

#include <exception>

#include "FinderClientError.h"
#include "Foundation/Error.h"

namespace zolvin {

// Cancellation of a transfer: NSCocoaErrorDomain 3072. A client error: its
// File Provider or Cocoa counterpart. An error object: itself. Anything
// else: the platform's standard conversion (decoding errors become
// NSCocoaErrorDomain 4865 or 4864).
zk::PlatformError forFileProvider(const std::exception_ptr& error);
zk::PlatformError forFileProvider(const FinderClientError& error);

}  // namespace zolvin
