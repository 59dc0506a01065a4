#pragma once
// The error of JSON decoding. It names what failed and where, as a coding
// path such as "items[3].size".

#include <string>

#include "Foundation/Error.h"

namespace zk {

class DecodingError : public std::exception, public BridgedError {
  public:
    enum class Kind {
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required value is null
        typeMismatch,   // a value of the wrong JSON type, or out of range
        dataCorrupted,  // not JSON, not UTF-8, too deep, a duplicate key, ...
    };

    DecodingError(Kind kind, std::string codingPath, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& codingPath() const { return codingPath_; }
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return what_.c_str(); }

    // Missing keys and values become NSCocoaErrorDomain 4865, wrong types and
    // corrupt data 4864, with a description naming the path.
    PlatformError platformError() const override;

  private:
    Kind kind_;
    std::string codingPath_;
    std::string detail_;
    std::string what_;
};

}  // namespace zk
