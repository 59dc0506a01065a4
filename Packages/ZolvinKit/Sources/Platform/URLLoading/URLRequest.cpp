/*
 * Looks up and replaces header fields in plain lists, matching names through headerNameEquals; a
 * lookup returns the first match in list order.
 */
#include "URLLoading/URLRequest.h"

#include <algorithm>

namespace zk {

bool headerNameEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Independent of the locale: 'C' becomes 'c', and bytes outside A to Z compare
               // unchanged.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

void URLRequest::setValue(std::string value, std::string_view field) {
    // Removes all matches, so one field remains, at the end and in the caller's spelling.
    std::erase_if(headers, [&](const auto& h) { return headerNameEquals(h.first, field); });
    headers.emplace_back(std::string(field), std::move(value));
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
    for (const auto& [name, value] : headers)
        if (headerNameEquals(name, field)) return value;
    return std::nullopt;
}

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
    for (const auto& [name, value] : headers)
        if (headerNameEquals(name, field)) return value;
    return std::nullopt;
}

}  // namespace zk
