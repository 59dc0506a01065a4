#pragma once
// Writes JSON text. Strings are escaped here and nowhere else; doubles are
// written in the shortest form that reads back as the same value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class JSONWriter {
  public:
    JSONWriter& beginObject();
    JSONWriter& endObject();
    JSONWriter& beginArray();
    JSONWriter& endArray();
    // Inside an object: the key of the next value.
    JSONWriter& key(std::string_view name);
    JSONWriter& value(std::string_view text);
    JSONWriter& value(const char* text) { return value(std::string_view(text)); }
    JSONWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JSONWriter& value(bool b);
    JSONWriter& value(std::int64_t n);
    JSONWriter& value(std::uint64_t n);
    JSONWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
    // Non-finite doubles have no JSON form and are written as null.
    JSONWriter& value(double d);
    JSONWriter& null();
    // Inserts already serialised JSON as one value.
    JSONWriter& raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

    // Appends text as a quoted JSON string. Ill-formed UTF-8 is written as
    // U+FFFD so that the output is always valid JSON.
    static void appendQuoted(std::string& out, std::string_view text);

  private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // one per open container: no member written yet
    bool afterKey_ = false;
};

}  // namespace zk
