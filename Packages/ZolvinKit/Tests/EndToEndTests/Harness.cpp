/*
 * Forks and execs the real binaries and turns what they print into values a test can check. A
 * finder command passes from its argument list through runCommand to capture, which drains both
 * pipes until they close, may signal the child on the way, and then reaps it. PhoneService leaves
 * its child running instead, learns the port from the first line on its stdout, and ends it in
 * stop().
 */
#include "Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Runs argv with stdout and stderr captured; returns status and output.
std::tuple<int, std::string, std::string> capture(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  int interruptAfter = -1, bool twice = false,
                                                  int signal = SIGINT) {
    int out[2], err[2];
    // O_CLOEXEC drops the original pipe ends at exec, while the dup2 copies on 1 and 2 do not
    // inherit the flag and so reach the program.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit keeps the forked copy from running the test
        // process's exit handlers or flushing its buffers.
        _exit(127);
    }
    // The parent must give up its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    std::string o, e;
    // Both pipes are polled together: read one after the other, a child blocked on the full second
    // pipe would never finish the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // The delay counts from the provider's first log line: only then are the
    // program's signals in its own hands, however long it took to start.
    std::optional<std::chrono::steady_clock::time_point> started;
    while (open > 0) {
        int timeout = -1;
        // Searches all stderr collected so far, so a line split across two reads is still found.
        if (!started && e.find("started for ") != std::string::npos)
            started = std::chrono::steady_clock::now();
        if (interruptAfter >= 0 && started) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - *started)
                               .count();
            // With a delay of 300 and 120 ms elapsed, poll waits at most 180 ms and the loop then
            // checks again.
            if (elapsed >= interruptAfter) {
                kill(pid, signal);
                if (twice) {
                    // A second signal of the same kind merges with one still pending, so 20 ms are
                    // left for the first to be delivered.
                    usleep(20000);
                    kill(pid, signal);
                }
                // Makes the signal a one-time event and lets poll wait without limit again.
                interruptAfter = -1;
            } else {
                timeout = static_cast<int>(interruptAfter - elapsed);
            }
        }
        if (poll(fds, 2, timeout) == 0) continue;
        for (auto& f : fds) {
            // A closed pipe has fd -1, which poll ignores. POLLHUP counts too, because end of file
            // can be reported without POLLIN.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                --open;
            } else {
                (f.fd == out[0] ? o : e).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, which no exit code can equal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, o, e};
}

}  // namespace

PhoneService::PhoneService(const std::filesystem::path& root,
                           const std::filesystem::path& tokenFile,
                           const std::filesystem::path& stateDir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(ZOLVIN_PHONE_SERVICE_BIN, ZOLVIN_PHONE_SERVICE_BIN, "--root", root.c_str(), "--port",
              "0", "--token-file", tokenFile.c_str(), "--state-dir", stateDir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    // Stops at the newline or at end of file, so a child that failed to exec leaves the line empty
    // and fails the check below.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        // A constructor that throws gets no destructor call, so the child must be reaped here.
        stop();
        throw std::runtime_error("service did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
}

PhoneService::~PhoneService() {
    stop();
}

void PhoneService::stop() {
    // Resetting pid_ to -1 makes a repeated call, such as the destructor's, do nothing. The guard
    // matters, since kill(-1) would signal every process it may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

namespace {
std::unique_ptr<Result> runCommand(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env,
                                   int interruptAfter, bool twice, int signal) {
    auto [status, out, err] = capture(argv, env, interruptAfter, twice, signal);
    // json points into memory owned by parser, so both are filled in place in one heap object.
    auto r = std::make_unique<Result>();
    r->status = status;
    r->out = out;
    r->err = err;
    // Output that does not start with '{' is left unparsed, and json then holds no document.
    if (!r->out.empty() && r->out[0] == '{') {
        if (r->parser.parse(r->out).get(r->json))
            throw std::runtime_error("stdout is not JSON: " + r->out);
    }
    return r;
}

std::vector<std::string> finderArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZOLVIN_FINDER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
}  // namespace

std::unique_ptr<Result> finder(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
    return runCommand(finderArgv(args), env, -1, false, SIGINT);
}

std::unique_ptr<Result> finderInterrupted(const std::vector<std::string>& args,
                                          int afterMilliseconds, bool twice, int signal,
                                          const std::map<std::string, std::string>& env) {
    return runCommand(finderArgv(args), env, afterMilliseconds, twice, signal);
}

std::unique_ptr<Result> finderWithMemoryLimit(const std::vector<std::string>& args,
                                              unsigned long kibibytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes reserve terabytes of address space for their
    // shadow memory, so no limit on it can apply: run unlimited there, and
    // let the plain build hold the program to its bound.
    (void)kibibytes;
    return runCommand(finderArgv(args), {}, -1, false, SIGINT);
#else
    // "sh" becomes $0 and the finder's argv becomes "$@", so no argument needs quoting. exec keeps
    // the limit and the exit status, and && stops the command from running when ulimit fails.
    std::vector<std::string> argv{
        "/bin/sh", "-c", "ulimit -v " + std::to_string(kibibytes) + " && exec \"$@\"", "sh"};
    for (auto& a : finderArgv(args)) argv.push_back(a);
    return runCommand(argv, {}, -1, false, SIGINT);
#endif
}

}  // namespace e2e
