#pragma once
// A request as the URL loading layer sends it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk {

// Header names are looked up without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b);

struct URLRequest {
    enum class CachePolicy {
        useProtocolCachePolicy = 0,
        reloadIgnoringLocalCacheData = 1,
    };

    std::string url;
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    // Idle limit in seconds: the request times out when no byte moves for
    // this long.
    double timeoutInterval = 60;

    // Replaces any header of the same name.
    void setValue(std::string value, std::string_view field);
    std::optional<std::string> value(std::string_view field) const;
};

struct HTTPURLResponse {
    std::string url;
    long statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> value(std::string_view field) const;
};

}  // namespace zk
