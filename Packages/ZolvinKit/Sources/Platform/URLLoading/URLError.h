#pragma once
// The errors of URL loading: domain "NSURLErrorDomain", the platform's codes.

#include <cstdint>
#include <string>

#include "Foundation/Error.h"

namespace zk {

class URLError : public PlatformError {
  public:
    enum Code : std::int64_t {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        badServerResponse = -1011,
        fileDoesNotExist = -1100,
        fileIsDirectory = -1101,
        noPermissionsToReadFile = -1102,
        cannotCreateFile = -3000,
        cannotOpenFile = -3001,
        cannotWriteToFile = -3003,
    };

    // detail, when given, is kept under NSDebugDescription; it must not hold
    // secrets (request headers are never put there).
    explicit URLError(Code code, std::string detail = {});

    Code errorCode() const { return static_cast<Code>(code()); }
};

}  // namespace zk
