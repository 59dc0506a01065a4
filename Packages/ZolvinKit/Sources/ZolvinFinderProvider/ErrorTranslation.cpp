/*
 * Turns whatever a phone call threw into the platform error handed on to the file provider side.
 * The exception overload sorts by type and passes client errors to the other overload, which picks
 * a code by kind.
 */
#include "ErrorTranslation.h"

#include <memory>

#include "FileProvider/FileProviderError.h"
#include "ProviderItem.h"

namespace zolvin {

// The final fallback calls toPlatformError directly; going through the exception_ptr overload
// would lead straight back here and recurse without end.
zk::PlatformError forFileProvider(const FinderClientError& error) {
    namespace code = zk::fp::ErrorCode;
    using Case = FinderClientError::Case;
    switch (error.kind()) {
        case Case::collision:
            // With the entry known, the error carries the item already holding the name; without
            // it, only the bare collision code is returned.
            if (const auto& existing = error.existingEntry())
                return zk::fp::errorForCollision(std::make_shared<const ProviderItem>(*existing));
            return zk::fp::error(code::filenameCollision);
        case Case::server:
            // Plain concatenation: the message is the service's text as is.
            return zk::PlatformError(
                zk::kCocoaErrorDomain, zk::CocoaError::fileWriteUnknown,
                {{zk::kLocalizedDescriptionKey,
                  zk::Value("The phone couldn't do that (" + std::to_string(error.status()) + " " +
                            error.message() + ").")}});
        case Case::unreachable:
            return zk::fp::error(code::serverUnreachable);
        case Case::notFound:
            return zk::fp::error(code::noSuchItem);
        case Case::notEmpty:
            return zk::fp::error(code::directoryNotEmpty);
        case Case::anchorExpired:
            return zk::fp::error(code::syncAnchorExpired);
        case Case::noSpace:
            return zk::fp::error(code::insufficientQuota);
        // Unlike its neighbours, this one is in the Cocoa domain, so code comparing only file
        // provider codes won't match it.
        case Case::notAllowed:
            return zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::fileWriteNoPermission);
    }
    // Every case returns above; a new case must be added to the switch.
    return zk::toPlatformError(std::make_exception_ptr(error));
}

zk::PlatformError forFileProvider(const std::exception_ptr& error) {
    if (zk::exceptionAs<zk::CancellationError>(error))
        return zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::userCancelled);
    if (const auto* e = zk::exceptionAs<FinderClientError>(error)) return forFileProvider(*e);
    // Already in the target form, so its domain, code and user info are kept unchanged.
    if (const auto* e = zk::exceptionAs<zk::PlatformError>(error)) return *e;
    return zk::toPlatformError(error);
}

}  // namespace zolvin
