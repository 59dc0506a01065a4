/*
 * Narrows the header step by step: blanks and the unit go first, then the text is split at its
 * first dash into a suffix length or a start with an optional end. Syntax that does not parse
 * falls back to the whole file before the start is held against the size. Positions are inclusive,
 * so an empty file is turned away early, before size - 1 could wrap.
 */
#include "ByteRange.h"

#include <limits>
#include <optional>

namespace zolvin::service {

namespace {

// Decimal digits only, at least one; saturates instead of wrapping, since a
// number beyond any file size behaves like any other too large one.
std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is divided rather than value multiplied, so the test itself cannot overflow.
        // Once value reaches top it stays there, though later characters must still be digits.
        value = value > (top - digit) / 10 ? top : value * 10 + digit;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool startsWithBytesUnit(std::string_view text) {
    constexpr std::string_view unit = "bytes=";
    if (text.size() < unit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != unit[i]) return false;
    }
    return true;
}

}  // namespace

ByteRange parseByteRange(std::string_view header, std::uint64_t size) {
    const ByteRange whole;
    header = trimmed(header);
    if (size == 0 || !startsWithBytesUnit(header)) return whole;
    const std::string_view spec = trimmed(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view before = spec.substr(0, dash);
    const std::string_view after = spec.substr(dash + 1);

    if (before.empty()) {
        auto suffix = number(after);
        if (!suffix) return whole;
        if (*suffix == 0) return {ByteRange::Kind::unsatisfiable};
        // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to 1000 and
        // gives 0 to 999; uncut, size - length would wrap.
        const std::uint64_t length = *suffix < size ? *suffix : size;
        return {ByteRange::Kind::part, size - length, size - 1};
    }
    auto first = number(before);
    if (!first) return whole;
    std::uint64_t last = size - 1;
    if (!after.empty()) {
        auto given = number(after);
        if (!given || *given < *first) return whole;
        if (*given < last) last = *given;
    }
    // Tested after the order of the ends: for size 1000, "bytes=2000-1500" is ignored, while
    // "bytes=2000-3000" is unsatisfiable.
    if (*first >= size) return {ByteRange::Kind::unsatisfiable};
    return {ByteRange::Kind::part, *first, last};
}

}  // namespace zolvin::service
