/*
 * Mounts a domain at a folder, and unmounts or queries a mount by talking to the process that
 * serves it. Mounting parses its arguments, reads the domain and blocks the stop signals, then
 * serves in this process or forks a daemon that reports the outcome through a pipe. Unmount and
 * status need no domain: they derive a control socket path from the state root and the absolute
 * mount point and send short text requests to it. The signals have to be blocked before the mount
 * is built, because the serving loop collects them with sigtimedwait.
 */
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
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DomainMount.h"
#include "Logging/Logger.h"
#include "RegistryCommands.h"

namespace zolvin::finder {

namespace {

// 4 GiB, 4294967296 bytes. The braces make the shift 64 bits wide; a 32-bit int could not hold the
// result.
constexpr std::uint64_t kDefaultCacheSize = std::uint64_t{4} << 30;

std::string stateRoot() {
    return zk::host::HostFolders::stateRoot();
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
    // The destructor closes fd_, so two objects must not own the same descriptor.
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(const zk::LogRecord& record) {
        // Formatted before the lock is taken, so threads wait for each other only during the file
        // work.
        std::string line = zk::formatLogLine(record);
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        // Moves the file away before the line that would pass the limit: at 1048500 bytes a
        // 100-byte line would give 1048600, over 1048576. An empty file is never moved, so a line
        // longer than the limit still gets written.
        if (size_ + line.size() > kLogFileLimit && size_ > 0) {
            ::rename(path_.c_str(), (path_ + ".1").c_str());
            // The old descriptor follows the renamed file, so the path has to be opened again to
            // start a new one.
            reopen();
            if (fd_ < 0) return;
        }
        if (::write(fd_, line.data(), line.size()) > 0) size_ += line.size();
    }

  private:
    // Runs from the constructor or with mutex_ held, and replaces both fd_ and size_. The size
    // comes from the file itself, so what an earlier daemon left there counts towards the limit.
    void reopen() {
        if (fd_ >= 0) ::close(fd_);
        // O_NOFOLLOW makes the open fail if the log's name is a symbolic link; O_CLOEXEC keeps the
        // descriptor out of programs this process executes.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st {};
        size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    const std::string path_;
    std::mutex mutex_;  // guards fd_ and size_
    // -1 means no open file, and write() then drops its lines. The initialiser has run before the
    // constructor's body calls reopen(), which tests it.
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

void installDaemonLog(const std::string& stateFolder) {
    if (::access("/run/systemd/journal/socket", W_OK) == 0) {
        zk::installLogSink(nullptr);
        return;
    }
    // The error code keeps a failure from throwing: if the folder cannot be made, the log has no
    // file and the mount still goes ahead.
    std::error_code ec;
    std::filesystem::create_directories(stateFolder, ec);
    ::chmod(stateFolder.c_str(), 0700);
    // Shared because std::function needs a copyable callable and LogFile cannot be copied; the
    // sink's copies keep the file open.
    auto file = std::make_shared<LogFile>(stateFolder + "/daemon.log");
    zk::installLogSink([file](const zk::LogRecord& record) { file->write(record); });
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
        // Takes the next argument and moves i past it, so the loop does not see it again: with
        // `--poll 5 /mnt/p`, i goes from 0 to 1 here and the loop goes on at /mnt/p. The value is
        // taken as it stands, even if it starts with dashes.
        auto value = [&] {
            if (i + 1 >= args.size()) throw UsageError("mount: " + a + " needs a value");
            return args[++i];
        };
        if (a == "--foreground") {
            m.foreground = true;
        } else if (a == "--allow-other") {
            m.allowOther = true;
        } else if (a == "--poll") {
            m.poll = parsePoll("mount", value());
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

// Fills the set for sigtimedwait and blocks its signals in the calling thread. Unblocked, their
// default action would end the process before serve() could unmount. Threads created later and a
// forked child inherit the mask.
void blockStopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

using Daemon = zk::host::DomainMount;

std::unique_ptr<Daemon> startDaemon(const MountArguments& m, const DomainSetup& setup) {
    zk::host::DomainMountOptions options;
    options.mountPoint = m.mountPoint;
    options.poll = m.poll;
    options.cacheSize = m.cacheSize;
    options.allowOther = m.allowOther;
    return std::make_unique<Daemon>(setup.domain, options);
}

// Serves until the mount goes or a stop signal comes.
void serve(Daemon& daemon, const sigset_t& stopSignals) {
    // 200 ms, the longest a mount that has gone away stays unnoticed between two checks.
    timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
        // A timeout or an interruption returns -1, which falls through to the mount check.
        int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) break;
        // The mount is gone when it was unmounted from outside.
        if (daemon.mount().waitFor(std::chrono::milliseconds(0))) break;
    }
    daemon.mount().unmount();
}

int mountCommand(const std::vector<std::string>& args, const std::function<DomainSetup()>& domain) {
    MountArguments m = parseMount(args);
    // Unmount and status pass their argument through the same function, so a relative path given
    // from the same folder leads to the same mount.
    m.mountPoint = absolutePath(m.mountPoint);
    // Comes after the parsing, so bad mount arguments are reported before the domain is read. A
    // UsageError from here goes to the caller.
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
    // Close-on-exec matters for the write end: a copy held by an executed program would keep the
    // parent from seeing end of file.
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "zolvin-finder: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    // Output still buffered would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "zolvin-finder: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        ::close(report[0]);
        // A new session has no controlling terminal, so the shell's Ctrl-C and hangup no longer
        // reach the daemon.
        setsid();
        std::unique_ptr<Daemon> daemon;
        std::string answer;
        try {
            // No terminal from here on (stderr goes once the mount answers).
            installDaemonLog(zk::host::HostFolders::stateFolder(setup.domain.identifier));
            // Built after the fork, because a child has only the thread that called fork; threads
            // started earlier would not exist here.
            daemon = startDaemon(m, setup);
            answer = "ok\n";
        } catch (const std::exception& e) {
            answer = std::string(e.what()) + "\n";
        }
        [[maybe_unused]] auto n = ::write(report[1], answer.data(), answer.size());
        ::close(report[1]);
        // A null daemon means the catch ran and its message has been sent. _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        if (!daemon) _exit(1);
        // Replaces the inherited standard streams, so that a caller capturing this command's
        // output is not kept waiting by the daemon's copies. The dup2 copies do not carry
        // O_CLOEXEC.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            ::close(null);
        }
        serve(*daemon, stopSignals);
        // _exit runs no destructors, so the mount has to be destroyed by hand first.
        daemon.reset();
        _exit(0);
    }
    ::close(report[1]);
    std::string answer;
    char buffer[1024];
    // Collects the report until end of file, which comes when the child closes its end or dies.
    // That works only because the parent has closed its own write end above. The 60 s limit
    // applies to each wait.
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
    // End of file with no report: the child died before it could write one.
    if (answer.empty()) answer = "the daemon ended before the mount answered\n";
    std::fprintf(stderr, "zolvin-finder: %s", answer.c_str());
    return 1;
}

// Sets `now` only when it finds --now and never clears it, so the caller must start it at false.
// For any command but unmount, --now is an unknown option.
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
    return absolutePath(positional[0]);
}

// Waits until the daemon has sent every change (progress on a terminal).
// False, with a line saying why, when the phone stays away: the mount is
// then left as it is.
bool waitForUploads(const std::string& socket, const std::string& mountPoint) {
    constexpr auto kAwayLimit = std::chrono::seconds(30);
    bool terminal = ::isatty(STDERR_FILENO);
    bool shown = false;
    // The zero time point stands for "not away".
    auto awaySince = std::chrono::steady_clock::time_point{};
    for (;;) {
        // The reply is fields separated by blanks. `3 3145728 1048576 0 online 1` means three
        // changes waiting, 1.0 of 3.0 MiB sent, none refused, the phone in reach and one held by
        // an open file; as 1 is not 3, the wait goes on.
        std::istringstream queue(zk::host::askDaemon(socket, "queue", std::chrono::seconds(5)));
        std::uint64_t rows = 0, bytes = 0, sent = 0, failed = 0, held = 0;
        std::string reach;
        if (!(queue >> rows >> bytes >> sent >> failed >> reach)) return true;  // an older daemon
        // When this last field is absent, held stays 0 and the busy case below cannot apply.
        queue >> held;
        // Without the test for rows, an empty queue (0 held of 0) would count as busy.
        if (rows > 0 && held == rows) {
            // Nothing more goes until a program closes its file, which may
            // never happen: the mount is busy, as umount would say.
            if (shown) std::fprintf(stderr, "\n");
            std::fprintf(stderr,
                         "zolvin-finder: %s: busy: %llu %s still open for writing; close %s and "
                         "unmount again (`unmount --now` keeps what was written for the next "
                         "mount)\n",
                         mountPoint.c_str(), static_cast<unsigned long long>(held),
                         held == 1 ? "file is" : "files are", held == 1 ? "it" : "them");
            return false;
        }
        // Refused changes do not stop the unmount; they are only reported.
        if (rows == 0) {
            if (shown) std::fprintf(stderr, "\n");
            if (failed > 0)
                std::fprintf(stderr,
                             "zolvin-finder: %llu changes the phone refused are kept for the next "
                             "mount; `zolvin-finder status %s` lists them\n",
                             static_cast<unsigned long long>(failed), mountPoint.c_str());
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (reach == "online") {
            // One online answer restarts the count, so only an unbroken absence of more than 30 s
            // gives up.
            awaySince = {};
        } else if (awaySince == std::chrono::steady_clock::time_point{}) {
            awaySince = now;
        } else if (now - awaySince > kAwayLimit) {
            if (shown) std::fprintf(stderr, "\n");
            std::fprintf(stderr,
                         "zolvin-finder: %s: the phone cannot be reached and %llu changes wait; "
                         "still mounted (`unmount --now` keeps them for the next mount)\n",
                         mountPoint.c_str(), static_cast<unsigned long long>(rows));
            return false;
        }
        // The carriage return redraws the same line, and `shown` makes a later message start on a
        // new one.
        if (terminal) {
            std::fprintf(stderr, "\rwaiting for %llu uploads: %.1f of %.1f MiB sent%s   ",
                         static_cast<unsigned long long>(rows), static_cast<double>(sent) / 1048576,
                         static_cast<double>(bytes) / 1048576,
                         reach == "online" ? "" : " (the phone cannot be reached)");
            shown = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Whether the process still runs: an ended one nobody has reaped yet (a
// zombie) has let go of everything already.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The second field is the program's name in parentheses and may itself hold blanks or a `)`,
    // so the search is for the last one. In `4711 (a) b) S 1` the state S stands two characters
    // after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

int unmountCommand(const std::vector<std::string>& args) {
    bool now = false;
    std::string mountPoint = onlyMountPoint("unmount", args, now);
    try {
        std::string socket = zk::host::controlSocketPath(stateRoot(), mountPoint);
        if (!now && !waitForUploads(socket, mountPoint)) return 1;
        // The daemon answers before it has let go of the domain's state; a
        // mount right after this command must find it free, so wait for the
        // daemon to end (a mounter's mount has no pid of its own to wait for).
        pid_t daemon = -1;
        std::smatch pid;
        // The pid has to be asked for before the unmount request, while the daemon still answers.
        std::string status = zk::host::askDaemon(socket, "status", std::chrono::seconds(5));
        if (std::regex_search(status, pid, std::regex("\"pid\":(\\d+)")))
            daemon = static_cast<pid_t>(std::stol(pid[1]));
        zk::host::askDaemon(socket, "unmount", std::chrono::seconds(30));
        // Without a pid in the status there is nothing to wait for, and waiting for this very
        // process would only run into the deadline.
        if (daemon > 0 && daemon != ::getpid()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (running(daemon) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    } catch (const zk::host::MountError& e) {
        std::fprintf(stderr, "zolvin-finder: %s: %s\n", mountPoint.c_str(), e.what());
        return 1;
    }
}

int statusCommand(const std::vector<std::string>& args) {
    if (args.empty()) return registryStatus();
    // Only there to fill the parameter: status does not accept --now.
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

// Reads a number and an optional unit directly after it, in powers of 1024: `1.5G` gives
// 1610612736, and a bare number is bytes. A fraction of a byte is cut off.
std::uint64_t parseSize(const std::string& text) {
    char* end = nullptr;
    // strtod sets errno only on a range error, so an old value has to be cleared first.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN is refused along with negative numbers.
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

// Resolves `.` and `..` by text alone, without following symbolic links: from /home/u,
// `a/../phone` becomes /home/u/phone. If the current folder cannot be read, the path comes back as
// given.
std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::chrono::milliseconds parsePoll(const std::string& command, const std::string& text) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // Text after the number is refused, and so are NaN, zero and anything over a day (86400 s).
    if (text.empty() || *end || !(seconds > 0) || seconds > 86400)
        throw UsageError(command + ": --poll takes seconds (more than 0)");
    // Rounded up so that a tiny interval never becomes 0: 0.0001 s gives 1 ms, 0.5 s gives 500 ms.
    return std::chrono::milliseconds(static_cast<long>(std::ceil(seconds * 1000)));
}

// Passes the domain as a function rather than a value, which lets mountCommand check its arguments
// before reading it.
int runMount(CommandContext& context) {
    return mountCommand(context.args.rest(), context.domain);
}

int runUnmount(CommandContext& context) {
    return unmountCommand(context.args.rest());
}

int runStatus(CommandContext& context) {
    return statusCommand(context.args.rest());
}

}  // namespace zolvin::finder
