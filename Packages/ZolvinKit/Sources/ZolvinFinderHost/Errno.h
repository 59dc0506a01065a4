#pragma once
// The errno a program sees for each error the provider answers with.
//
//   File Provider domain
//     noSuchItem            ENOENT     the item is gone from the phone
//     filenameCollision     EEXIST     the name is taken in that folder
//     directoryNotEmpty     ENOTEMPTY  rmdir is never recursive
//     insufficientQuota     ENOSPC     the phone is full
//     serverUnreachable     EHOSTDOWN  the phone cannot be reached
//     syncAnchorExpired     ESTALE     (only the change poller sees it)
//     excludedFromSync      EPERM      the provider never sends such items
//     providerNotFound      ENODEV     the domain has no usable set-up
//   General domain
//     userCancelled         EINTR
//     fileWriteNoPermission EACCES     the service refused the token or the act
//     fileWriteUnknown      EIO        the phone failed (5xx, unexpected status)
//     coder errors          EIO        the answer could not be read
//   URL domain
//     timedOut              ETIMEDOUT
//     cannot find / connect to host, connection lost    EHOSTDOWN
//     cancelled             EINTR
//   anything else           EIO

#include "Foundation/Error.h"

namespace zk::host {

int errnoFor(const zk::PlatformError& error);

// True for the errors that mean the phone cannot be reached now.
bool meansOffline(const zk::PlatformError& error);

}  // namespace zk::host
