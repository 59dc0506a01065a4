#include "UniformTypes/UTType.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zk {

namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

constexpr const char* kData = "application/octet-stream";
constexpr const char* kDirectory = "inode/directory";
constexpr const char* kSymbolicLink = "inode/symlink";

// GIO guards its type database with locks of its own, built on futexes that
// ThreadSanitizer cannot see; calls are serialised here so that the checked
// builds see the ordering GIO already provides. The calls are short.
std::mutex gioMutex;

// Answers of the database, kept under gioMutex: a listing asks the same few
// questions once per file ("jpg" among data types, "image/jpeg" against a
// folder). Keys come from file names, so the memory is bounded: a full table
// starts again.
constexpr std::size_t kRememberedAnswers = 1024;
std::map<std::pair<std::string, std::string>, std::optional<std::string>, std::less<>> guesses;
std::map<std::pair<std::string, std::string>, bool, std::less<>> conformances;

template <typename Map, typename Value>
void remember(Map& map, typename Map::key_type key, Value value) {
    if (map.size() >= kRememberedAnswers) map.clear();
    map.emplace(std::move(key), std::move(value));
}

}  // namespace

UTType UTType::data() {
    return UTType(kData);
}
// The database has one type for both; folder stays distinct from every file
// type because no file type is an inode type.
UTType UTType::folder() {
    return UTType(kDirectory);
}
UTType UTType::directory() {
    return UTType(kDirectory);
}
UTType UTType::symbolicLink() {
    return UTType(kSymbolicLink);
}

std::string_view pathExtension(std::string_view filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return {};
    return filename.substr(dot + 1);
}

std::optional<UTType> UTType::fromFilenameExtension(std::string_view extension,
                                                    const UTType& conformingTo) {
    // A slash would turn the probe into a path and a NUL would cut it.
    if (extension.empty() || extension.find('/') != std::string_view::npos ||
        extension.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Only the glob rules of the database are consulted: a name is all that
    // is known, and no file is read.
    std::string probe = "x.";
    probe.append(extension);
    // GIO calls a guess uncertain when several globs match (".html" is both
    // HTML and XHTML); it still ranks them by weight, so the first is taken.
    // An extension no glob knows comes back as the generic data type, which
    // means "no type" here.
    std::pair<std::string, std::string> key{std::string(extension), conformingTo.identifier_};
    std::lock_guard lock(gioMutex);
    if (auto it = guesses.find(key); it != guesses.end()) {
        if (!it->second) return std::nullopt;
        return UTType(*it->second);
    }
    gboolean uncertain = FALSE;
    GString_ guessed(g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain));
    std::optional<std::string> answer;
    if (guessed && guessed.get() != std::string_view(kData) &&
        (conformingTo.identifier_ == guessed.get() ||
         g_content_type_is_a(guessed.get(), conformingTo.identifier_.c_str()) != FALSE))
        answer = guessed.get();
    remember(guesses, std::move(key), answer);
    if (!answer) return std::nullopt;
    return UTType(std::move(*answer));
}

bool UTType::conforms(const UTType& other) const {
    if (identifier_ == other.identifier_) return true;
    std::lock_guard lock(gioMutex);
    std::pair<std::string, std::string> key{identifier_, other.identifier_};
    if (auto it = conformances.find(key); it != conformances.end()) return it->second;
    bool answer = g_content_type_is_a(identifier_.c_str(), other.identifier_.c_str()) != FALSE;
    remember(conformances, std::move(key), answer);
    return answer;
}

}  // namespace zk
