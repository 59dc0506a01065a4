#pragma once
// Error objects: a domain, a code and user information, raised as C++
// exceptions. Errors of other types that know their platform form implement
// BridgedError; toPlatformError() applies the standard conversion to any
// exception.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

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
inline constexpr std::int64_t featureUnsupported = 3328;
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

// The exception held by `error` when it is an E (E itself or a class derived
// from it, as `catch (const E&)` would match), else nullptr. The pointer
// lives as long as `error` does. Classifies without rethrowing on libstdc++
// (the way folly's exception_wrapper does); elsewhere it rethrows once.
//   if (auto* e = zk::exceptionAs<FinderClientError>(failure)) use(e->kind());
template <typename E>
const E* exceptionAs(const std::exception_ptr& error) noexcept {
    if (!error) return nullptr;
#if defined(__GLIBCXX__) && defined(__cpp_rtti)
    // libstdc++'s exception_ptr is one pointer to the thrown object, and
    // type_info::__do_catch is what its personality routine asks to match a
    // handler: it says whether E catches the thrown type and adjusts the
    // pointer to the E inside the object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const std::type_info* thrown = error.__cxa_exception_type();
    void* object = *reinterpret_cast<void* const*>(&error);
    if (thrown && typeid(E).__do_catch(thrown, &object, 1)) return static_cast<const E*>(object);
    return nullptr;
#else
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
#endif
}

// The standard conversion of any error into an error object: a PlatformError
// stays itself, a BridgedError gives its own form, anything else becomes a
// generic error carrying its text as the description.
PlatformError toPlatformError(std::exception_ptr error);

// The text an error shows in a log line or message.
std::string describe(std::exception_ptr error);

}  // namespace zk
