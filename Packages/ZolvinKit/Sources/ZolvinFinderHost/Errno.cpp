/*
 * Maps a provider error to an errno by its domain first and its code second, then derives the
 * offline test from that errno, so the two cannot disagree.
 */
#include "Errno.h"

#include <cerrno>

#include "FileProvider/FileProviderError.h"
#include "URLLoading/URLError.h"

namespace zk::host {

int errnoFor(const zk::PlatformError& error) {
    namespace code = zk::fp::ErrorCode;
    // A code is compared only within its own domain, as the same number can mean something else in
    // another.
    if (error.domain() == zk::fp::kErrorDomain) {
        switch (error.code()) {
            case code::noSuchItem:
                // Mount's rereadAll takes ENOENT as proof that a folder is gone and removes it
                // from the replica, so a passing failure must not map here.
                return ENOENT;
            case code::filenameCollision:
                return EEXIST;
            case code::directoryNotEmpty:
                return ENOTEMPTY;
            case code::insufficientQuota:
                return ENOSPC;
            case code::serverUnreachable:
                return EHOSTDOWN;
            case code::syncAnchorExpired:
                return ESTALE;
            case code::excludedFromSync:
                return EPERM;
            case code::providerNotFound:
                return ENODEV;
            default:
                return EIO;
        }
    }
    if (error.domain() == zk::kCocoaErrorDomain) {
        switch (error.code()) {
            case zk::CocoaError::userCancelled:
                return EINTR;
            case zk::CocoaError::fileWriteNoPermission:
                return EACCES;
            default:
                return EIO;
        }
    }
    if (error.domain() == zk::kURLErrorDomain) {
        switch (error.code()) {
            case zk::URLError::timedOut:
                return ETIMEDOUT;
            case zk::URLError::cannotConnectToHost:
            case zk::URLError::networkConnectionLost:
            case zk::URLError::cannotFindHost:
                return EHOSTDOWN;
            case zk::URLError::cancelled:
                return EINTR;
            default:
                return EIO;
        }
    }
    return EIO;
}

// A URL timedOut becomes ETIMEDOUT and so gives true; a code newly mapped to either errno would
// also make Mount's failure() mark the phone offline.
bool meansOffline(const zk::PlatformError& error) {
    int e = errnoFor(error);
    return e == EHOSTDOWN || e == ETIMEDOUT;
}

}  // namespace zk::host
