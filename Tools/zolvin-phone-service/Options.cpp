/*
 * Turns the argument array into a checked set of options and derives a per-folder state location.
 * Parsing is one pass from left to right that stops at the first mistake and returns its message
 * in place of the options, so a caller gets one or the other. Numbers go through one strict parser
 * with an upper bound, and zero is ruled out separately where it makes no sense. Folders and files
 * are only tested for being non-empty, not for existing. The state location is computed from the
 * path text and the two environment values passed in; nothing is created.
 */
#include "Options.h"

#include <charconv>
#include <cstdio>

namespace zolvin::service {

namespace {

// The whole text has to be the number: "80x" leaves the end pointer at "x" and is refused, as are
// a leading space or "+". A value too big for Int, such as 70000 for a 16-bit port, comes back as
// an error code rather than wrapped. `out` keeps its old value on failure.
template <typename Int>
bool parseNumber(const std::string& text, Int& out, Int max) {
    Int value{};
    auto end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty() || value > max) return false;
    out = value;
    return true;
}

// Limits of the values the service's limits take: long enough for any
// client on loopback, short enough that a bad connection is let go within a
// day; room for at most a million connections.
constexpr unsigned kMaximumTimeoutMilliseconds = 86'400'000;
constexpr std::size_t kMaximumConnections = 1'000'000;

std::optional<std::chrono::milliseconds> parseTimeout(const std::string& text) {
    unsigned ms = 0;
    if (!parseNumber<unsigned>(text, ms, kMaximumTimeoutMilliseconds) || ms == 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

// The limits in this text and in the parser's messages are written out by hand, so they have to
// change together with the constants above.
std::string usage() {
    return "usage: zolvin-phone-service --root DIR [--port N] [--token-file FILE]\n"
           "                            [--state-dir DIR] [--latency MS]\n"
           "                            [--header-timeout MS] [--idle-timeout MS]\n"
           "                            [--max-connections N]\n"
           "\n"
           "Serves the folder DIR as a phone over HTTP on 127.0.0.1. Each folder directly\n"
           "inside DIR is a storage area.\n"
           "\n"
           "  --root DIR         the folder to serve (required)\n"
           "  --port N           the port to listen on; 0, the default, takes a free one\n"
           "  --token-file FILE  read the access token from FILE; when FILE does not exist\n"
           "                     and ZOLVIN_TOKEN is not set, a random token is written\n"
           "                     to it (mode 0600)\n"
           "  --state-dir DIR    where entry identifiers are kept between runs (default:\n"
           "                     $XDG_STATE_HOME or ~/.local/state, under\n"
           "                     zolvin-phone-service/, one folder per served folder)\n"
           "  --latency MS       delay every answer by MS milliseconds\n"
           "  --header-timeout MS\n"
           "                     close a connection whose request header is not complete\n"
           "                     MS milliseconds after its first byte (default 10000;\n"
           "                     1 to 86400000)\n"
           "  --idle-timeout MS  close a connection that waits for a request, or whose body\n"
           "                     or answer moves no byte, for MS milliseconds (default\n"
           "                     60000; 1 to 86400000)\n"
           "  --max-connections N\n"
           "                     hold at most N connections (default 16384, lowered to\n"
           "                     3/4 of the descriptor limit; 1 to 1000000); beyond it, the\n"
           "                     connection that has waited longest for a request is closed\n"
           "  --help             show this text\n"
           "\n"
           "The token comes from --token-file, else from the environment variable\n"
           "ZOLVIN_TOKEN, else it is generated and written to --token-file or to\n"
           "STATE_DIR/token. The first line on standard output is\n"
           "\"listening on 127.0.0.1:PORT\". SIGINT and SIGTERM stop the service.\n";
}

// An option given twice keeps its last value.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine options;
    bool haveRoot = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Splits at the first "=", so "--root=/a=b" gives the folder "/a=b". The flag, not an
        // empty value, records that "=" was there: "--port=" is then refused as a number instead
        // of swallowing the next argument.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            if (inlineValue) return {std::nullopt, "--help takes no value"};
            // Parsing goes on after this, so a mistake later on the line still wins over the help
            // request.
            options.help = true;
            continue;
        }
        // Names are checked before a value is fetched, so an unknown last argument is reported as
        // unknown, not as lacking a value. It also leaves --latency as the only option that can
        // reach the final else below; a new option needs an entry in both places.
        if (arg != "--root" && arg != "--port" && arg != "--token-file" && arg != "--state-dir" &&
            arg != "--latency" && arg != "--header-timeout" && arg != "--idle-timeout" &&
            arg != "--max-connections")
            return {std::nullopt, "unknown option " + arg};
        if (!inlineValue) {
            if (i + 1 >= argc) return {std::nullopt, arg + " needs a value"};
            // Taken as it stands, even when it looks like an option: "--root --port" serves a
            // folder named "--port".
            value = argv[++i];
        }
        if (arg == "--root") {
            if (value.empty()) return {std::nullopt, "--root needs a folder"};
            options.root = value;
            haveRoot = true;
        } else if (arg == "--port") {
            if (!parseNumber<std::uint16_t>(value, options.port, 65535))
                return {std::nullopt, "--port needs a number from 0 to 65535"};
        } else if (arg == "--token-file") {
            if (value.empty()) return {std::nullopt, "--token-file needs a file"};
            options.tokenFile = value;
        } else if (arg == "--state-dir") {
            if (value.empty()) return {std::nullopt, "--state-dir needs a folder"};
            options.stateDir = value;
        } else if (arg == "--header-timeout" || arg == "--idle-timeout") {
            auto timeout = parseTimeout(value);
            if (!timeout) return {std::nullopt, arg + " needs milliseconds from 1 to 86400000"};
            (arg == "--header-timeout" ? options.headerTimeout : options.idleTimeout) = timeout;
        } else if (arg == "--max-connections") {
            std::size_t n = 0;
            if (!parseNumber<std::size_t>(value, n, kMaximumConnections) || n == 0)
                return {std::nullopt, "--max-connections needs a number from 1 to 1000000"};
            options.maxConnections = n;
        } else {
            unsigned ms = 0;
            if (!parseNumber<unsigned>(value, ms, 600000))
                return {std::nullopt, "--latency needs milliseconds from 0 to 600000"};
            options.latency = std::chrono::milliseconds(ms);
        }
    }
    // With --help the root may still be empty, so a caller has to look at `help` before using it.
    if (!haveRoot && !options.help) return {std::nullopt, "--root is required"};
    return {options, {}};
}

// A relative XDG value is passed over in favour of the home folder, as if it were not set.
std::optional<std::filesystem::path> defaultStateDir(const std::filesystem::path& root,
                                                     const char* xdgStateHome, const char* home) {
    std::filesystem::path base;
    if (xdgStateHome && *xdgStateHome == '/')
        base = xdgStateHome;
    else if (home && *home)
        base = std::filesystem::path(home) / ".local" / "state";
    else
        return std::nullopt;
    // FNV-1a of the absolute path: a stable, file-name-safe key.
    std::string absolute = std::filesystem::absolute(root).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    // The path was normalised without resolving symbolic links, and trailing slashes were dropped:
    // "/srv/./phone/" and "/srv/phone" share a key, while a link to that folder gets its own.
    // Changing the hash or the normalising would send a served folder to a new state folder, away
    // from its saved ids.
    std::uint64_t hash = 1469598103934665603ull;
    // Unsigned, because a negative char would be sign-extended and flip the upper bits of the hash
    // for non-ASCII paths. The multiplication wraps modulo 2^64 by design.
    for (unsigned char c : absolute) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen hex digits, padded with zeros, and the closing NUL.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return base / "zolvin-phone-service" / key;
}

}  // namespace zolvin::service
