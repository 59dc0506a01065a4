/*
 * Keeps a folder's entry in two bookmark files by editing their text rather than parsing them. The
 * public add and remove hand a text-to-text function to edit, once per file, which reads the file,
 * applies the function and writes only if the text changed. The encoded URI is what identifies an
 * entry, so adding and removing must build it the same way.
 */
#include "Bookmarks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Foundation/FileDescriptor.h"
#include "Foundation/PercentEncoding.h"
#include "Logging/Logger.h"

namespace zk::host {

namespace {

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "sidebar");
    return logger;
}

// What GTK's and KDE's own writers leave as it is in a file URI's path.
constexpr auto kPathCharacters = zk::PercentEncodingSet::alphanumericsAnd("-._~/!$&'()*+,;=:@");

constexpr std::size_t kFileLimit = 4 << 20;

// Works character by character, so an ampersand it has just written is not escaped again: "a&b"
// becomes "a&amp;b". URIs need this too, because & and ' pass through the percent-encoding
// unchanged.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The person's file, or nothing when it does not exist yet. Throws when it
// exists and cannot be read.
std::string readOrEmpty(const std::string& path) {
    try {
        return zk::readFileLimited(path, kFileLimit);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT) return {};
        throw;
    }
}

// Rewrites the file when the edit changed it, keeping its mode.
template <typename Edit>
void edit(const std::string& path, Edit&& change) {
    // BookmarkFiles::standard leaves a path empty when no base folder is known; that file is then
    // skipped.
    if (path.empty()) return;
    try {
        std::string before = readOrEmpty(path);
        std::string after = change(before);
        // Also keeps a removal from creating a file: a missing one reads as empty and stays empty.
        if (after == before) return;
        struct stat st {};
        // Taken before the write, while the old file's permission bits can still be read; a file
        // that does not exist yet gets 0644.
        mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        zk::makeFolders(path.substr(0, path.rfind('/')), 0700);
        zk::writeFileAtomically(path, after, mode);
    } catch (const std::exception& e) {
        log().error("cannot update the bookmarks in %{public}s", e.what());
    }
}

// The leading space and the final newline belong to the entry; kdeRemoved takes both out again.
std::string kdeEntry(const std::string& folder, const std::string& label) {
    return " <bookmark href=\"" + xmlEscaped(fileURI(folder)) + "\">\n  <title>" +
           xmlEscaped(label) +
           "</title>\n  <info>\n   <metadata owner=\"http://freedesktop.org\">\n"
           "    <bookmark:icon name=\"phone\"/>\n   </metadata>\n  </info>\n </bookmark>\n";
}

}  // namespace

std::string fileURI(std::string_view absolutePath) {
    return "file://" + zk::percentEncode(absolutePath, kPathCharacters);
}

BookmarkFiles BookmarkFiles::standard() {
    auto base = [](const char* variable, const char* fallback) -> std::string {
        // A relative value is ignored, and the folder under HOME is used instead.
        if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
        if (const char* home = std::getenv("HOME"); home && home[0])
            return std::string(home) + fallback;
        return {};
    };
    BookmarkFiles files;
    if (auto config = base("XDG_CONFIG_HOME", "/.config"); !config.empty())
        files.gtk = config + "/gtk-3.0/bookmarks";
    if (auto data = base("XDG_DATA_HOME", "/.local/share"); !data.empty())
        files.kde = data + "/user-places.xbel";
    return files;
}

std::string Bookmarks::gtkAdded(std::string text, const std::string& folder,
                                const std::string& label) {
    std::string uri = fileURI(folder);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        // The space after the URI matters: without it, an entry for "/mnt/phone2" would count as
        // one for "/mnt/phone". A line without a label matches by equality.
        if (line == uri || line.starts_with(uri + " ")) return text;
        at = end + 1;
    }
    // A last line without a newline would otherwise run into the new entry.
    if (!text.empty() && text.back() != '\n') text += '\n';
    // A label cannot hold a line break; GTK reads the rest of the line.
    std::string oneLine;
    for (char c : label) oneLine += (c == '\n' || c == '\r') ? ' ' : c;
    text += uri + " " + oneLine + "\n";
    return text;
}

std::string Bookmarks::gtkRemoved(const std::string& text, const std::string& folder) {
    std::string uri = fileURI(folder);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at,
                              (end == std::string::npos ? text.size() : end) - at);
        // Copies kept lines together with their newline, so an unterminated last line stays
        // unterminated.
        if (!(line == uri || line.starts_with(uri + " "))) out.append(text, at, next - at);
        at = next;
    }
    return out;
}

std::string Bookmarks::kdeAdded(std::string text, const std::string& folder,
                                const std::string& label) {
    std::string href = "<bookmark href=\"" + xmlEscaped(fileURI(folder)) + "\"";
    // The closing quote in the search text stops a longer path with the same beginning from
    // matching.
    if (text.find(href) != std::string::npos) return text;
    if (text.empty()) {
        text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xbel>\n"
            "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\">\n"
            "</xbel>\n";
    }
    // The last closing tag is the root's, so the entry becomes the root's last child.
    std::size_t close = text.rfind("</xbel>");
    if (close == std::string::npos) return text;
    // Our namespace prefix must be declared on the root for the icon.
    std::size_t root = text.find("<xbel");
    if (root != std::string::npos && root < close) {
        std::size_t rootEnd = text.find('>', root);
        if (rootEnd != std::string::npos &&
            text.substr(root, rootEnd - root).find("xmlns:bookmark=") == std::string::npos)
            text.insert(
                rootEnd,
                " xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"");
        // Inserting the declaration moved the closing tag, so the earlier offset no longer points
        // at it.
        close = text.rfind("</xbel>");
    }
    text.insert(close, kdeEntry(folder, label));
    return text;
}

std::string Bookmarks::kdeRemoved(const std::string& text, const std::string& folder) {
    std::string href = " <bookmark href=\"" + xmlEscaped(fileURI(folder)) + "\"";
    std::string out = text;
    // Searches afresh after each erase, so duplicates go too. An entry without a closing tag ends
    // the loop and stays in the text.
    for (;;) {
        std::size_t start = out.find(href);
        if (start == std::string::npos) return out;
        std::size_t end = out.find("</bookmark>", start);
        if (end == std::string::npos) return out;
        end += std::strlen("</bookmark>");
        if (end < out.size() && out[end] == '\n') ++end;
        out.erase(start, end - start);
    }
}

void Bookmarks::add(const std::string& folder, const std::string& label) const {
    // Each file has its own edit, which catches its own errors, so a failure in the GTK file does
    // not keep the KDE file from being updated.
    edit(files_.gtk, [&](const std::string& t) { return gtkAdded(t, folder, label); });
    edit(files_.kde, [&](const std::string& t) { return kdeAdded(t, folder, label); });
}

void Bookmarks::remove(const std::string& folder) const {
    edit(files_.gtk, [&](const std::string& t) { return gtkRemoved(t, folder); });
    edit(files_.kde, [&](const std::string& t) { return kdeRemoved(t, folder); });
}

}  // namespace zk::host
