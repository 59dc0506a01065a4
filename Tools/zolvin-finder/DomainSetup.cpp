/*
 * Builds the DomainSetup that the host calls run on, either from a JSON file or from a port and a
 * token. Both ways fill in the domain's identifier, display name and userInfo, and both can fall
 * back to defaultTemporaryDirectory, which also creates the folder. Lower-level failures are
 * turned into UsageError here, so callers have one exception type to handle. installManager is the
 * separate last step that makes the temporary directory known to the host, and callers run it
 * before they make the extension.
 */
#include "DomainSetup.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "DomainMount.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/TokenFile.h"

namespace zolvin::finder {

namespace {

// The second argument names the kind of file in the message. An empty file gives an empty string,
// which the JSON parser then rejects.
std::string readWholeFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError(std::string("cannot read ") + what + " " + path + ": " +
                         std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unchecked getters are fine because the switch has already established the type. The caller
// skips nulls, so the default branch is met by nested arrays and objects.
zk::Value toValue(simdjson::dom::element v, const std::string& key) {
    switch (v.type()) {
        case simdjson::dom::element_type::INT64:
            return zk::Value(v.get_int64().value_unsafe());
        // simdjson reports this type only for integers above 9223372036854775807, which no longer
        // fit a signed 64-bit value.
        case simdjson::dom::element_type::UINT64:
            return zk::Value(static_cast<double>(v.get_uint64().value_unsafe()));
        case simdjson::dom::element_type::DOUBLE:
            return zk::Value(v.get_double().value_unsafe());
        case simdjson::dom::element_type::STRING:
            return zk::Value(std::string(v.get_string().value_unsafe()));
        case simdjson::dom::element_type::BOOL:
            return zk::Value(v.get_bool().value_unsafe());
        default:
            throw UsageError("domain file: userInfo." + key +
                             " must be a number, text, a boolean or null");
    }
}

}  // namespace

DomainSetup readDomainFile(const std::string& path) {
    std::string text = readWholeFile(path, "domain file");
    // The parser owns the memory behind every element and string_view below, so it must outlive
    // them, and text is copied into std::string before it is kept.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.parse(text).get(root))
        throw UsageError("domain file " + path +
                         " is not valid JSON: " + simdjson::error_message(error));
    simdjson::dom::object object;
    if (root.get_object().get(object))
        throw UsageError("domain file " + path + " must hold a JSON object");

    // simdjson carries a lookup error through the chain, so a missing key and a value of another
    // type both end in this message. Empty text is accepted.
    auto requiredText = [&](const char* key) {
        std::string_view s;
        if (object[key].get_string().get(s))
            throw UsageError(std::string("domain file: \"") + key + "\" must be text");
        return std::string(s);
    };
    DomainSetup setup;
    setup.domain.identifier = requiredText("identifier");
    setup.domain.displayName = requiredText("displayName");

    simdjson::dom::element userInfo;
    // A missing userInfo and a null one are treated alike: the domain's userInfo is left as it was
    // constructed.
    if (!object["userInfo"].get(userInfo) && !userInfo.is_null()) {
        simdjson::dom::object members;
        if (userInfo.get_object().get(members))
            throw UsageError("domain file: \"userInfo\" must be an object or null");
        zk::Dictionary dictionary;
        for (auto field : members) {
            if (field.value.is_null()) continue;
            dictionary[std::string(field.key)] = toValue(field.value, std::string(field.key));
        }
        setup.domain.userInfo = std::move(dictionary);
    }

    simdjson::dom::element temporary;
    // Missing and null differ here. A missing member gets the default folder, while null leaves
    // the optional empty, which means no manager. A given path is taken as it stands and is not
    // created.
    if (object["temporaryDirectory"].get(temporary)) {
        setup.temporaryDirectory = defaultTemporaryDirectory(setup.domain.identifier);
    } else if (!temporary.is_null()) {
        std::string_view dir;
        if (temporary.get_string().get(dir))
            throw UsageError("domain file: \"temporaryDirectory\" must be text or null");
        setup.temporaryDirectory = std::string(dir);
    }
    return setup;
}

DomainSetup domainForPort(const std::string& port, const std::optional<std::string>& tokenFile,
                          const std::string& identifier, const std::string& displayName) {
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    long long value = std::strtoll(port.c_str(), &end, 10);
    // Empty text needs its own test, because strtoll then stops at the terminator as if all had
    // been read. "80x" fails on the leftover x, 70000 on the range, and a number of thirty digits
    // on errno.
    if (port.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535)
        throw UsageError("--port must be a number from 0 to 65535");
    std::string token;
    // A given file takes precedence over the environment, and a file that cannot be read is an
    // error, with no fall back to the variable.
    if (tokenFile) {
        try {
            token = zk::readTokenFile(*tokenFile);
        } catch (const std::runtime_error& e) {
            throw UsageError(e.what());
        }
    } else if (const char* env = std::getenv("ZOLVIN_TOKEN")) {
        token = env;
    } else {
        throw UsageError(
            "--port needs the token: --token-file FILE or the environment variable ZOLVIN_TOKEN");
    }
    DomainSetup setup;
    setup.domain.identifier = identifier;
    setup.domain.displayName = displayName;
    setup.domain.userInfo = zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(value))},
                                           {"token", zk::Value(std::move(token))}};
    setup.temporaryDirectory = defaultTemporaryDirectory(identifier);
    return setup;
}

std::string defaultTemporaryDirectory(const std::string& identifier) {
    try {
        std::string dir = zk::host::HostFolders::cacheFolder(identifier);
        zk::makeFolders(dir, 0700);
        // Sets the mode on the domain's own folder even when it existed before with wider
        // permissions.
        chmod(dir.c_str(), 0700);
        return dir;
    } catch (const zk::host::MountError&) {
        throw UsageError(
            "neither XDG_CACHE_HOME nor HOME is set; give the domain a temporaryDirectory");
    } catch (const std::system_error& e) {
        throw UsageError(std::string("cannot create ") + e.what());
    }
}

void installManager(const DomainSetup& setup) {
    zk::host::installDomainManager(setup.domain.identifier, setup.temporaryDirectory);
}

}  // namespace zolvin::finder
