// zolvin-phone-service: serves a folder of this machine as a phone.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "Options.h"
#include "PhoneService.h"
#include "Token.h"

namespace {

// Thousands of idle connections each hold a descriptor.
void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zolvin::service;
    auto parsed = parseCommandLine(argc, argv);
    if (!parsed.options) {
        std::fprintf(stderr, "zolvin-phone-service: %s\n%s", parsed.error.c_str(), usage().c_str());
        return 2;
    }
    const CommandLine& cli = *parsed.options;
    if (cli.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    // The signals are taken by one thread with sigwait, so every other
    // thread (the io thread, the workers, libvips') starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that goes away must fail a write, not end the process; a file
    // that reaches the size limit must fail a write too.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    raiseDescriptorLimit();

    try {
        ServiceOptions options;
        options.root = cli.root;
        options.port = cli.port;
        options.latency = cli.latency;
        if (cli.headerTimeout) options.headerTimeout = *cli.headerTimeout;
        if (cli.idleTimeout) options.idleTimeout = *cli.idleTimeout;
        if (cli.maxConnections) options.connectionLimit = *cli.maxConnections;
        if (cli.stateDir) {
            options.stateDir = *cli.stateDir;
        } else if (auto dir = defaultStateDir(cli.root, std::getenv("XDG_STATE_HOME"),
                                              std::getenv("HOME"))) {
            options.stateDir = *dir;
        } else {
            std::fprintf(stderr,
                         "zolvin-phone-service: no HOME to keep state in; give --state-dir\n");
            return 2;
        }
        auto token =
            chooseToken(cli.tokenFile, std::getenv("ZOLVIN_TOKEN"), options.stateDir / "token");
        options.token = std::move(token.token);
        if (!token.warning.empty())
            std::fprintf(stderr, "zolvin-phone-service: %s\n", token.warning.c_str());
        if (!token.writtenTo.empty())
            std::fprintf(stderr, "zolvin-phone-service: new token written to %s\n",
                         token.writtenTo.c_str());

        PhoneService service(std::move(options));
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(service.port()));
        std::fflush(stdout);

        std::thread signals([&service, stopSignals] {
            int received = 0;
            sigwait(&stopSignals, &received);
            service.stop();
        });
        service.run();
        signals.join();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zolvin-phone-service: %s\n", e.what());
        return 1;
    }
}
