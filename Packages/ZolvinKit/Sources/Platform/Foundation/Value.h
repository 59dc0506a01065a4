#pragma once
// Dynamically typed values as the host hands them over (a domain's user
// information, an error's user information), and the root object class.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zk {

// Bytes. A std::string is used as the byte container so that bodies can be
// handed to parsers and files without copies.
using Data = std::string;

// Root of the object classes the host deals with (items, enumerators,
// providers). Objects compare by identity.
class Object {
  public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;
};

// One value of a dictionary: null, a boolean, a number (held as an integer
// when it is whole and was given as one, otherwise as a double), text, or an
// object reference.
struct Value {
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                                 std::shared_ptr<const Object>>;
    Storage storage{nullptr};

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage(b) {}
    Value(int i) : storage(std::int64_t{i}) {}
    Value(std::int64_t i) : storage(i) {}
    Value(double d) : storage(d) {}
    Value(const char* s) : storage(std::string(s)) {}
    Value(std::string s) : storage(std::move(s)) {}
    Value(std::shared_ptr<const Object> o) : storage(std::move(o)) {}

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage); }
    // A number object that holds a whole value counts as an integer; a
    // boolean or text never does.
    std::optional<std::int64_t> integer() const;
    const std::string* text() const { return std::get_if<std::string>(&storage); }
    const bool* boolean() const { return std::get_if<bool>(&storage); }
    std::shared_ptr<const Object> object() const;
};

using Dictionary = std::map<std::string, Value, std::less<>>;

}  // namespace zk
