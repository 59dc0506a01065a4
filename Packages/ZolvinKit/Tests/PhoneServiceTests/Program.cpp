/*
 * Starts the service's program as a child process and lets a test follow it through two pipes, one
 * for standard output and one for standard error. The constructor spawns it, firstLine() takes the
 * first output line, whose port portOf() extracts, and rest() drains what remains. wait() clears
 * the stored pid once the child is reaped, so the destructor doesn't kill or reap it a second
 * time.
 */
#include "Program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace zolvin::service::testing {

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps descriptors 1 and 2
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore = {ZOLVIN_PHONE_SERVICE_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // These point into argStore and envStore, which must not change until the spawn is done.
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    // Keep what the sanitizers and the system need; never a token.
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.starts_with("PATH=") || v.find("SAN_OPTIONS=") != std::string::npos)
            envStore.push_back(v);
    }
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
}

Program::~Program() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
}

std::string Program::firstLine() {
    // Read byte by byte, so that nothing after the line break is taken away from rest().
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void Program::signal(int number) {
    ::kill(pid_, number);
}

int Program::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Program::rest(bool error) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The end comes only when every write end is closed, which is why the constructor closes the
    // parent's copies.
    while ((n = ::read(error ? err_ : out_, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::uint16_t portOf(const std::string& line) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

}  // namespace zolvin::service::testing
