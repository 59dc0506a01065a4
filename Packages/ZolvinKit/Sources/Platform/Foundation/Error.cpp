/*
 * Gives errors their text and turns an exception of any type into a PlatformError. Both free
 * functions try known types in turn and end in a fixed answer for the rest.
 */
#include "Foundation/Error.h"

namespace zk {

PlatformError::PlatformError(std::string domain, std::int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {
    // Stored because what() hands out a pointer into it; built once the members it reads are set.
    what_ = localizedDescription();
}

std::string PlatformError::localizedDescription() const {
    if (auto it = userInfo_.find(kLocalizedDescriptionKey); it != userInfo_.end()) {
        if (auto text = it->second.text()) return *text;
    }
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) +
           ".)";
}

PlatformError toPlatformError(std::exception_ptr error) {
    // PlatformError and CancellationError are std::exceptions too, so they must be tested before
    // the general case.
    if (const auto* e = exceptionAs<PlatformError>(error)) return *e;
    if (const auto* e = exceptionAs<BridgedError>(error)) return e->platformError();
    if (exceptionAs<CancellationError>(error)) return PlatformError("Swift.CancellationError", 1);
    if (const auto* e = exceptionAs<std::exception>(error))
        return PlatformError("zk.GenericError", 1, {{kLocalizedDescriptionKey, Value(e->what())}});
    // A null exception pointer matches no type and ends here as well.
    return PlatformError("zk.GenericError", 1);
}

std::string describe(std::exception_ptr error) {
    if (const auto* e = exceptionAs<PlatformError>(error)) return e->localizedDescription();
    if (const auto* e = exceptionAs<std::exception>(error)) return e->what();
    return "unknown error";
}

}  // namespace zk
