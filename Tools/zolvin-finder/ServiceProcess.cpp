/*
 * Finds the phone service's program, runs it as a child and learns its port from the first line it
 * prints. The start blocks until that line ends or the child closes its output, so a returned
 * Service has already announced itself. The caller must call stop(), as no destructor ends the
 * child.
 */
#include "ServiceProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Demo.h"

namespace zolvin::finder {

namespace fs = std::filesystem;

fs::path findService(const char* argv0) {
    if (const char* env = std::getenv("ZOLVIN_PHONE_SERVICE")) return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = argv0;
    // A program at /b/zolvin-finder/zolvin-finder looks for
    // /b/zolvin-phone-service/zolvin-phone-service.
    fs::path sibling =
        self.parent_path().parent_path() / "zolvin-phone-service" / "zolvin-phone-service";
    if (fs::exists(sibling)) return sibling;
    return "zolvin-phone-service";
}

void Service::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // Makes a second stop() on this object do nothing, so a reused process number is not
        // signalled.
        pid = -1;
    }
}

Service startService(const fs::path& binary, const fs::path& root, const fs::path& tokenFile,
                     const fs::path& stateDir, bool keep) {
    int out[2];
    if (pipe(out) != 0) throw DemoFailure("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw DemoFailure("fork failed");
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (keep) setsid();
        // The demo blocks its signals for its own handling; the service must
        // get them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), "--port", "0", "--token-file",
              tokenFile.c_str(), "--state-dir", stateDir.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "zolvin-finder: cannot run %s\n", binary.c_str());
        // Unlike exit, _exit does not flush output buffers copied from the parent, which would
        // print them twice.
        _exit(127);
    }
    // While the parent held this end, a child that died early would never cause end of file and
    // the read below would hang.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    Service service{pid, 0};
    auto colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        service.stop();
        throw DemoFailure("the phone service did not start (" + binary.string() + ")");
    }
    service.port = std::atoi(line.c_str() + colon + 1);
    return service;
}

}  // namespace zolvin::finder
