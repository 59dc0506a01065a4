#pragma once
// File descriptors and the few file-system steps the service takes. Every
// path below the served folder is reached one component at a time from an
// open directory, never following a symbolic link, so that nothing a client
// names and nothing placed on disk by others resolves outside that folder.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Foundation/FileDescriptor.h"

namespace zolvin::service {

// The service's name for the platform's owned descriptor.
using Fd = zk::FileDescriptor;

// The errno of the last failed call as an error code.
std::error_code lastError();

// Opens the directory `name` inside `dir` without following a symbolic link.
// Fails with ENOTDIR or ELOOP when the name is not a real directory.
Fd openDirectoryAt(int dir, const std::string& name, std::error_code& error);

// Opens the directory reached from `root` through `components` (each a bare
// name), refusing symbolic links at every step.
Fd openBeneath(int root, const std::vector<std::string>& components, std::error_code& error);

// lstat of `name` inside `dir`; nothing when it does not exist.
std::optional<struct stat> statAt(int dir, const std::string& name, std::error_code& error);

// The names in the directory, "." and ".." left out.
std::vector<std::string> listNames(int dir, std::error_code& error);

// Removes `name` inside `dir` and, when it is a directory, everything below
// it. Symbolic links are removed, never followed. Stops at the first failure.
std::error_code removeTree(int dir, const std::string& name);

// Unix time with the fraction of the stat's modification time.
double modificationTime(const struct stat& st);

}  // namespace zolvin::service
