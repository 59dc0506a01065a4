/*
 * Keeps the mounted phones in step with the registry folder. run() repeats one pass, reconcile(),
 * which compares the scanned registrations with the active map, retires mounts whose registration
 * or file system went away, starts missing ones and lets follow() update the rest. Between passes
 * it sleeps in poll() until inotify reports a change, the tick runs out or stop() writes to the
 * eventfd. The maps have no lock: passes belong to the thread in run(), and stop() touches just
 * the eventfd. When run() ends, pending uploads get a chance to drain before the mounts go.
 */
#include "Mounter.h"

#include <poll.h>
#include <simdjson.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "DomainMount.h"
#include "DomainRegistry.h"
#include "Foundation/FileDescriptor.h"
#include "Logging/Logger.h"
#include "Notifier.h"

namespace zk::host {

namespace {

using Clock = std::chrono::steady_clock;

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "mounter");
    return logger;
}

// A display name as one folder name: "/" cannot be in one, and a name of
// dots or nothing would not be a folder of its own.
std::string folderName(const std::string& displayName) {
    std::string name;
    for (char c : displayName) name += c == '/' ? '-' : c;
    if (name.empty() || name == "." || name == "..") name = "Phone";
    // A leading dot would hide the folder in listings: ".x" becomes "_x". The line above has
    // already replaced an empty name, so name[0] exists.
    if (name[0] == '.') name[0] = '_';
    // 240 bytes leave room for a suffix such as " (999)" within the 255 bytes Linux file systems
    // commonly allow a name.
    return name.substr(0, 240);
}

// lstat does not follow a symbolic link, so a link to an empty folder does not count. A folder
// that cannot be read counts as not empty.
bool isEmptyFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return std::filesystem::is_empty(path, ec) && !ec;
}

// What the mount's status says that the person should hear about.
struct Observed {
    bool online = true;
    std::int64_t conflicts = 0;
    std::int64_t refused = 0;
};

// The status may give a count as a number or as a list of items; a list counts by its length,
// anything else as 0.
std::int64_t countOf(simdjson::dom::element e) {
    if (std::int64_t n = 0; e.get(n) == simdjson::SUCCESS) return n;
    if (simdjson::dom::array a; e.get(a) == simdjson::SUCCESS)
        return static_cast<std::int64_t>(a.size());
    return 0;
}

Observed observe(Mount& mount) {
    Observed o;
    o.online = mount.online();
    // Owns the parsed document, so it has to outlive status and the elements taken from it.
    simdjson::dom::parser parser;
    simdjson::dom::object status;
    if (parser.parse(mount.statusJSON()).get(status) != simdjson::SUCCESS) return o;
    if (auto e = status["conflictsKept"]; e.error() == simdjson::SUCCESS)
        o.conflicts = countOf(e.value_unsafe());
    if (auto e = status["failedUploads"]; e.error() == simdjson::SUCCESS)
        o.refused = countOf(e.value_unsafe());
    return o;
}

}  // namespace

struct Mounter::Impl {
    // Has to stay the first member: the registry, bookmarks and notifier are initialised from it,
    // in declaration order.
    MounterOptions options;
    DomainRegistry registry;
    Bookmarks bookmarks;
    Notifier notifier;
    zk::FileDescriptor wake;      // eventfd: stop()
    zk::FileDescriptor watching;  // inotify on the registry folder
    // False until inotify_add_watch succeeds, and again once the folder is gone; watch() then
    // retries on the next pass.
    bool watched = false;

    struct Active {
        // The latest registration, except that displayName stays the one the folder was made from.
        RegisteredDomain registered;
        std::string folder;
        std::unique_ptr<DomainMount> mount;
        // The previous look at the status; follow() notifies on the difference to it.
        Observed seen;
        // What the provider was last made with.
        std::int64_t appliedPort = 0;
        std::string appliedToken;
        // The last failure logged by follow(), so that the same message is not logged again on the
        // next pass; cleared on success.
        std::string tokenError;
    };
    std::map<std::string, Active> active;  // by identifier
    // Back-off for a domain that failed to mount. A default next is the clock's epoch, so the
    // first attempt is not held back.
    struct Retry {
        Clock::time_point next;
        std::chrono::seconds pause{1};
    };
    std::map<std::string, Retry> retries;
    std::set<std::string> reported;  // registry errors already logged
    bool toldReady = false;

    explicit Impl(MounterOptions o)
        : options(std::move(o)),
          registry(options.registryFolder),
          bookmarks(options.bookmarks),
          notifier(options.busAddress),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          watching(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

    // The registry folder may be made after the mounter starts.
    void watch() {
        if (watched || !watching) return;
        std::error_code ec;
        // inotify can only watch a path that exists, so the folder is made first.
        std::filesystem::create_directories(options.registryFolder, ec);
        ::chmod(options.registryFolder.c_str(), 0700);
        watched = ::inotify_add_watch(watching.get(), options.registryFolder.c_str(),
                                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                          IN_CREATE | IN_ATTRIB | IN_DELETE_SELF) >= 0;
    }

    std::string chooseFolder(const std::string& displayName) {
        std::error_code ec;
        std::filesystem::create_directories(options.phonesFolder, ec);
        std::set<std::string> taken;
        // Folders in use are skipped by name, since a mounted phone without files would pass for
        // an empty folder.
        for (const auto& [id, a] : active) taken.insert(a.folder);
        std::string base = options.phonesFolder + "/" + folderName(displayName);
        for (int n = 1; n < 1000; ++n) {
            // For "Phone" the candidates are "Phone", "Phone (2)", "Phone (3)" and so on up to
            // "Phone (999)".
            std::string candidate = n == 1 ? base : base + " (" + std::to_string(n) + ")";
            if (taken.count(candidate)) continue;
            // A folder left over from an earlier mount is taken again if it is empty; one with
            // content is passed over, so a mount never covers it.
            if (::mkdir(candidate.c_str(), 0700) == 0 || isEmptyFolder(candidate)) return candidate;
        }
        throw MountError("no free folder for " + displayName + " in " + options.phonesFolder);
    }

    void start(const RegisteredDomain& registered) {
        auto& retry = retries[registered.identifier];
        if (Clock::now() < retry.next) return;
        std::string folder;
        try {
            zk::fp::Domain domain = registered.domain();
            folder = chooseFolder(registered.displayName);
            DomainMountOptions o;
            o.mountPoint = folder;
            o.poll = options.poll;
            o.cacheSize = options.cacheSize;
            auto mount = std::make_unique<DomainMount>(domain, o);
            Active a{registered, folder,          std::move(mount),
                     {},         registered.port, *domain.userInfo->at("token").text(),
                     {}};
            // The first look is the baseline: with 3 conflicts already kept, the person hears of
            // the fourth, not of the old three.
            a.seen = observe(a.mount->mount());
            active.emplace(registered.identifier, std::move(a));
            retries.erase(registered.identifier);
            bookmarks.add(folder, registered.displayName);
            log().notice("mounted %{public}s on %{public}s", registered.identifier, folder);
        } catch (const std::exception& e) {
            // rmdir removes nothing but an empty folder, so files that got there meanwhile
            // survive.
            if (!folder.empty()) ::rmdir(folder.c_str());
            log().error("cannot mount %{public}s yet: %{public}s (trying again in %{public}s s)",
                        registered.identifier, e.what(), std::to_string(retry.pause.count()));
            retry.next = Clock::now() + retry.pause;
            // The pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped. The attempt
            // itself happens on the first pass after the pause.
            retry.pause = std::min(retry.pause * 2, std::chrono::seconds(60));
        }
    }

    // Waits while the mount's queue of uploads drains: as long as the phone
    // answers and bytes keep moving (a minute without progress ends it).
    // What is left stays in the journal for the domain's next mount.
    void drain(Active& a) {
        std::string socket = controlSocketPath(HostFolders::stateRoot(), a.folder);
        std::uint64_t lastSent = 0;
        auto lastProgress = Clock::now();
        for (;;) {
            std::uint64_t rows = 0, bytes = 0, sent = 0, failed = 0;
            char online[16] = {};
            try {
                std::string answer = askDaemon(socket, "queue", std::chrono::seconds(5));
                // An answer such as "3 4096 1024 0 online" gives rows 3 and sent 1024. %15s leaves
                // the sixteenth byte of the buffer for the terminator.
                if (std::sscanf(answer.c_str(),
                                "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %15s", &rows,
                                &bytes, &sent, &failed, online) != 5)
                    return;  // a mount without a queue
            } catch (const MountError&) {
                return;
            }
            // With the phone away the queue cannot empty, so waiting ends here too.
            if (rows == 0 || std::string(online) != "online") return;
            if (sent != lastSent) {
                lastSent = sent;
                // The minute counts from the last change of sent, not from the start, so a long
                // queue may take as long as it keeps moving.
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > std::chrono::minutes(1)) {
                log().error(
                    "%{public}s: uploads made no progress for a minute; unmounting with "
                    "%{public}s left for the next mount",
                    a.registered.identifier, std::to_string(rows));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // The identifier must not refer to the key inside active: the entry is erased early and the
    // identifier is still logged at the end.
    void retire(const std::string& identifier, bool drainFirst) {
        auto found = active.find(identifier);
        if (found == active.end()) return;
        Active a = std::move(found->second);
        active.erase(found);
        bookmarks.remove(a.folder);
        // Draining asks the mount's own control socket, so it has to come before the unmount.
        if (drainFirst) drain(a);
        // Unmount, destroy, then remove the folder: rmdir fails while something is still mounted
        // there.
        a.mount->mount().unmount();
        a.mount.reset();
        ::rmdir(a.folder.c_str());
        log().notice("unmounted %{public}s from %{public}s", identifier, a.folder);
    }

    void reconcile() {
        watch();
        std::map<std::string, RegisteredDomain> wanted;
        std::set<std::string> errors;
        for (auto& entry : registry.scan()) {
            if (entry.domain) {
                // If two registrations share an identifier, emplace keeps the one scanned first.
                wanted.emplace(entry.domain->identifier, std::move(*entry.domain));
            } else {
                errors.insert(entry.error);
                if (!reported.count(entry.error)) log().error("%{public}s", entry.error);
            }
        }
        // Replaced as a whole: a lasting error is logged once, while one that went away and came
        // back is logged anew.
        reported = std::move(errors);

        // Collected first, because retire() erases from active and would invalidate the loop's
        // iterator.
        std::vector<std::string> gone;
        for (auto& [id, a] : active) {
            auto found = wanted.find(id);
            if (found == wanted.end()) {
                gone.push_back(id);
                continue;
            }
            // A mount whose file system went away (unmounted from outside)
            // is mounted again.
            if (a.mount->mount().waitFor(std::chrono::milliseconds(0))) {
                gone.push_back(id);
                continue;
            }
            follow(a, found->second);
        }
        // Runs before the starts, so a mount that was unmounted from outside is started again in
        // this same pass and can get its old folder back.
        for (const auto& id : gone) retire(id, true);
        for (const auto& [id, registered] : wanted)
            if (!active.count(id)) start(registered);
        // Drops the back-off of domains no longer registered; one registered again starts afresh
        // at one second.
        for (auto it = retries.begin(); it != retries.end();)
            it = wanted.count(it->first) ? std::next(it) : retries.erase(it);

        // Told once, after the first pass, even if some mounts failed and are waiting for a retry.
        if (!toldReady) {
            toldReady = true;
            if (options.ready) options.ready();
        }
    }

    // Follows a changed registration and tells what the person should know.
    void follow(Active& a, const RegisteredDomain& now) {
        // The token file is read again each time: companion applications
        // rewrite it in place when they restart.
        try {
            zk::fp::Domain next = now.domain();
            std::string token = *next.userInfo->at("token").text();
            if (now.port != a.appliedPort || token != a.appliedToken) {
                // The applied values are recorded after this call, so if it throws, the next pass
                // sees the difference and tries again.
                a.mount->update(next);
                a.appliedPort = now.port;
                a.appliedToken = std::move(token);
                log().notice(
                    "%{public}s: the provider now uses port %{public}s and the current "
                    "token",
                    now.identifier, std::to_string(now.port));
            }
            a.tokenError.clear();
        } catch (const std::exception& e) {
            if (a.tokenError != e.what()) log().error("%{public}s", e.what());
            a.tokenError = e.what();
        }
        std::string name = a.registered.displayName;
        a.registered = now;
        a.registered.displayName = name;  // the folder keeps its name until remounted

        Observed o = observe(a.mount->mount());
        if (o.online != a.seen.online)
            notifier.post({name + (o.online ? " is back" : " is offline"),
                           o.online ? "The phone answers again." : "Cached files stay readable.",
                           (o.online ? "back:" : "offline:") + now.identifier, false});
        // Only a rise is told. A fall from 3 to 1 just lowers the baseline, and the next rise to 2
        // is told again.
        if (o.conflicts > a.seen.conflicts)
            notifier.post({name + ": conflict kept",
                           "Both copies were kept; zolvin-finder status lists them.", "", true});
        if (o.refused > a.seen.refused)
            notifier.post({name + ": an upload was refused",
                           "The file is kept on this computer; zolvin-finder status lists it.", "",
                           true});
        a.seen = o;
    }

    void drainEvents() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        // Reads until the non-blocking descriptor has nothing left; unread events would make the
        // next poll() return at once. Their details hardly matter, as reconcile() scans the whole
        // registry anyway.
        while (watching && (n = ::read(watching.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event e;
                std::memcpy(&e, buffer + at, sizeof e);
                // The folder itself went: watch it again once it is back.
                if (e.mask & (IN_IGNORED | IN_DELETE_SELF)) watched = false;
                // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes
                // on.
                at += static_cast<ssize_t>(sizeof e + e.len);
            }
        }
    }
};

Mounter::Mounter(MounterOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// run() leaves active empty when it returns, so this retires mounts only if it ended by an
// exception. It does not wait for uploads.
Mounter::~Mounter() {
    std::vector<std::string> ids;
    for (const auto& [id, a] : impl_->active) ids.push_back(id);
    for (const auto& id : ids) impl_->retire(id, false);
    impl_->notifier.flush();
}

void Mounter::run() {
    auto& impl = *impl_;
    for (;;) {
        impl.reconcile();
        pollfd fds[2] = {{impl.wake.get(), POLLIN, 0}, {impl.watching.get(), POLLIN, 0}};
        // Without inotify just the eventfd is polled and the tick alone paces the passes. The
        // second entry's revents then stays 0.
        int r = ::poll(fds, impl.watching ? 2 : 1, static_cast<int>(impl.options.tick.count()));
        // The eventfd is never read, so a stop() that came during reconcile() is still seen here.
        if (r > 0 && (fds[0].revents & POLLIN)) break;
        if (r > 0 && (fds[1].revents & POLLIN)) impl.drainEvents();
    }
    std::vector<std::string> ids;
    for (const auto& [id, a] : impl.active) ids.push_back(id);
    // The identifiers were copied because retire() changes the map.
    for (const auto& id : ids) impl.retire(id, true);
    impl.notifier.flush();
}

void Mounter::stop() {
    // An eventfd takes writes of exactly 8 bytes, hence the 64-bit integer.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
}

std::string Mounter::defaultPhonesFolder() {
    const char* home = std::getenv("HOME");
    // A relative HOME is refused as well, since the folder would then depend on the working
    // directory.
    if (!home || home[0] != '/') throw MountError("HOME is not set");
    return std::string(home) + "/Phones";
}

}  // namespace zk::host
