#pragma once
// Moving and removing files. Failures raise PlatformError in
// NSCocoaErrorDomain with the codes below.

#include <cstdint>
#include <string>

namespace zk {

namespace CocoaFileError {
inline constexpr std::int64_t noSuchFile = 4;
inline constexpr std::int64_t fileWriteFileExists = 516;
inline constexpr std::int64_t fileWriteOutOfSpace = 640;
inline constexpr std::int64_t fileWriteNoPermission = 513;
inline constexpr std::int64_t fileWriteUnknown = 512;
}  // namespace CocoaFileError

namespace FileManager {

// Moves the file at `from` to `to`, which must not exist yet. Within one file
// system this is a rename; across file systems the bytes are copied into a
// new file and the source is removed, and a failed copy leaves neither a
// partial destination nor a missing source.
void moveItem(const std::string& from, const std::string& to);

// Removes a file, or a folder with everything in it.
void removeItem(const std::string& at);

}  // namespace FileManager

}  // namespace zk
