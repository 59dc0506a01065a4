#include "RecordCoding.h"

#include <simdjson.h>

#include <cmath>

namespace zolvin {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using Kind = zk::DecodingError::Kind;

// Where a value sits in the document; turned into text only on failure.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;

    std::string text() const {
        std::string prefix = parent ? parent->text() : std::string();
        if (isIndex) return prefix + "[" + std::to_string(index) + "]";
        if (key.empty()) return prefix;
        return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    }
};

[[noreturn]] void fail(Kind kind, const Path& path, std::string detail) {
    throw zk::DecodingError(kind, path.text(), std::move(detail));
}

const char* typeName(element_type t) {
    switch (t) {
        case element_type::ARRAY:
            return "an array";
        case element_type::OBJECT:
            return "an object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "a number";
        case element_type::STRING:
            return "a string";
        case element_type::BOOL:
            return "a boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "a value";
}

[[noreturn]] void wrongType(const Path& path, element v, const char* expected) {
    if (v.type() == element_type::NULL_VALUE)
        fail(Kind::valueNotFound, path, std::string("expected ") + expected + ", found null");
    fail(Kind::typeMismatch, path,
         std::string("expected ") + expected + ", found " + typeName(v.type()));
}

// Writes a string value into an existing field, without a temporary.
void assignString(std::string& field, element v, const Path& path) {
    if (v.type() != element_type::STRING) wrongType(path, v, "a string");
    field.assign(v.get_string().value_unsafe());
}

std::string readString(element v, const Path& path) {
    if (v.type() != element_type::STRING) wrongType(path, v, "a string");
    return std::string(v.get_string().value_unsafe());
}

bool readBool(element v, const Path& path) {
    if (v.type() != element_type::BOOL) wrongType(path, v, "a boolean");
    return v.get_bool().value_unsafe();
}

std::uint64_t readSize(element v, const Path& path) {
    switch (v.type()) {
        case element_type::UINT64: {
            return v.get_uint64().value_unsafe();
        }
        case element_type::INT64: {
            std::int64_t i = v.get_int64().value_unsafe();
            if (i < 0) fail(Kind::typeMismatch, path, "a size cannot be negative");
            return static_cast<std::uint64_t>(i);
        }
        case element_type::DOUBLE: {
            double d = v.get_double().value_unsafe();
            if (d != std::trunc(d)) fail(Kind::typeMismatch, path, "a size must be a whole number");
            if (d < 0) fail(Kind::typeMismatch, path, "a size cannot be negative");
            if (d >= 18446744073709551616.0)
                fail(Kind::typeMismatch, path, "a size must fit 64 bits");
            return static_cast<std::uint64_t>(d);
        }
        default:
            wrongType(path, v, "a number");
    }
}

std::optional<double> readDate(element v, const Path& path) {
    switch (v.type()) {
        case element_type::NULL_VALUE:
            return std::nullopt;
        case element_type::UINT64: {
            return static_cast<double>(v.get_uint64().value_unsafe());
        }
        case element_type::INT64: {
            std::int64_t i = v.get_int64().value_unsafe();
            return static_cast<double>(i);
        }
        case element_type::DOUBLE: {
            double d = v.get_double().value_unsafe();
            return d;
        }
        default:
            wrongType(path, v, "a number");
    }
}

simdjson::dom::object asObject(element v, const Path& path) {
    if (v.type() != element_type::OBJECT) wrongType(path, v, "an object");
    return v.get_object().value_unsafe();
}

simdjson::dom::array asArray(element v, const Path& path) {
    if (v.type() != element_type::ARRAY) wrongType(path, v, "an array");
    return v.get_array().value_unsafe();
}

// Marks a known key as seen; a second sighting is a duplicate.
void see(unsigned& seen, unsigned bit, const Path& path, std::string_view key) {
    if (seen & bit) {
        Path at{&path, key};
        fail(Kind::dataCorrupted, at, "duplicate key");
    }
    seen |= bit;
}

void requireAll(unsigned seen, unsigned required, const Path& path,
                std::initializer_list<std::pair<unsigned, std::string_view>> keys) {
    if ((seen & required) == required) return;
    for (auto [bit, key] : keys)
        if ((required & bit) && !(seen & bit)) {
            Path at{&path, key};
            fail(Kind::keyNotFound, at, "no value for required key \"" + std::string(key) + "\"");
        }
}

// Fills e from an entry object. Keys are told apart by length first: this
// runs once per member of every entry of a listing.
void readEntryInto(PhoneEntry& e, element v, const Path& path) {
    constexpr unsigned ID = 1, PARENT = 2, NAME = 4, FOLDER = 8, STORAGE = 16, SIZE = 32,
                       MODIFIED = 64;
    unsigned seen = 0;
    for (auto field : asObject(v, path)) {
        std::string_view k = field.key;
        unsigned bit = 0;
        switch (k.size()) {
            case 2:
                bit = k == "id" ? ID : 0;
                break;
            case 4:
                bit = k == "name" ? NAME : k == "size" ? SIZE : 0;
                break;
            case 8:
                bit = k == "parentID"   ? PARENT
                      : k == "isFolder" ? FOLDER
                      : k == "modified" ? MODIFIED
                                        : 0;
                break;
            case 9:
                bit = k == "isStorage" ? STORAGE : 0;
                break;
            default:
                break;
        }
        if (bit == 0) continue;  // unknown keys are ignored
        see(seen, bit, path, k);
        Path at{&path, k};
        switch (bit) {
            case ID:
                assignString(e.id, field.value, at);
                break;
            case PARENT:
                assignString(e.parentID, field.value, at);
                break;
            case NAME:
                assignString(e.name, field.value, at);
                break;
            case FOLDER:
                e.isFolder = readBool(field.value, at);
                break;
            case STORAGE:
                e.isStorage = readBool(field.value, at);
                break;
            case SIZE:
                e.size = readSize(field.value, at);
                break;
            case MODIFIED:
                e.modified = readDate(field.value, at);
                break;
        }
    }
    requireAll(seen, ID | PARENT | NAME | FOLDER | STORAGE | SIZE, path,
               {{ID, "id"},
                {PARENT, "parentID"},
                {NAME, "name"},
                {FOLDER, "isFolder"},
                {STORAGE, "isStorage"},
                {SIZE, "size"}});
}

PhoneEntry readEntry(element v, const Path& path) {
    PhoneEntry e;
    readEntryInto(e, v, path);
    return e;
}

std::vector<PhoneEntry> readEntries(element v, const Path& path) {
    auto array = asArray(v, path);
    std::vector<PhoneEntry> out;
    out.reserve(array.size());
    std::size_t i = 0;
    for (element item : array) {
        Path at{&path, {}, i++, true};
        readEntryInto(out.emplace_back(), item, at);
    }
    return out;
}

PhoneChanges::Deletion readDeletion(element v, const Path& path) {
    enum : unsigned { ID = 1, PARENT = 2 };
    PhoneChanges::Deletion d;
    unsigned seen = 0;
    for (auto field : asObject(v, path)) {
        std::string_view k = field.key;
        Path at{&path, k};
        if (k == "id") {
            see(seen, ID, path, k);
            d.id = readString(field.value, at);
        } else if (k == "parentID") {
            see(seen, PARENT, path, k);
            d.parentID = readString(field.value, at);
        }
    }
    requireAll(seen, ID | PARENT, path, {{ID, "id"}, {PARENT, "parentID"}});
    return d;
}

PhoneListing readListing(element v, const Path& path) {
    enum : unsigned { ITEMS = 1, ANCHOR = 2 };
    PhoneListing l;
    unsigned seen = 0;
    for (auto field : asObject(v, path)) {
        std::string_view k = field.key;
        Path at{&path, k};
        if (k == "items") {
            see(seen, ITEMS, path, k);
            l.items = readEntries(field.value, at);
        } else if (k == "anchor") {
            see(seen, ANCHOR, path, k);
            l.anchor = readString(field.value, at);
        }
    }
    requireAll(seen, ITEMS | ANCHOR, path, {{ITEMS, "items"}, {ANCHOR, "anchor"}});
    return l;
}

PhoneChanges readChanges(element v, const Path& path) {
    enum : unsigned { UPDATED = 1, DELETED = 2, ANCHOR = 4 };
    PhoneChanges c;
    unsigned seen = 0;
    for (auto field : asObject(v, path)) {
        std::string_view k = field.key;
        Path at{&path, k};
        if (k == "updated") {
            see(seen, UPDATED, path, k);
            c.updated = readEntries(field.value, at);
        } else if (k == "deleted") {
            see(seen, DELETED, path, k);
            auto array = asArray(field.value, at);
            c.deleted.reserve(array.size());
            std::size_t i = 0;
            for (element item : array) {
                Path itemPath{&at, {}, i++, true};
                c.deleted.push_back(readDeletion(item, itemPath));
            }
        } else if (k == "anchor") {
            see(seen, ANCHOR, path, k);
            c.anchor = readString(field.value, at);
        }
    }
    requireAll(seen, UPDATED | DELETED | ANCHOR, path,
               {{UPDATED, "updated"}, {DELETED, "deleted"}, {ANCHOR, "anchor"}});
    return c;
}

TextObject readTextObject(element v, const Path& path) {
    TextObject out;
    for (auto field : asObject(v, path)) {
        Path at{&path, field.key};
        auto [it, inserted] = out.emplace(std::string(field.key), readString(field.value, at));
        if (!inserted) fail(Kind::dataCorrupted, at, "duplicate key");
    }
    return out;
}

// Parses and validates the whole document. The parser is per thread: the
// decoder is shared by every task of the process.
element parseDocument(std::string_view json, bool padded = false) {
    thread_local simdjson::dom::parser parser;
    element root;
    auto error = parser.parse(json.data(), json.size(), !padded).get(root);
    if (error) {
        throw zk::DecodingError(
            Kind::dataCorrupted, "",
            std::string("the data is not valid JSON: ") + simdjson::error_message(error));
    }
    return root;
}

}  // namespace

const JSONDecoder& JSONDecoder::shared() {
    static const JSONDecoder decoder;
    return decoder;
}

std::string_view JSONDecoder::pad(std::string& json) {
    json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    return json;
}

template <>
PhoneListing JSONDecoder::decodeInPlace<PhoneListing>(std::string& json) const {
    return readListing(parseDocument(pad(json), true), Path{});
}
template <>
PhoneChanges JSONDecoder::decodeInPlace<PhoneChanges>(std::string& json) const {
    return readChanges(parseDocument(pad(json), true), Path{});
}

template <>
PhoneEntry JSONDecoder::decode<PhoneEntry>(std::string_view json) const {
    return readEntry(parseDocument(json), Path{});
}
template <>
PhoneListing JSONDecoder::decode<PhoneListing>(std::string_view json) const {
    return readListing(parseDocument(json), Path{});
}
template <>
PhoneChanges JSONDecoder::decode<PhoneChanges>(std::string_view json) const {
    return readChanges(parseDocument(json), Path{});
}
template <>
PhoneChanges::Deletion JSONDecoder::decode<PhoneChanges::Deletion>(std::string_view json) const {
    return readDeletion(parseDocument(json), Path{});
}
template <>
TextObject JSONDecoder::decode<TextObject>(std::string_view json) const {
    return readTextObject(parseDocument(json), Path{});
}

void write(zk::JSONWriter& out, const PhoneEntry& e) {
    out.beginObject();
    out.key("id").value(e.id);
    out.key("parentID").value(e.parentID);
    out.key("name").value(e.name);
    out.key("isFolder").value(e.isFolder);
    out.key("isStorage").value(e.isStorage);
    out.key("size").value(e.size);
    if (e.modified) out.key("modified").value(*e.modified);
    out.endObject();
}

void write(zk::JSONWriter& out, const PhoneListing& l) {
    out.beginObject();
    out.key("items").beginArray();
    for (const auto& e : l.items) write(out, e);
    out.endArray();
    out.key("anchor").value(l.anchor);
    out.endObject();
}

void write(zk::JSONWriter& out, const PhoneChanges::Deletion& d) {
    out.beginObject();
    out.key("id").value(d.id);
    out.key("parentID").value(d.parentID);
    out.endObject();
}

void write(zk::JSONWriter& out, const PhoneChanges& c) {
    out.beginObject();
    out.key("updated").beginArray();
    for (const auto& e : c.updated) write(out, e);
    out.endArray();
    out.key("deleted").beginArray();
    for (const auto& d : c.deleted) write(out, d);
    out.endArray();
    out.key("anchor").value(c.anchor);
    out.endObject();
}

}  // namespace zolvin
