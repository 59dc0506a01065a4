/*
 * Keeps the registry of phones from the command line and runs the mounter over it. Add, list and
 * remove each open the registry afresh, do one operation and print one JSON object. The list and
 * the status share one printing loop and differ only in the callback that adds fields; status
 * joins the registered identifiers with the kernel's mount table, then asks the daemon or probes
 * the port. The mounter command runs until an ending signal, which a helper thread turns into a
 * stop.
 */
#include "RegistryCommands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "DomainMount.h"
#include "DomainRegistry.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/TokenFile.h"
#include "JSON/JSONWriter.h"
#include "Logging/Logger.h"
#include "MountCommands.h"
#include "Mounter.h"

namespace zolvin::finder {

namespace {

using zk::host::DomainRegistry;
using zk::host::RegisteredDomain;
using zk::host::RegistryError;

// Turns a registry that cannot be opened into a UsageError, which main reports on stderr with exit
// status 2.
DomainRegistry registry() {
    try {
        return DomainRegistry(zk::host::defaultRegistryFolder());
    } catch (const RegistryError& e) {
        throw UsageError(e.what());
    }
}

// Fills one RegisteredDomain from either source, lets --identifier and --display-name override it,
// and only then adds it, so a refused argument leaves the registry as it was.
int domainAdd(Arguments& args) {
    auto identifier = args.option("--identifier");
    auto displayName = args.option("--display-name");
    auto port = args.option("--port");
    auto tokenFile = args.option("--token-file");
    auto domainFile = args.option("--domain");
    args.positional(0, 0);
    // Equal sides mean both forms were given or neither. A lone --port or --token-file passes here
    // and is refused further down, where the pair is checked.
    if (domainFile.has_value() == (port.has_value() || tokenFile.has_value()))
        throw UsageError("domain add: give --port N --token-file FILE, or --domain FILE");

    RegisteredDomain d;
    if (domainFile) {
        // The domain file's user information carries the port and the token;
        // the registry keeps them in a file only its owner can read.
        DomainSetup setup = readDomainFile(*domainFile);
        const auto& info = setup.domain.userInfo;
        // Missing userInfo, a missing key and a value of another type all end as an empty result,
        // so one message covers them.
        auto portValue = info && info->count("port") ? info->at("port").integer() : std::nullopt;
        const std::string* token =
            info && info->count("token") ? info->at("token").text() : nullptr;
        if (!portValue || !token)
            throw UsageError("domain add: " + *domainFile +
                             ": userInfo needs \"port\" (a whole number) and \"token\" (text)");
        d.identifier = setup.domain.identifier;
        d.displayName = setup.domain.displayName;
        d.port = *portValue;
        d.token = *token;
    } else {
        if (!port || !tokenFile)
            throw UsageError("domain add: --port and --token-file go together");
        // The end pointer must reach the closing null, so "80a" is refused. Empty text needs its
        // own test because there the pointer already stands on the null, and errno, cleared first,
        // reveals a number too large for long long.
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(port->c_str(), &end, 10);
        if (port->empty() || *end || errno) throw UsageError("domain add: --port: not a number");
        d.port = value;
        // The registry outlives this call, and a relative path would name another file for a
        // mounter started in a different directory.
        d.tokenFile = absolutePath(*tokenFile);
        // Refused now rather than at every mount.
        try {
            (void)zk::readTokenFile(d.tokenFile);
        } catch (const std::exception& e) {
            throw UsageError(std::string("domain add: ") + e.what());
        }
    }
    if (identifier) d.identifier = *identifier;
    if (displayName) d.displayName = *displayName;
    if (d.identifier.empty()) throw UsageError("domain add: --identifier is required");
    // With --identifier p1 and no display name from either source, both fields become p1.
    if (d.displayName.empty()) d.displayName = d.identifier;
    try {
        registry().add(d);
    } catch (const RegistryError& e) {
        throw UsageError(std::string("domain add: ") + e.what());
    }
    std::printf("{\"added\": ");
    std::string id;
    zk::JSONWriter::appendQuoted(id, d.identifier);
    std::printf("%s}\n", id.c_str());
    return 0;
}

// {"domains": [...], "errors": [...]}: each registered domain's identifier,
// display name and port, then what `more` adds; the files that do not check
// out, with the reason.
using DomainFields = std::function<void(zk::JSONWriter&, const DomainRegistry::Entry&)>;
// The callback runs while the entry's object is still open, so it must write only complete key and
// value pairs. Errors are collected aside because the writer works front to back and the domains
// array has to close before theirs begins.
void printDomains(const DomainFields& more) {
    zk::JSONWriter w;
    w.beginObject().key("domains").beginArray();
    std::vector<std::string> errors;
    for (const auto& entry : registry().scan()) {
        if (!entry.domain) {
            errors.push_back(entry.error);
            continue;
        }
        w.beginObject();
        w.key("identifier").value(entry.domain->identifier);
        w.key("displayName").value(entry.domain->displayName);
        w.key("port").value(entry.domain->port);
        more(w, entry);
        w.endObject();
    }
    w.endArray().key("errors").beginArray();
    for (const auto& e : errors) w.value(e);
    w.endArray().endObject();
    std::printf("%s\n", w.str().c_str());
}

// An entry shows either "token" with the fixed word inline or "tokenFile" with the path, depending
// on whether a token file is registered.
int domainList(Arguments& args) {
    args.positional(0, 0);
    printDomains([](zk::JSONWriter& w, const DomainRegistry::Entry& entry) {
        // Where the token comes from, never the token.
        if (entry.domain->tokenFile.empty()) {
            w.key("token").value("inline");
        } else {
            w.key("tokenFile").value(entry.domain->tokenFile);
        }
        w.key("file").value(entry.path);
    });
    return 0;
}

// An identifier that is not registered gives status 1, not a usage error. The name is made
// printable for stderr and JSON-quoted for stdout, since it can hold any characters the user
// typed.
int domainRemove(Arguments& args) {
    auto ids = args.positional(1, 1);
    if (!registry().remove(ids[0])) {
        std::fprintf(stderr, "zolvin-finder: domain remove: %s is not registered\n",
                     zk::escapeControlCharacters(ids[0]).c_str());
        return 1;
    }
    std::string id;
    zk::JSONWriter::appendQuoted(id, ids[0]);
    std::printf("{\"removed\": %s}\n", id.c_str());
    return 0;
}

// Mount points of this user's zolvin mounts by domain identifier, from the
// kernel's table ("zolvin:ID" is the file system's source).
std::map<std::string, std::string> zolvinMounts() {
    // The kernel writes a space, tab, newline or backslash in a field as a backslash and three
    // octal digits: "\040" is read in base 8 as 32, a space. Splitting at spaces must therefore
    // come before unescaping.
    auto unescape = [](const std::string& field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (at <= line.size()) {
            std::size_t space = line.find(' ', at);
            if (space == std::string::npos) space = line.size();
            fields.push_back(line.substr(at, space - at));
            at = space + 1;
        }
        // The number of optional fields before the lone "-" varies, so the source is found
        // relative to it, two fields on, while the mount point is always the fifth field. The line
        // "36 25 0:50 / /mnt/p rw - fuse zolvin:p1 rw" gives p1 the mount point /mnt/p. If an
        // identifier appears twice, the later line wins.
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 2 >= fields.end()) continue;
        std::string source = unescape(*(dash + 2));
        if (source.rfind("zolvin:", 0) == 0) mounts[source.substr(7)] = unescape(fields[4]);
    }
    return mounts;
}

// Whether something accepts connections on the port within half a second.
bool answers(std::int64_t port) {
    zk::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A non-blocking connect normally reports EINPROGRESS, and the poll below then waits for the
    // outcome. Any other error is final.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 500) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // The socket also becomes writable when the connection was refused, so only a pending error of
    // 0 proves that something accepted it.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

// The first word picks the action and the words after it become a fresh argument list named after
// both, such as "domain add".
int runDomain(CommandContext& context) {
    auto& args = context.args;
    const auto& rest = args.rest();
    if (rest.empty()) throw UsageError("domain: give add, list or remove (see domain --help)");
    std::string verb = rest[0];
    Arguments sub("domain " + verb, std::vector<std::string>(rest.begin() + 1, rest.end()));
    if (verb == "add") return domainAdd(sub);
    if (verb == "list") return domainList(sub);
    if (verb == "remove") return domainRemove(sub);
    throw UsageError("domain: unknown action " + verb + " (add, list or remove)");
}

// Each mounted domain may hold up the output for about two seconds and each unanswered port for
// half a second, one after the other.
int registryStatus() {
    auto mounts = zolvinMounts();
    std::string stateRoot = zk::host::HostFolders::stateRoot();
    printDomains([&](zk::JSONWriter& w, const DomainRegistry::Entry& entry) {
        auto mounted = mounts.find(entry.domain->identifier);
        std::optional<std::string> status;
        // A daemon that cannot be asked leaves status empty. The entry then still says it is
        // mounted, but shows the port probe's "online" in place of "status".
        if (mounted != mounts.end()) {
            try {
                status =
                    zk::host::askDaemon(zk::host::controlSocketPath(stateRoot, mounted->second),
                                        "status", std::chrono::seconds(2));
            } catch (const zk::host::MountError&) {
            }
        }
        w.key("mounted").value(mounted != mounts.end());
        if (mounted != mounts.end()) w.key("mountPoint").value(mounted->second);
        if (status) {
            w.key("status").raw(*status);
        } else {
            w.key("online").value(answers(entry.domain->port));
        }
    });
    return 0;
}

int runMounter(CommandContext& context) {
    auto& args = context.args;
    zk::host::MounterOptions options;
    options.registryFolder = registry().folder();
    if (auto folder = args.option("--folder")) {
        options.phonesFolder = absolutePath(*folder);
    } else {
        // The default is looked up only without --folder, so a failure to find it does not stop a
        // user who names a folder.
        try {
            options.phonesFolder = zk::host::Mounter::defaultPhonesFolder();
        } catch (const std::exception& e) {
            throw UsageError(std::string("mounter: ") + e.what() + "; give --folder");
        }
    }
    if (auto poll = args.option("--poll")) options.poll = parsePoll("mounter", *poll);
    if (auto size = args.option("--cache-size")) options.cacheSize = parseSize(*size);
    bool noBookmarks = args.flag("--no-bookmarks");
    args.positional(0, 0);
    if (!noBookmarks) options.bookmarks = zk::host::BookmarkFiles::standard();
    // Outside systemd there is no notification socket and sd_notify does nothing, so the same code
    // runs from a terminal.
    options.ready = [] { sd_notify(0, "READY=1"); };

    // The ending signals stay blocked (main blocked them); one thread waits
    // for them and stops the mounter, which unmounts everything.
    zk::host::Mounter mounter(options);
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    // sigwait needs the signals blocked, and a new thread inherits the mask of its creator, so
    // this has to come before the thread starts.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread signals([&] {
        int sig = 0;
        // Only one signal is taken. A later one stays blocked and pending, so it does not cut the
        // unmounting short.
        sigwait(&ending, &sig);
        if (sig != 0) {
            sd_notify(0, "STOPPING=1");
            mounter.stop();
        }
    });
    std::fprintf(stderr, "zolvin-finder: keeping the registered phones mounted in %s\n",
                 options.phonesFolder.c_str());
    mounter.run();
    // run() returns only after stop(), so the signal thread is done or done
    // waiting.
    signals.join();
    return 0;
}

}  // namespace zolvin::finder
