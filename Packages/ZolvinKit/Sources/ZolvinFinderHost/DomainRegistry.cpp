/*
 * Keeps each registered domain as a small JSON file in one folder and turns the files back into
 * domains. Writing and reading pass through the same check, so a file edited by hand must meet the
 * rules that a newly added one does. A scan turns a bad file into an entry with an error text and
 * goes on, and the plain list keeps just the good entries. Nothing but the folder path is held in
 * memory, so each call works from what is on disk at that moment.
 */
#include "DomainRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "Foundation/FileDescriptor.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/TokenFile.h"
#include "JSON/JSONWriter.h"

namespace zk::host {

namespace {

constexpr std::string_view kSuffix = ".json";

bool hasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass as
        // below 0x20: 0xC3 would be -61. The cast keeps such names valid.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// The registry's own folder is always left 0700, whatever made it.
void makeFolder(const std::string& folder) {
    try {
        zk::makeFolders(folder, 0700);
    } catch (const std::system_error& e) {
        throw RegistryError(std::string("cannot make ") + e.what());
    }
    if (::chmod(folder.c_str(), 0700) != 0)
        throw RegistryError("cannot restrict " + folder + ": " + std::strerror(errno));
}

}  // namespace

// The token file is read anew on each call, so a token replaced on disk is picked up the next time
// a domain is built. Without a token file, the token stored in the record is used.
zk::fp::Domain RegisteredDomain::domain() const {
    std::string secret = token;
    if (!tokenFile.empty()) {
        try {
            secret = zk::readTokenFile(tokenFile);
        } catch (const std::exception& e) {
            // readTokenFile's text names the file and the reason, never the
            // token.
            throw RegistryError("domain " + identifier + ": " + e.what());
        }
    }
    zk::fp::Domain d;
    d.identifier = identifier;
    d.displayName = displayName;
    d.userInfo = zk::Dictionary{{"port", zk::Value(port)}, {"token", zk::Value(std::move(secret))}};
    return d;
}

std::string defaultRegistryFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/zolvin-finder/domains";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.config/zolvin-finder/domains";
    throw RegistryError("neither XDG_CONFIG_HOME nor HOME is set");
}

DomainRegistry::DomainRegistry(std::string folder) : folder_(std::move(folder)) {}

// The name depends on the identifier alone, so add and remove reach the same file, and adding an
// identifier again replaces its earlier record.
std::string DomainRegistry::pathFor(const std::string& identifier) const {
    return folder_ + "/" + zk::percentEncode(identifier, zk::PercentEncoding::fileName) +
           std::string(kSuffix);
}

// The gate shared by add and parse; `where` begins the error text and names the domain or the
// file. Lengths are counted in bytes, so a name in a non-Latin script reaches 200 with fewer
// characters.
void DomainRegistry::check(const RegisteredDomain& d, const std::string& where) {
    auto fail = [&](const std::string& why) { throw RegistryError(where + ": " + why); };
    if (d.identifier.empty()) fail("the identifier is empty");
    if (d.identifier.size() > 200) fail("the identifier is longer than 200 bytes");
    if (hasControlCharacters(d.identifier)) fail("the identifier holds control characters");
    if (d.displayName.empty()) fail("the display name is empty");
    if (d.displayName.size() > 200) fail("the display name is longer than 200 bytes");
    if (hasControlCharacters(d.displayName)) fail("the display name holds control characters");
    if (d.port < 1 || d.port > 65535) fail("the port must be a whole number from 1 to 65535");
    // Equal means both are empty or both are set, and either case is refused; from here on exactly
    // one of the two is present.
    if (d.tokenFile.empty() == d.token.empty()) fail("give either a token file or a token");
    if (!d.tokenFile.empty() && d.tokenFile[0] != '/')
        fail("the token file must be an absolute path");
    if (d.token.find('\0') != std::string::npos || d.token.find('\n') != std::string::npos ||
        d.token.find('\r') != std::string::npos)
        fail("the token holds a line break or a NUL byte");
}

RegisteredDomain DomainRegistry::parse(std::string_view json, const std::string& where) {
    // Returns the error for the caller to throw, unlike the lambda of the same name in check,
    // which throws by itself.
    auto fail = [&](const std::string& why) -> RegistryError {
        return RegistryError(where + ": " + why);
    };
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input, so the text is copied into a buffer with
    // the padding it needs. The parser owns the parsed document and must outlive the elements
    // taken from it.
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) throw fail("not JSON");
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS) throw fail("not a JSON object");

    RegisteredDomain d;
    std::map<std::string, bool, std::less<>> seen;
    // Keys this host does not know are left for newer hosts.
    for (auto field : object) {
        std::string_view key = field.key;
        // simdjson hands over repeated keys one by one, so without this the last would silently
        // win. The lookup inserts false at first sight: {"port":1,"port":2} passes once and fails
        // at the second. Unknown keys are held to this too.
        if (seen[std::string(key)]) throw fail("\"" + std::string(key) + "\" appears twice");
        seen[std::string(key)] = true;
        auto text = [&](std::string& into) {
            std::string_view v;
            if (field.value.get(v) != simdjson::SUCCESS)
                throw fail("\"" + std::string(key) + "\" must be text");
            into.assign(v);
        };
        if (key == "identifier") {
            text(d.identifier);
        } else if (key == "displayName") {
            text(d.displayName);
        } else if (key == "tokenFile") {
            text(d.tokenFile);
        } else if (key == "token") {
            text(d.token);
        } else if (key == "port") {
            std::int64_t port = 0;
            // Asking for an integer refuses both "8080" in quotes and 8080.0; the range is left to
            // check.
            if (field.value.get(port) != simdjson::SUCCESS)
                throw fail("\"port\" must be a whole number");
            d.port = port;
        }
    }
    // A missing key gets its own message, apart from an empty value, which check reports. The
    // token keys need no test here, since check demands exactly one of them.
    if (!seen.count("identifier")) throw fail("\"identifier\" is missing");
    if (!seen.count("displayName")) throw fail("\"displayName\" is missing");
    if (!seen.count("port")) throw fail("\"port\" is missing");
    check(d, where);
    return d;
}

std::string DomainRegistry::serialize(const RegisteredDomain& d) {
    zk::JSONWriter w;
    w.beginObject();
    w.key("identifier").value(d.identifier);
    w.key("displayName").value(d.displayName);
    w.key("port").value(d.port);
    // Just the one that is set is written, so a checked record reads back through parse.
    if (!d.tokenFile.empty()) w.key("tokenFile").value(d.tokenFile);
    if (!d.token.empty()) w.key("token").value(d.token);
    w.endObject();
    return w.take() + "\n";
}

void DomainRegistry::add(const RegisteredDomain& d) const {
    // Checking comes before the disk is touched, so a refused record leaves an existing file as it
    // was.
    check(d, "domain " + d.identifier);
    makeFolder(folder_);
    try {
        // Mode 0600 also lets a record with an inline token pass the permission test in scan.
        zk::writeFileAtomically(pathFor(d.identifier), serialize(d), 0600);
    } catch (const std::system_error& e) {
        throw RegistryError(std::string("cannot write ") + e.what());
    }
}

bool DomainRegistry::remove(const std::string& identifier) const {
    std::string path = pathFor(identifier);
    if (::unlink(path.c_str()) == 0) {
        // Syncing the folder makes the removal itself last through a crash. It is done as far as
        // possible: the file is already gone, so the answer is true even if the folder cannot be
        // opened.
        zk::FileDescriptor dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::fsync(dir.get());
        return true;
    }
    // Nothing to remove is an answer, not an error; a folder that does not exist yet ends up here
    // too.
    if (errno == ENOENT) return false;
    throw RegistryError("cannot remove " + path + ": " + std::strerror(errno));
}

std::vector<DomainRegistry::Entry> DomainRegistry::scan() const {
    std::vector<std::string> names;
    // A folder that cannot be opened, such as one not made before the first add, yields no
    // entries.
    if (DIR* dir = ::opendir(folder_.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            // Hidden names are temporary files of an atomic write.
            if (name.size() > kSuffix.size() && name[0] != '.' && name.ends_with(kSuffix))
                names.emplace_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order. Sorting keeps results stable and settles which of two files
    // with the same identifier wins: a.json before b.json.
    std::sort(names.begin(), names.end());

    std::vector<Entry> entries;
    std::map<std::string, std::string, std::less<>> owners;
    for (const auto& name : names) {
        Entry entry;
        entry.path = folder_ + "/" + name;
        try {
            std::string text;
            try {
                text = zk::readFileLimited(entry.path, kFileLimit);
            } catch (const std::system_error& e) {
                throw RegistryError(
                    entry.path + ": " +
                    (e.code().value() == EFBIG ? "larger than 64 KiB" : e.code().message()));
            }
            RegisteredDomain d = parse(text, entry.path);
            // As ssh does with keys: a token others can read is not used.
            struct stat st {};
            // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600
            // leaves nothing. Files that merely point to a token file are exempt.
            if (!d.token.empty() && ::stat(entry.path.c_str(), &st) == 0 && (st.st_mode & 077))
                throw RegistryError(entry.path +
                                    ": holds a token and others can read it (chmod 600 it)");
            // Claimed last, so a file that failed an earlier test does not block a good one with
            // the same identifier. When the identifier is taken, `at` points to the first file,
            // which the message names.
            if (auto [at, fresh] = owners.emplace(d.identifier, entry.path); !fresh)
                throw RegistryError(entry.path + ": the identifier " + d.identifier +
                                    " is already registered by " + at->second);
            entry.domain = std::move(d);
        } catch (const RegistryError& e) {
            // The domain stays unset, which is how list tells a bad entry from a good one.
            entry.error = e.what();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Bad files are dropped without a word here; a caller that wants to show the reasons uses scan.
std::vector<RegisteredDomain> DomainRegistry::list() const {
    std::vector<RegisteredDomain> domains;
    for (auto& entry : scan())
        if (entry.domain) domains.push_back(std::move(*entry.domain));
    return domains;
}

}  // namespace zk::host
