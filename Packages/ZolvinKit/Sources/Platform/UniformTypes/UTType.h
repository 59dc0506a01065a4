#pragma once
// Uniform types over the freedesktop shared-mime-info database, the type
// registry of Linux desktops, read through GIO. A type is named by its MIME
// type; conformance follows the database's subclass relations plus its
// implicit rules (every non-inode type is data, every text type is plain
// text).

#include <optional>
#include <string>
#include <string_view>

namespace zk {

class UTType {
  public:
    // The type named by a MIME type text, taken as given (no lookup).
    explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

    // A bag of bytes: every file type conforms to it.
    static UTType data();
    // A folder as the user sees it.
    static UTType folder();
    // Any directory of the file system; folders and every kind of directory
    // (mount points, ...) conform to it.
    static UTType directory();
    static UTType symbolicLink();

    // The type the registry associates with a file-name extension (the text
    // after the last period, without it), among the types that conform to
    // `conformingTo`. None for an empty or unknown extension. Thread-safe.
    static std::optional<UTType> fromFilenameExtension(std::string_view extension,
                                                       const UTType& conformingTo = data());

    const std::string& identifier() const { return identifier_; }
    // True when this type is `other` or a subtype of it. Thread-safe.
    bool conforms(const UTType& other) const;

    friend bool operator==(const UTType&, const UTType&) = default;

  private:
    std::string identifier_;
};

// The path-extension rule: the text after the last period of a file name,
// empty when there is none.
std::string_view pathExtension(std::string_view filename);

}  // namespace zk
