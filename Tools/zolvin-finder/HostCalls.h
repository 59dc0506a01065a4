#pragma once
// The host-call commands of zolvin-finder: each builds its arguments, makes
// one host call on the provider (two for the enumerations), waits for the
// answer and prints it as one JSON object on stdout.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BlockingHost.h"
#include "DomainSetup.h"

namespace zolvin::finder {

using zk::host::BlockingHost;

// Takes "--name VALUE" pairs and flags from a command's arguments; what is
// left are the positional arguments. Every mistake is a UsageError naming
// the command.
class Arguments {
  public:
    Arguments(std::string command, std::vector<std::string> args)
        : command_(std::move(command)), args_(std::move(args)) {}

    std::optional<std::string> option(const std::string& name);
    // "--name A B"; `missing` is the message when A or B is missing.
    std::optional<std::pair<std::string, std::string>> optionPair(const std::string& name,
                                                                  const std::string& missing);
    std::string required(const std::string& name);
    bool flag(const std::string& name);
    // The rest, which must hold no option and from `min` to `max` arguments.
    std::vector<std::string> positional(std::size_t min, std::size_t max);
    // The arguments not taken yet, for a command that reads its own.
    const std::vector<std::string>& rest() const { return args_; }

  private:
    std::string command_;
    std::vector<std::string> args_;
};

// What a command's handler works with. The provider (and so the host) is
// built on first use, once the arguments are known to be good, so that a
// usage error prints nothing but its message.
class CommandContext {
  public:
    CommandContext(const std::string& command, std::vector<std::string> arguments,
                   std::function<DomainSetup()> readDomain, bool showProgress)
        : name(command),
          args(command, std::move(arguments)),
          domain(std::move(readDomain)),
          showProgress_(showProgress) {}

    const std::string name;
    Arguments args;
    // The domain the options name; may throw UsageError.
    const std::function<DomainSetup()> domain;

    // Installs the domain's manager and builds the provider on first use.
    BlockingHost& host();

  private:
    bool showProgress_;
    std::optional<BlockingHost> host_;
};

// Parses the arguments, does the command's work and prints its answer;
// returns the exit status (0 done or answered without an error, 1 failed or
// answered with one). Throws UsageError for bad arguments before anything
// is done.
using CommandHandler = int (*)(CommandContext& context);

// What a command needs before its handler runs.
enum class CommandNeeds {
    // A domain given in full; one host call, which Ctrl-C cancels.
    provider,
    // A domain; the command handles the ending signals itself (mount).
    domain,
    // Nothing but its arguments (unmount and status find the mount's daemon
    // from the mount point).
    arguments,
};

// One row per command: the table drives --help and the dispatch alike.
struct HostCommand {
    const char* name;
    const char* usage;
    const char* help;
    CommandHandler run = nullptr;
    CommandNeeds needs = CommandNeeds::provider;
};

// The commands in the order --help lists them.
const std::vector<HostCommand>& hostCommands();
const HostCommand* findHostCommand(const std::string& name);

// @root, @workingset and @trash stand for the host's three containers;
// anything else is an identifier, verbatim.
zk::fp::ItemIdentifier parseIdentifier(const std::string& argument);

// Runs the command's handler. Returns its exit status. Throws UsageError
// for bad arguments before any call is made.
int runCommand(const HostCommand& command, const std::vector<std::string>& args,
               std::function<DomainSetup()> readDomain, bool showProgress);

}  // namespace zolvin::finder
