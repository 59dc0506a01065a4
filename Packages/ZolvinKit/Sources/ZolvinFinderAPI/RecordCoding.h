#pragma once
// JSON reading and writing of the records.
//
// Reading is strict: a record is returned only when the whole document is
// valid JSON (UTF-8, syntax, depth, number range, nothing after the root). A
// document that is not JSON fails as corrupt data; otherwise a required key
// that is missing or null, a value of the wrong type, or a known key given
// twice fails the whole answer with a zk::DecodingError naming the path
// (e.g. items[3].size). Unknown keys are ignored. No partial result is ever
// returned.

#include <map>
#include <string>
#include <string_view>

#include "JSON/DecodingError.h"
#include "JSON/JSONWriter.h"
#include "PhoneRecords.h"

namespace zolvin {

// The client's one JSON decoder. Dates are JSON numbers holding Unix time.
class JSONDecoder {
  public:
    static const JSONDecoder& shared();

    // T is PhoneEntry, PhoneListing, PhoneChanges, PhoneChanges::Deletion or
    // TextObject.
    template <typename T>
    T decode(std::string_view json) const;
    // The same, without copying the input: the string's capacity is grown
    // to hold the parser's padding and its bytes are parsed where they are.
    // For the large answers (listings, change sets).
    template <typename T>
    T decodeInPlace(std::string& json) const;
};

// An object whose member values are all text.
using TextObject = std::map<std::string, std::string>;

// Writing: keys in declaration order; an absent "modified" is left out.
void write(zk::JSONWriter& out, const PhoneEntry& entry);
void write(zk::JSONWriter& out, const PhoneListing& listing);
void write(zk::JSONWriter& out, const PhoneChanges& changes);
void write(zk::JSONWriter& out, const PhoneChanges::Deletion& deletion);

template <typename Record>
std::string toJSON(const Record& record) {
    zk::JSONWriter out;
    write(out, record);
    return out.take();
}

}  // namespace zolvin
