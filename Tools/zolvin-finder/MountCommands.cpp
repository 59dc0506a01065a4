#include "MountCommands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ContentStore.h"
#include "FileProviderExtension.h"
#include "Logging/Logger.h"
#include "Mount.h"
#include "ThumbnailCache.h"

namespace zolvin::finder {

namespace {

constexpr std::uint64_t kDefaultCacheSize = std::uint64_t{4} << 30;

std::string stateRoot() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && s[0] == '/')
        return std::string(s) + "/zolvin-finder";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.local/state/zolvin-finder";
    throw UsageError("neither XDG_STATE_HOME nor HOME is set");
}

// The domain's identifier as one path component, as the cache folder has it.
std::string stateFolderFor(const std::string& identifier) {
    std::string component;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : identifier) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (plain) {
            component += static_cast<char>(c);
        } else {
            component += '%';
            component += hex[c >> 4];
            component += hex[c & 15];
        }
    }
    if (component.empty() || component == "." || component == "..") component = "%" + component;
    return stateRoot() + "/" + component;
}

// The background daemon's log: the journal when one runs (the library's own
// sink), else `daemon.log` in the domain's state folder (0600), which is
// moved to `daemon.log.1` once it passes kLogFileLimit, so the two never hold
// much more than twice that. Lines are formatted like every text sink's.
constexpr std::uint64_t kLogFileLimit = std::uint64_t{1} << 20;

class LogFile {
  public:
    explicit LogFile(std::string path) : path_(std::move(path)) { reopen(); }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(const zk::LogRecord& record) {
        std::string line = zk::formatLogLine(record);
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        if (size_ + line.size() > kLogFileLimit && size_ > 0) {
            ::rename(path_.c_str(), (path_ + ".1").c_str());
            reopen();
            if (fd_ < 0) return;
        }
        if (::write(fd_, line.data(), line.size()) > 0) size_ += line.size();
    }

  private:
    void reopen() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st {};
        size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    const std::string path_;
    std::mutex mutex_;  // guards fd_ and size_
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

void installDaemonLog(const std::string& stateFolder) {
    if (::access("/run/systemd/journal/socket", W_OK) == 0) {
        zk::installLogSink(nullptr);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(stateFolder, ec);
    ::chmod(stateFolder.c_str(), 0700);
    auto file = std::make_shared<LogFile>(stateFolder + "/daemon.log");
    zk::installLogSink([file](const zk::LogRecord& record) { file->write(record); });
}

std::uint64_t parseSize(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || errno || !(v >= 0))
        throw UsageError("--cache-size: not a size: " + text);
    std::string unit(end);
    double scale = 1;
    if (unit == "" || unit == "B") {
        scale = 1;
    } else if (unit == "K" || unit == "KiB") {
        scale = 1024.0;
    } else if (unit == "M" || unit == "MiB") {
        scale = 1024.0 * 1024;
    } else if (unit == "G" || unit == "GiB") {
        scale = 1024.0 * 1024 * 1024;
    } else if (unit == "T" || unit == "TiB") {
        scale = 1024.0 * 1024 * 1024 * 1024;
    } else {
        throw UsageError("--cache-size: unknown unit in " + text + " (use K, M, G or T)");
    }
    return static_cast<std::uint64_t>(v * scale);
}

struct MountArguments {
    std::string mountPoint;
    bool foreground = false;
    std::chrono::milliseconds poll{2000};
    std::uint64_t cacheSize = kDefaultCacheSize;
    bool allowOther = false;
};

MountArguments parseMount(const std::vector<std::string>& args) {
    MountArguments m;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&] {
            if (i + 1 >= args.size()) throw UsageError("mount: " + a + " needs a value");
            return args[++i];
        };
        if (a == "--foreground") {
            m.foreground = true;
        } else if (a == "--allow-other") {
            m.allowOther = true;
        } else if (a == "--poll") {
            std::string v = value();
            char* end = nullptr;
            double seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(seconds > 0) || seconds > 86400)
                throw UsageError("mount: --poll takes seconds (more than 0)");
            m.poll = std::chrono::milliseconds(static_cast<long>(std::ceil(seconds * 1000)));
        } else if (a == "--cache-size") {
            m.cacheSize = parseSize(value());
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("mount: unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) throw UsageError("mount: give one MOUNTPOINT");
    m.mountPoint = positional[0];
    return m;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

void blockStopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Builds the provider, the content store and the mount, and mounts.
struct Daemon {
    std::shared_ptr<zk::host::ContentStore> content;
    std::shared_ptr<zk::host::ThumbnailCache> thumbnails;
    std::unique_ptr<zk::host::Mount> mount;
};

std::unique_ptr<Daemon> startDaemon(const MountArguments& m, const DomainSetup& setup) {
    auto daemon = std::make_unique<Daemon>();
    auto extension = zolvin::makeExtension(setup.domain);
    std::string cacheFolder = defaultTemporaryDirectory(setup.domain.identifier);
    try {
        daemon->content =
            std::make_shared<zk::host::ContentStore>(extension, cacheFolder, m.cacheSize);
    } catch (const std::exception& e) {
        throw zk::host::MountError(std::string("content cache: ") + e.what());
    }
    // Fetched contents land in the cache's own folder, so keeping one is a
    // rename.
    DomainSetup withCache = setup;
    withCache.temporaryDirectory = daemon->content->temporaryFolder();
    installManager(withCache);

    std::string root = stateRoot();
    std::filesystem::create_directories(root + "/mounts");
    ::chmod(root.c_str(), 0700);
    ::chmod((root + "/mounts").c_str(), 0700);
    zk::host::MountOptions options;
    options.mountPoint = m.mountPoint;
    options.stateFolder = stateFolderFor(setup.domain.identifier);
    options.controlSocket = zk::host::controlSocketPath(root, m.mountPoint);
    options.fileSystemName = "zolvin:" + setup.domain.identifier;
    options.poll = m.poll;
    options.allowOther = m.allowOther;
    options.content = daemon->content;
    if (auto thumbnailing = std::dynamic_pointer_cast<zk::fp::ThumbnailProviding>(extension)) {
        daemon->thumbnails = std::make_shared<zk::host::ThumbnailCache>(thumbnailing);
        options.thumbnails = daemon->thumbnails;
    }
    daemon->mount = std::make_unique<zk::host::Mount>(extension, options);
    daemon->mount->start();
    return daemon;
}

// Serves until the mount goes or a stop signal comes.
void serve(Daemon& daemon, const sigset_t& stopSignals) {
    timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
        int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) break;
        // The mount is gone when it was unmounted from outside.
        if (daemon.mount->waitFor(std::chrono::milliseconds(0))) break;
    }
    daemon.mount->unmount();
}

int mountCommand(const std::vector<std::string>& args, const std::function<DomainSetup()>& domain) {
    MountArguments m = parseMount(args);
    m.mountPoint = absolute(m.mountPoint);
    DomainSetup setup = domain();
    sigset_t stopSignals;
    blockStopSignals(stopSignals);

    if (m.foreground) {
        try {
            auto daemon = startDaemon(m, setup);
            std::fprintf(stderr, "zolvin-finder: mounted on %s; Ctrl-C unmounts\n",
                         m.mountPoint.c_str());
            serve(*daemon, stopSignals);
            std::fprintf(stderr, "zolvin-finder: unmounted %s\n", m.mountPoint.c_str());
            return 0;
        } catch (const zk::host::MountError& e) {
            std::fprintf(stderr, "zolvin-finder: %s\n", e.what());
            return 1;
        }
    }

    // The daemon reports over a pipe whether the mount answers, then leaves
    // the terminal.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "zolvin-finder: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "zolvin-finder: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        ::close(report[0]);
        setsid();
        std::unique_ptr<Daemon> daemon;
        std::string answer;
        try {
            // No terminal from here on (stderr goes once the mount answers).
            installDaemonLog(stateFolderFor(setup.domain.identifier));
            daemon = startDaemon(m, setup);
            answer = "ok\n";
        } catch (const std::exception& e) {
            answer = std::string(e.what()) + "\n";
        }
        [[maybe_unused]] auto n = ::write(report[1], answer.data(), answer.size());
        ::close(report[1]);
        if (!daemon) _exit(1);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            ::close(null);
        }
        serve(*daemon, stopSignals);
        daemon.reset();
        _exit(0);
    }
    ::close(report[1]);
    std::string answer;
    char buffer[1024];
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) {
            answer = "the daemon did not report within a minute\n";
            break;
        }
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    if (answer == "ok\n") return 0;
    if (answer.empty()) answer = "the daemon ended before the mount answered\n";
    std::fprintf(stderr, "zolvin-finder: %s", answer.c_str());
    return 1;
}

std::string onlyMountPoint(const std::string& command, const std::vector<std::string>& args,
                           bool& now) {
    std::vector<std::string> positional;
    for (const auto& a : args) {
        if (a == "--now" && command == "unmount") {
            now = true;
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError(command + ": unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) throw UsageError(command + ": give one MOUNTPOINT");
    return absolute(positional[0]);
}

int unmountCommand(const std::vector<std::string>& args) {
    bool now = false;
    std::string mountPoint = onlyMountPoint("unmount", args, now);
    try {
        // Every change has reached the phone by the time its operation
        // answered, so there is nothing to wait for: --now and the plain form
        // do the same.
        zk::host::askDaemon(zk::host::controlSocketPath(stateRoot(), mountPoint), "unmount",
                            std::chrono::seconds(30));
        return 0;
    } catch (const zk::host::MountError& e) {
        std::fprintf(stderr, "zolvin-finder: %s: %s\n", mountPoint.c_str(), e.what());
        return 1;
    }
}

int statusCommand(const std::vector<std::string>& args) {
    bool now = false;
    std::string mountPoint = onlyMountPoint("status", args, now);
    try {
        std::string json = zk::host::askDaemon(zk::host::controlSocketPath(stateRoot(), mountPoint),
                                               "status", std::chrono::seconds(5));
        std::printf("%s\n", json.c_str());
        return 0;
    } catch (const zk::host::MountError& e) {
        std::fprintf(stderr, "zolvin-finder: %s: %s\n", mountPoint.c_str(), e.what());
        return 1;
    }
}

}  // namespace

const std::vector<HostCommand>& mountCommands() {
    static const std::vector<HostCommand> commands{
        {"mount", "mount MOUNTPOINT [--foreground] [--poll SECONDS] [--cache-size SIZE]",
         "Shows the phone as the folder MOUNTPOINT (it must exist and be empty). Returns once\n"
         "the mount answers; a daemon keeps serving it. Folders are listed through the\n"
         "provider the first time they are opened and kept in a replica under\n"
         "$XDG_STATE_HOME/zolvin-finder; contents are cached under $XDG_CACHE_HOME/zolvin-finder.\n"
         "When the phone cannot be reached and a replica exists, it mounts offline.\n"
         "  --foreground       stay attached, log to stderr; Ctrl-C or SIGTERM unmounts\n"
         "  --poll SECONDS     how often to look for changes on the phone (default 2)\n"
         "  --cache-size SIZE  the content cache's limit, e.g. 512M, 4G (default 4G)\n"
         "  --allow-other      let other users see the mount (needs user_allow_other)\n"
         "Creating or writing files through the mount fails with EROFS for now."},
        {"unmount", "unmount MOUNTPOINT [--now]",
         "Unmounts the phone mounted on MOUNTPOINT and ends its daemon."},
        {"status", "status MOUNTPOINT",
         "Prints one JSON object about the mount: online, anchorAgeSeconds, transfers\n"
         "(identifier, done, total), pendingUploads, conflictsKept, cacheBytesUsed,\n"
         "cacheLimit, the daemon's pid and the replica's item count."},
    };
    return commands;
}

const HostCommand* findMountCommand(const std::string& name) {
    for (const auto& c : mountCommands())
        if (name == c.name) return &c;
    return nullptr;
}

bool mountCommandNeedsDomain(const std::string& name) {
    return name == "mount";
}

int runMountCommand(const std::string& command, const std::vector<std::string>& args,
                    const std::function<DomainSetup()>& domain) {
    if (command == "mount") return mountCommand(args, domain);
    if (command == "unmount") return unmountCommand(args);
    return statusCommand(args);
}

}  // namespace zolvin::finder
