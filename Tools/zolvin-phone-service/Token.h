#pragma once
// The access token: where it comes from, and how it is compared. The token
// is a secret: it never appears in an error text, a log line or argv.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolvin::service {

// Compares in time that depends on the lengths only, never on where the
// first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

// 32 random bytes from the kernel, as 64 lower-case hexadecimal digits.
std::string randomToken();

struct TokenChoice {
    std::string token;
    // Where a freshly generated token was written; empty otherwise.
    std::filesystem::path writtenTo;
};

// The token, in this order of preference: the contents of `file` when it
// exists (its first line, line break removed; an empty one is an error),
// `environment` when set and not empty, else a new random token written to
// `file` (or `fallbackFile` when no file was named) with mode 0600.
// Throws std::runtime_error with a message that never holds the token.
TokenChoice chooseToken(const std::optional<std::filesystem::path>& file, const char* environment,
                        const std::filesystem::path& fallbackFile);

}  // namespace zolvin::service
