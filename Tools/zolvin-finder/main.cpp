// zolvin-finder: the Linux host of the phone file provider. Each command
// makes one host call on a FileProviderExtension built for a domain and
// prints the provider's answer as JSON; `demo` walks through a file
// manager's calls against the reference phone service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Demo.h"
#include "DomainSetup.h"
#include "HostCalls.h"
#include "Logging/Logger.h"
#include "Terminal.h"

namespace {

using namespace zolvin::finder;

const char* kUsage =
    "usage: zolvin-finder [DOMAIN OPTIONS] [--quiet] COMMAND [ARGS...]\n"
    "       zolvin-finder demo [--keep]\n"
    "       zolvin-finder COMMAND --help\n"
    "\n"
    "Makes one call of the file provider interface on a provider built for a\n"
    "domain, and prints the provider's answer as one JSON object on stdout.\n"
    "\n"
    "Domain options (exactly one of --domain and --port):\n"
    "  --domain FILE         a JSON domain: {\"identifier\", \"displayName\",\n"
    "                        \"userInfo\" (object or null), \"temporaryDirectory\" (text or "
    "null)}\n"
    "  --port N              the phone service's port on 127.0.0.1; the token is read\n"
    "                        from --token-file or the environment variable ZOLVIN_TOKEN\n"
    "  --token-file FILE     file holding the service's token (first line)\n"
    "  --identifier ID       the domain's identifier with --port (default \"phone\")\n"
    "  --display-name NAME   the domain's display name with --port (default \"Phone\")\n"
    "  --quiet               do not print the provider's log on stderr\n"
    "\n"
    "Identifiers: @root, @workingset and @trash stand for the host's root container,\n"
    "working set and trash; every other argument is an item identifier, verbatim.\n"
    "\n"
    "Exit status: 0 the call answered without an error, 1 it answered with one,\n"
    "2 usage or domain-file error. Ctrl-C during fetch, create or modify cancels\n"
    "the transfer; a second Ctrl-C exits at once.\n"
    "\n"
    "Commands:\n";

void printUsage(FILE* to) {
    std::fputs(kUsage, to);
    for (const auto& c : hostCommands()) std::fprintf(to, "  %s\n", c.usage);
    std::fputs("  demo [--keep]   walk through a file manager's calls against a sample phone\n",
               to);
}

void installLog(bool quiet) {
    if (quiet) {
        zk::installLogSink([](const zk::LogRecord&) {});
        return;
    }
    // The same line the library's own stderr sink writes: the message
    // carries the service's text, which must not forge lines or drive the
    // terminal.
    zk::installLogSink([](const zk::LogRecord& record) {
        std::string line = zk::formatLogLine(record);
        std::fwrite(line.data(), 1, line.size(), stderr);
    });
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> domainFile, port, tokenFile;
    std::string identifier = "phone", displayName = "Phone";
    bool quiet = false;
    std::size_t i = 0;
    auto value = [&](const std::string& name) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            printUsage(stdout);
            return 0;
        } else if (a == "--domain") {
            domainFile = value(a);
        } else if (a == "--port") {
            port = value(a);
        } else if (a == "--token-file") {
            tokenFile = value(a);
        } else if (a == "--identifier") {
            identifier = value(a);
        } else if (a == "--display-name") {
            displayName = value(a);
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--token") {
            throw UsageError(
                "the token is never taken from the command line: use --token-file or ZOLVIN_TOKEN");
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + a + " (see zolvin-finder --help)");
        } else {
            break;
        }
    }
    if (i >= args.size()) throw UsageError("no command given (see zolvin-finder --help)");
    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    for (const auto& r : rest) {
        if (r == "--help" || r == "-h") {
            if (command == "demo") {
                std::puts(demoHelp());
                return 0;
            }
            auto c = findHostCommand(command);
            if (!c) throw UsageError("unknown command " + command);
            std::printf("usage: zolvin-finder [DOMAIN OPTIONS] %s\n\n%s\n", c->usage, c->help);
            return 0;
        }
    }

    installLog(quiet);
    auto readDomain = [&] {
        return domainFile ? readDomainFile(*domainFile)
                          : domainForPort(*port, tokenFile, identifier, displayName);
    };
    const HostCommand* row = findHostCommand(command);
    if (row && row->needs != CommandNeeds::provider) {
        if (row->needs == CommandNeeds::domain && domainFile.has_value() == port.has_value())
            throw UsageError("give exactly one of --domain FILE and --port N");
        return runCommand(*row, rest, readDomain, !quiet);
    }
    // From here on, Ctrl-C cancels the running transfer; the commands above
    // handle the ending signals themselves or have none to cancel.
    Interrupts::install();
    if (command == "demo") return runDemo(rest, argv[0]);

    if (!row) throw UsageError("unknown command " + command + " (see zolvin-finder --help)");
    if (domainFile.has_value() == port.has_value())
        throw UsageError("give exactly one of --domain FILE and --port N");
    if (domainFile && (tokenFile || identifier != "phone" || displayName != "Phone"))
        throw UsageError(
            "--token-file, --identifier and --display-name go with --port, not --domain");
    DomainSetup setup = readDomain();
    return runCommand(
        *row, rest, [&setup] { return setup; }, !quiet);
}

}  // namespace

int main(int argc, char** argv) {
    // The signals that end the program stay pending from the first moment
    // until their handling is in place (Interrupts::install, or the mount
    // commands' own wait): one that comes early must not kill the process
    // before a transfer could clean up.
    Interrupts::blockEndingSignals();
    try {
        int status = run(argc, argv);
        std::fflush(stdout);
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zolvin-finder: %s\n", zk::escapeControlCharacters(e.what()).c_str());
        return 2;
    }
}
