#pragma once
// Error objects: a domain, a code and user information, raised as C++
// exceptions. Errors of other types that know their platform form implement
// BridgedError; toPlatformError() applies the standard conversion to any
// exception.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "Foundation/Value.h"

namespace zk {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

// Codes of the general domain used by the system.
namespace CocoaError {
inline constexpr std::int64_t noSuchFile = 4;
inline constexpr std::int64_t fileWriteUnknown = 512;
inline constexpr std::int64_t fileWriteNoPermission = 513;
inline constexpr std::int64_t fileWriteFileExists = 516;
inline constexpr std::int64_t fileWriteOutOfSpace = 640;
inline constexpr std::int64_t userCancelled = 3072;
inline constexpr std::int64_t coderReadCorrupt = 4864;
inline constexpr std::int64_t coderValueNotFound = 4865;
}  // namespace CocoaError

class PlatformError : public std::exception {
  public:
    PlatformError(std::string domain, std::int64_t code, Dictionary userInfo = {});

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const Dictionary& userInfo() const { return userInfo_; }
    // The description in the user information, or a generic sentence naming
    // domain and code.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    std::string domain_;
    std::int64_t code_;
    Dictionary userInfo_;
    std::string what_;
};

// Implemented by error types that are not PlatformErrors but have a
// platform form of their own (decoding errors, client errors).
class BridgedError {
  public:
    virtual ~BridgedError() = default;
    virtual PlatformError platformError() const = 0;
};

// The error a task raises when it was cancelled.
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "CancellationError()"; }
};

// The standard conversion of any error into an error object: a PlatformError
// stays itself, a BridgedError gives its own form, anything else becomes a
// generic error carrying its text as the description.
PlatformError toPlatformError(std::exception_ptr error);

// The text an error shows in a log line or message.
std::string describe(std::exception_ptr error);

}  // namespace zk
