#pragma once
// Removing a folder with all it holds, in place.
//
// Nothing is renamed away first: whatever cannot be removed (an immutable
// file, a folder that refuses) stays where it was, and everything else goes.
// The service learns what went from the kernel's reports, as for any other
// change on disk, so its changes list exactly what is gone.

#include <string>
#include <system_error>

namespace zolvin::service {

// Removes everything inside `folder` (an open directory), then the folder
// `name` inside `parent` when it still is `folder`. Goes on past what cannot
// be removed and returns the first failure. Symbolic links are removed, never
// followed. Safe on any thread: it touches only the disk.
std::error_code removeFolderInPlace(int parent, const std::string& name, int folder);

}  // namespace zolvin::service
