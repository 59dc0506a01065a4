#include "Query.h"

namespace zolvin::service {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<Query> parseQuery(std::string_view text) {
    Query query;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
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
