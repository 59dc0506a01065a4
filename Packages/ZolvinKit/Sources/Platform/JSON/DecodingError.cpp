/*
 * Words a decoding failure once, at construction, and reuses that wording when the error is turned
 * into a platform error.
 */
#include "JSON/DecodingError.h"

namespace zk {

namespace {
const char* kindName(DecodingError::Kind k) {
    switch (k) {
        case DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    return "dataCorrupted";
}
}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string detail)
    : kind_(kind), codingPath_(std::move(codingPath)), detail_(std::move(detail)) {
    // Built here because what() is noexcept and hands out a pointer into this string. An empty
    // path, a failure at the top level, shows as <root>.
    what_ = std::string(kindName(kind_)) + " at " + (codingPath_.empty() ? "<root>" : codingPath_) +
            ": " + detail_;
}

PlatformError DecodingError::platformError() const {
    bool missing = kind_ == Kind::keyNotFound || kind_ == Kind::valueNotFound;
    std::string description =
        missing ? "The data couldn't be read because it is missing. "
                : "The data couldn't be read because it isn't in the correct format. ";
    // Four kinds shrink to two codes above, so the kind and path survive for the receiver only in
    // this bracketed text.
    description += "(" + what_ + ")";
    return PlatformError(kCocoaErrorDomain,
                         missing ? CocoaError::coderValueNotFound : CocoaError::coderReadCorrupt,
                         {{kLocalizedDescriptionKey, Value(description)}});
}

}  // namespace zk
