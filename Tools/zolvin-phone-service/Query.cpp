/*
 * Cuts the text at each '&' and each piece at its first '=', and decodes only afterwards, so an
 * encoded %26 or %3D stays part of its key or value.
 */
#include "Query.h"

namespace zolvin::service {

std::optional<Query> parseQuery(std::string_view text) {
    Query query;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        // Without the npos case, npos + 1 would wrap to 0 and the last piece would be parsed
        // again.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto key = percentDecode(piece.substr(0, eq));
        auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!key || !value || key->empty()) return std::nullopt;
        if (!query.values.emplace(std::move(*key), std::move(*value)).second) return std::nullopt;
    }
    return query;
}

}  // namespace zolvin::service
