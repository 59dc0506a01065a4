#include "Foundation/Error.h"

namespace zk {

PlatformError::PlatformError(std::string domain, std::int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {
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
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e;
    } catch (const BridgedError& e) {
        return e.platformError();
    } catch (const CancellationError&) {
        return PlatformError("Swift.CancellationError", 1);
    } catch (const std::exception& e) {
        return PlatformError("zk.GenericError", 1, {{kLocalizedDescriptionKey, Value(e.what())}});
    } catch (...) {
        return PlatformError("zk.GenericError", 1);
    }
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zk
