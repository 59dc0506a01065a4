#include "Foundation/Value.h"

#include <cmath>

namespace zk {

std::optional<std::int64_t> Value::integer() const {
    if (auto i = std::get_if<std::int64_t>(&storage)) return *i;
    if (auto d = std::get_if<double>(&storage)) {
        // Whole values inside the signed 64-bit range only; 2^63 itself is out.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
            *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::shared_ptr<const Object> Value::object() const {
    if (auto o = std::get_if<std::shared_ptr<const Object>>(&storage)) return *o;
    return nullptr;
}

}  // namespace zk
