#pragma once
// The access token: where it comes from, and how it is compared. The token
// is a secret: it never appears in an error text, a log line or argv.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/TokenFile.h"

namespace zolvin::service {

// Compares in time that depends on the lengths only, never on where the
// first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

// 32 random bytes from the kernel, as 64 lower-case hexadecimal digits.
using zk::randomToken;

struct TokenChoice {
    std::string token;
    // Where a freshly generated token was written; empty otherwise.
    std::filesystem::path writtenTo;
    // A line for the user about the token file (never holding the token);
    // empty when there is nothing to say.
    std::string warning;
};

// The token, in this order of preference: the contents of `file` when it
// exists (read by zk::readTokenFile: its first line; an empty one is an
// error), `environment` when set and not empty, else a new random token
// written to `file` (or `fallbackFile` when no file was named) with mode
// 0600. Throws std::runtime_error with a message that never holds the token.
//
// A token file that the group or others may read is used, with a warning
// telling how to close it. ssh refuses such a key file outright; the token
// guards only a loopback port of the same machine, and refusing would stop
// a service whose file a user shares on purpose, so here it is a warning.
TokenChoice chooseToken(const std::optional<std::filesystem::path>& file, const char* environment,
                        const std::filesystem::path& fallbackFile);

}  // namespace zolvin::service
