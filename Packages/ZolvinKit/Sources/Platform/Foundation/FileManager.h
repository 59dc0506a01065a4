#pragma once
// Moving and removing files. Failures raise PlatformError in
// NSCocoaErrorDomain with the file codes of CocoaError (Error.h).

#include <string>

namespace zk {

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
