/*
 * Builds a URL loading error from its code. The constructor passes PlatformError the domain, the
 * code and a dictionary that userInfoFor fills with describeCode's text and, when there is one,
 * the caller's detail.
 */
#include "URLLoading/URLError.h"

namespace zk {

namespace {

const char* describeCode(URLError::Code code) {
    switch (code) {
        case URLError::cancelled:
            return "cancelled";
        // Shares its text with unsupportedURL, so only the code, -1000 against -1002, tells the
        // two apart.
        case URLError::badURL:
            return "unsupported URL";
        case URLError::timedOut:
            return "The request timed out.";
        case URLError::unsupportedURL:
            return "unsupported URL";
        case URLError::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLError::cannotConnectToHost:
            return "Could not connect to the server.";
        case URLError::networkConnectionLost:
            return "The network connection was lost.";
        case URLError::badServerResponse:
            return "The server returned an invalid response.";
        case URLError::fileDoesNotExist:
            return "The requested file does not exist.";
        case URLError::fileIsDirectory:
            return "The requested file is a directory.";
        case URLError::noPermissionsToReadFile:
            return "The file cannot be read.";
        case URLError::cannotCreateFile:
            return "The file could not be created.";
        case URLError::cannotOpenFile:
            return "The file could not be opened.";
        case URLError::cannotWriteToFile:
            return "The file could not be written.";
        // With no default label, a compiler that checks enum switches can point out a new code
        // without a text. Unknown, and a number cast to Code that matches no case, get the text
        // below the switch.
        case URLError::unknown:
            break;
    }
    return "An unknown error occurred.";
}

Dictionary userInfoFor(URLError::Code code, std::string detail) {
    Dictionary info{{kLocalizedDescriptionKey, Value(describeCode(code))}};
    // An empty detail adds no key: a plain timedOut carries its description alone.
    if (!detail.empty()) info.emplace("NSDebugDescription", Value(std::move(detail)));
    return info;
}

}  // namespace

URLError::URLError(Code code, std::string detail)
    : PlatformError(kURLErrorDomain, code, userInfoFor(code, std::move(detail))) {}

}  // namespace zk
