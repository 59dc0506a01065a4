#include "RecordCoding.h"

#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>

namespace zolvin {

namespace {

namespace od = simdjson::ondemand;
using od::json_type;
using Kind = zk::DecodingError::Kind;

// Nesting beyond this inside values the records do not read is refused.
constexpr int kMaxDepth = 512;

// A note on inlining: the parser's reading API is made to be inlined whole.
// A call that takes one of its values by reference keeps the parser's state
// in memory, which costs about as much as the parsing itself. The helpers on
// the path of every member are therefore forced inline, and the failure
// paths are kept out of line.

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

[[noreturn, gnu::cold, gnu::noinline]] void fail(Kind kind, const Path& path, std::string detail) {
    throw zk::DecodingError(kind, path.text(), std::move(detail));
}

[[noreturn, gnu::cold, gnu::noinline]] void notJSON(simdjson::error_code error) {
    throw zk::DecodingError(
        Kind::dataCorrupted, "",
        std::string("the data is not valid JSON: ") + simdjson::error_message(error));
}

// The value of a parser result; any parser error means the bytes are not
// JSON.
template <typename T>
[[gnu::always_inline]] inline T take(simdjson::simdjson_result<T>&& result) {
    if (result.error()) [[unlikely]]
        notJSON(result.error());
    return std::move(result).value_unsafe();
}

const char* typeName(json_type t) {
    switch (t) {
        case json_type::array:
            return "an array";
        case json_type::object:
            return "an object";
        case json_type::number:
            return "a number";
        case json_type::string:
            return "a string";
        case json_type::boolean:
            return "a boolean";
        case json_type::null:
            return "null";
    }
    return "a value";
}

[[noreturn, gnu::cold, gnu::noinline]] void wrongType(const Path& path, json_type t,
                                                      const char* expected) {
    if (t == json_type::null)
        fail(Kind::valueNotFound, path, std::string("expected ") + expected + ", found null");
    fail(Kind::typeMismatch, path, std::string("expected ") + expected + ", found " + typeName(t));
}

template <typename Value>
[[gnu::always_inline]] inline json_type typeOf(Value& v) {
    return take(v.type());
}

// Fails unless v is of type wanted (named by expected, for the message).
template <typename Value>
[[gnu::always_inline]] inline void expectType(Value& v, json_type wanted, const Path& path,
                                              const char* expected) {
    json_type t = typeOf(v);
    if (t != wanted) wrongType(path, t, expected);
}

// Reads a value the records have no use for, so that it is checked like the
// rest of the document: the parser only checks what is read.
//
// The value is taken by copy (it is a small handle on the parser's state): a
// call that took the caller's value by reference, even one never made, would
// keep the caller's parser state in memory on the path of every member.
[[gnu::noinline]] void validate(od::value v, int depth) {
    if (depth > kMaxDepth) notJSON(simdjson::DEPTH_ERROR);
    switch (typeOf(v)) {
        case json_type::array:
            for (auto element : take(v.get_array())) {
                od::value item = take(std::move(element));
                validate(item, depth + 1);
            }
            break;
        case json_type::object:
            for (auto member : take(v.get_object())) {
                od::field field = take(std::move(member));
                take(field.unescaped_key());
                validate(field.value(), depth + 1);
            }
            break;
        case json_type::number:
            take(v.get_number());
            break;
        case json_type::string:
            take(v.get_string());
            break;
        case json_type::boolean:
            take(v.get_bool());
            break;
        case json_type::null:
            if (!take(v.is_null())) notJSON(simdjson::N_ATOM_ERROR);
            break;
    }
}

// A member's key. Keys without escapes are read where they stand in the
// input (the parser has already checked that every string is closed and
// valid UTF-8); only a key with an escape is decoded.
[[gnu::always_inline]] inline std::string_view keyOf(od::field& field) {
    const char* raw = field.key().raw();
    std::size_t n = 0;
    while (raw[n] != '"' && raw[n] != '\\') ++n;
    if (raw[n] == '"') return {raw, n};
    return take(field.unescaped_key());
}

// Writes a string value into an existing field, without a temporary.
[[gnu::always_inline]] inline void assignString(std::string& field, od::value& v,
                                                const Path& path) {
    expectType(v, json_type::string, path, "a string");
    field.assign(take(v.get_string()));
}

std::string readString(od::value& v, const Path& path) {
    std::string out;
    assignString(out, v, path);
    return out;
}

[[gnu::always_inline]] inline bool readBool(od::value& v, const Path& path) {
    expectType(v, json_type::boolean, path, "a boolean");
    return take(v.get_bool());
}

[[gnu::always_inline]] inline std::uint64_t readSize(od::value& v, const Path& path) {
    expectType(v, json_type::number, path, "a number");
    // Most sizes are plain whole numbers; anything else is read as a number
    // of any kind and judged below.
    std::uint64_t plain = 0;
    if (v.get_uint64().get(plain) == simdjson::SUCCESS) return plain;
    od::number n = take(v.get_number());
    switch (n.get_number_type()) {
        case od::number_type::unsigned_integer:
            return n.get_uint64();
        case od::number_type::signed_integer: {
            std::int64_t i = n.get_int64();
            if (i < 0) fail(Kind::typeMismatch, path, "a size cannot be negative");
            return static_cast<std::uint64_t>(i);
        }
        case od::number_type::floating_point_number:
            break;
    }
    double d = n.get_double();
    if (d != std::trunc(d)) fail(Kind::typeMismatch, path, "a size must be a whole number");
    if (d < 0) fail(Kind::typeMismatch, path, "a size cannot be negative");
    if (d >= 18446744073709551616.0) fail(Kind::typeMismatch, path, "a size must fit 64 bits");
    return static_cast<std::uint64_t>(d);
}

[[gnu::always_inline]] inline std::optional<double> readDate(od::value& v, const Path& path) {
    json_type t = typeOf(v);
    if (t == json_type::null) {
        if (!take(v.is_null())) notJSON(simdjson::N_ATOM_ERROR);
        return std::nullopt;
    }
    if (t != json_type::number) wrongType(path, t, "a number");
    return take(v.get_double());
}

template <typename Value>
[[gnu::always_inline]] inline od::object asObject(Value& v, const Path& path) {
    expectType(v, json_type::object, path, "an object");
    return take(v.get_object());
}

[[gnu::always_inline]] inline od::array asArray(od::value& v, const Path& path) {
    expectType(v, json_type::array, path, "an array");
    return take(v.get_array());
}

// Marks a known key as seen; a second sighting is a duplicate.
[[gnu::always_inline]] inline void see(unsigned& seen, unsigned bit, const Path& path,
                                       std::string_view key) {
    if (seen & bit) {
        Path at{&path, key};
        fail(Kind::dataCorrupted, at, "duplicate key");
    }
    seen |= bit;
}

[[noreturn, gnu::cold, gnu::noinline]] void missingKey(unsigned missing, const Path& path,
                                                       std::span<const std::string_view> keys) {
    std::string_view key = keys[std::countr_zero(missing)];
    Path at{&path, key};
    fail(Kind::keyNotFound, at, "no value for required key \"" + std::string(key) + "\"");
}

// Fails on the first key of required (key i is told by bit 1 << i) not seen.
[[gnu::always_inline]] inline void requireAll(unsigned seen, unsigned required, const Path& path,
                                              std::span<const std::string_view> keys) {
    if (unsigned missing = required & ~seen) [[unlikely]]
        missingKey(missing, path, keys);
}

// Calls read(bit, value, path) for each member of an object whose key is
// one of keys (key i is told by bit 1 << i) and checks the values of the
// others; fails when a key of required is missing, or a known key is given
// twice.
template <typename Read>
void readMembers(od::object object, const Path& path, std::span<const std::string_view> keys,
                 unsigned required, Read&& read) {
    unsigned seen = 0;
    for (auto member : object) {
        od::field field = take(std::move(member));
        std::string_view k = keyOf(field);
        unsigned bit = 1;
        for (std::string_view known : keys) {
            if (k == known) break;
            bit <<= 1;
        }
        if (bit >= (1u << keys.size())) {
            validate(field.value(), 2);  // unknown keys are ignored
            continue;
        }
        see(seen, bit, path, k);
        Path at{&path, k};
        read(bit, field.value(), at);
    }
    requireAll(seen, required, path, keys);
}

// The keys of an entry; key i is told by bit 1 << i.
constexpr std::string_view kEntryKeys[] = {"id",        "parentID", "name",    "isFolder",
                                           "isStorage", "size",     "modified"};
namespace entry_keys {
constexpr unsigned ID = 1, PARENT = 2, NAME = 4, FOLDER = 8, STORAGE = 16, SIZE = 32, MODIFIED = 64;
}

// Whether a key, as it stands in the input after its opening quote, is
// exactly name: its bytes, then the closing quote. The input is padded, so
// reading a few bytes past a shorter key is safe.
[[gnu::always_inline]] inline bool rawKeyIs(const char* raw, std::string_view name) {
    return std::memcmp(raw, name.data(), name.size()) == 0 && raw[name.size()] == '"';
}

// The bit of an entry key written plainly, told apart by its first letter;
// 0 for any other key, and for a known key written with escapes.
[[gnu::always_inline]] inline unsigned plainEntryKey(const char* raw) {
    using namespace entry_keys;
    switch (raw[0]) {
        case 'i':
            return rawKeyIs(raw, "id")          ? ID
                   : rawKeyIs(raw, "isFolder")  ? FOLDER
                   : rawKeyIs(raw, "isStorage") ? STORAGE
                                                : 0;
        case 'p':
            return rawKeyIs(raw, "parentID") ? PARENT : 0;
        case 'n':
            return rawKeyIs(raw, "name") ? NAME : 0;
        case 's':
            return rawKeyIs(raw, "size") ? SIZE : 0;
        case 'm':
            return rawKeyIs(raw, "modified") ? MODIFIED : 0;
        default:
            return 0;
    }
}

// The bit of any spelling of an entry key (escapes decoded), or 0.
[[gnu::always_inline]] inline unsigned entryKey(od::field& field) {
    std::string_view k = keyOf(field);
    for (unsigned i = 0; i < std::size(kEntryKeys); ++i)
        if (k == kEntryKeys[i]) return 1u << i;
    return 0;
}

// Fills e from an entry object. This runs once per member of every entry of
// a listing.
[[gnu::always_inline]] inline void readEntryInto(PhoneEntry& e, od::object object,
                                                 const Path& path) {
    using namespace entry_keys;
    unsigned seen = 0;
    for (auto member : object) {
        od::field field = take(std::move(member));
        unsigned bit = plainEntryKey(field.key().raw());
        if (bit == 0) bit = entryKey(field);
        od::value& v = field.value();
        if (bit == 0) {
            validate(v, 2);  // unknown keys are ignored
            continue;
        }
        std::string_view k = kEntryKeys[std::countr_zero(bit)];
        see(seen, bit, path, k);
        Path at{&path, k};
        switch (bit) {
            case ID:
                assignString(e.id, v, at);
                break;
            case PARENT:
                assignString(e.parentID, v, at);
                break;
            case NAME:
                assignString(e.name, v, at);
                break;
            case FOLDER:
                e.isFolder = readBool(v, at);
                break;
            case STORAGE:
                e.isStorage = readBool(v, at);
                break;
            case SIZE:
                e.size = readSize(v, at);
                break;
            case MODIFIED:
                e.modified = readDate(v, at);
                break;
        }
    }
    requireAll(seen, ID | PARENT | NAME | FOLDER | STORAGE | SIZE, path, kEntryKeys);
}

// The fewest bytes an entry takes in a document: its six required members
// with empty texts and one-digit sizes, and a comma.
constexpr std::size_t kSmallestEntryBytes = 75;

// Reads an array of entries from a document of documentBytes bytes.
std::vector<PhoneEntry> readEntries(od::value& v, const Path& path, std::size_t documentBytes) {
    od::array array = asArray(v, path);
    std::vector<PhoneEntry> out;
    // Room for as many entries as the document could hold, so that the
    // entries are never moved. Counting them first would cost a pass over
    // the array; the room never written to is never touched.
    out.reserve(documentBytes / kSmallestEntryBytes);
    std::size_t i = 0;
    for (auto element : array) {
        od::value item = take(std::move(element));
        Path at{&path, {}, i++, true};
        readEntryInto(out.emplace_back(), asObject(item, at), at);
    }
    return out;
}

PhoneChanges::Deletion readDeletion(od::object object, const Path& path) {
    static constexpr std::string_view keys[] = {"id", "parentID"};
    PhoneChanges::Deletion d;
    readMembers(object, path, keys, 0b11, [&](unsigned bit, od::value& v, const Path& at) {
        assignString(bit == 1 ? d.id : d.parentID, v, at);
    });
    return d;
}

PhoneListing readListing(od::object object, const Path& path, std::size_t documentBytes) {
    static constexpr std::string_view keys[] = {"items", "anchor"};
    PhoneListing l;
    readMembers(object, path, keys, 0b11, [&](unsigned bit, od::value& v, const Path& at) {
        if (bit == 1)
            l.items = readEntries(v, at, documentBytes);
        else
            assignString(l.anchor, v, at);
    });
    return l;
}

PhoneChanges readChanges(od::object object, const Path& path, std::size_t documentBytes) {
    static constexpr std::string_view keys[] = {"updated", "deleted", "anchor"};
    PhoneChanges c;
    readMembers(object, path, keys, 0b111, [&](unsigned bit, od::value& v, const Path& at) {
        if (bit == 1) {
            c.updated = readEntries(v, at, documentBytes);
        } else if (bit == 2) {
            std::size_t i = 0;
            for (auto element : asArray(v, at)) {
                od::value item = take(std::move(element));
                Path itemPath{&at, {}, i++, true};
                c.deleted.push_back(readDeletion(asObject(item, itemPath), itemPath));
            }
        } else {
            assignString(c.anchor, v, at);
        }
    });
    return c;
}

TextObject readTextObject(od::object object, const Path& path) {
    TextObject out;
    for (auto member : object) {
        od::field field = take(std::move(member));
        std::string key(take(field.unescaped_key()));
        Path at{&path, key};
        std::string value = readString(field.value(), at);
        if (!out.emplace(std::move(key), std::move(value)).second)
            fail(Kind::dataCorrupted, at, "duplicate key");
    }
    return out;
}

template <typename T>
T readRoot(od::object object, std::size_t documentBytes);
template <>
PhoneEntry readRoot<PhoneEntry>(od::object object, [[maybe_unused]] std::size_t documentBytes) {
    PhoneEntry e;
    readEntryInto(e, object, Path{});
    return e;
}
template <>
PhoneListing readRoot<PhoneListing>(od::object object, [[maybe_unused]] std::size_t documentBytes) {
    return readListing(object, Path{}, documentBytes);
}
template <>
PhoneChanges readRoot<PhoneChanges>(od::object object, [[maybe_unused]] std::size_t documentBytes) {
    return readChanges(object, Path{}, documentBytes);
}
template <>
PhoneChanges::Deletion readRoot<PhoneChanges::Deletion>(
    od::object object, [[maybe_unused]] std::size_t documentBytes) {
    return readDeletion(object, Path{});
}
template <>
TextObject readRoot<TextObject>(od::object object, [[maybe_unused]] std::size_t documentBytes) {
    return readTextObject(object, Path{});
}

// Reads a record from a whole document. The parser checks the bytes as the
// records are read, and the values the records skip are read too; a record
// is returned only when the document as a whole is valid JSON.
//
// When a record cannot be read, and the document is not JSON at all, that
// is the error reported: it is checked by a full parse, on the failure path
// only. The parser is per thread: the decoder is shared by every task of the
// process.
template <typename T>
T decodeDocument(simdjson::padded_string_view json) {
    thread_local od::parser parser;
    try {
        od::document doc = take(parser.iterate(json));
        T record = readRoot<T>(asObject(doc, Path{}), json.length());
        // Nothing may follow the root value.
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
            notJSON(simdjson::TRAILING_CONTENT);
        return record;
    } catch (const zk::DecodingError& e) {
        if (e.kind() == Kind::dataCorrupted && e.codingPath().empty()) throw;
        simdjson::dom::parser full;
        simdjson::dom::element root;
        if (auto error = full.parse(json.data(), json.size(), false).get(root)) notJSON(error);
        throw;
    }
}

}  // namespace

const JSONDecoder& JSONDecoder::shared() {
    static const JSONDecoder decoder;
    return decoder;
}

template <typename T>
T JSONDecoder::decode(std::string_view json) const {
    simdjson::padded_string padded(json);
    return decodeDocument<T>(padded);
}

template <typename T>
T JSONDecoder::decodeInPlace(std::string& json) const {
    json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    return decodeDocument<T>(
        simdjson::padded_string_view(json.data(), json.size(), json.capacity()));
}

template PhoneEntry JSONDecoder::decode<PhoneEntry>(std::string_view) const;
template PhoneListing JSONDecoder::decode<PhoneListing>(std::string_view) const;
template PhoneChanges JSONDecoder::decode<PhoneChanges>(std::string_view) const;
template PhoneChanges::Deletion JSONDecoder::decode<PhoneChanges::Deletion>(std::string_view) const;
template TextObject JSONDecoder::decode<TextObject>(std::string_view) const;
template PhoneEntry JSONDecoder::decodeInPlace<PhoneEntry>(std::string&) const;
template PhoneListing JSONDecoder::decodeInPlace<PhoneListing>(std::string&) const;
template PhoneChanges JSONDecoder::decodeInPlace<PhoneChanges>(std::string&) const;
template PhoneChanges::Deletion JSONDecoder::decodeInPlace<PhoneChanges::Deletion>(
    std::string&) const;
template TextObject JSONDecoder::decodeInPlace<TextObject>(std::string&) const;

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
