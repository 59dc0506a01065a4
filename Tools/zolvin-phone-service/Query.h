#pragma once
// The query part of a request target, decoded.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/PercentEncoding.h"

namespace zolvin::service {

struct Query {
    std::map<std::string, std::string, std::less<>> values;

    const std::string* find(std::string_view key) const {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Splits "a=1&b=x%20y" into keys and percent-decoded values. "+" is a plain
// plus sign (RFC 3986), not a space. Fails (nothing) on a malformed percent
// escape, on a key given twice, and on an empty key; a piece without "="
// is a key with the empty value; empty pieces ("a=1&&b=2") are skipped.
std::optional<Query> parseQuery(std::string_view text);

// Percent-decodes one component; nothing on a malformed escape.
using zk::percentDecode;

}  // namespace zolvin::service
