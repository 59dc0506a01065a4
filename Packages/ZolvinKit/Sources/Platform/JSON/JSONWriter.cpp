/*
 * Builds JSON by appending to one string, with no tree in between. Each key, value and container
 * opening first passes through separate(), which decides on the comma from two pieces of state: a
 * stack with one flag per open container, and a mark left by key(). Keys and text values then go
 * through appendQuoted, which checks them with utf8Length. The order of calls is left to the
 * caller: inside an object, key() before each value, and an end call for each begin.
 */
#include "JSON/JSONWriter.h"

#include <charconv>
#include <cmath>

namespace zk {

// For {"a":1,"b":2}, beginObject pushes true; key("a") finds true, writes no comma and clears it;
// the value uses up afterKey_; key("b") finds false and writes the comma. At the top level the
// stack is empty and no comma is written.
void JSONWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

JSONWriter& JSONWriter::beginObject() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}
JSONWriter& JSONWriter::endObject() {
    out_ += '}';
    // Needs an open container, since pop_back on an empty vector is undefined. The parent's flag
    // was cleared when this object began, so its next member gets a comma.
    first_.pop_back();
    return *this;
}
JSONWriter& JSONWriter::beginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
JSONWriter& JSONWriter::endArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}
JSONWriter& JSONWriter::key(std::string_view name) {
    separate();
    appendQuoted(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}
JSONWriter& JSONWriter::value(std::string_view text) {
    separate();
    appendQuoted(out_, text);
    return *this;
}
JSONWriter& JSONWriter::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}
JSONWriter& JSONWriter::value(std::int64_t n) {
    separate();
    // The longest 64-bit number takes 20 characters, as in -9223372036854775808. to_chars adds no
    // terminator, so the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}
JSONWriter& JSONWriter::value(std::uint64_t n) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}
JSONWriter& JSONWriter::value(double d) {
    separate();
    if (!std::isfinite(d)) {
        out_ += "null";
        return *this;
    }
    // A shortest-form double needs at most 24 characters. A whole one has no decimal point: 1.0 is
    // written as 1.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip form
    out_.append(buf, r.ptr);
    return *this;
}
JSONWriter& JSONWriter::null() {
    separate();
    out_ += "null";
    return *this;
}
JSONWriter& JSONWriter::raw(std::string_view json) {
    // The text is copied unchecked, so it must be exactly one complete JSON value.
    separate();
    out_ += json;
    return *this;
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 are left out as lead bytes because they could only begin overlong forms. They fall
    // through to 0, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        // F0 followed by less than 90 would be overlong; F4 followed by 90 or more would lie above
        // U+10FFFF.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}
}  // namespace

void JSONWriter::appendQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII other than the quote and the backslash go
        // out as they are, in one append.
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8Length(text, i);
            // Only one byte is skipped, so scanning picks up again at the very next one: E2 82 41
            // gives two replacement characters and then A.
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

}  // namespace zk
