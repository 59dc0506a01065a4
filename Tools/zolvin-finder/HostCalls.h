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
#include "PhoneFileProvider.h"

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
                   std::function<std::shared_ptr<PhoneFileProvider>()> makeProvider,
                   bool showProgress)
        : name(command),
          args(command, std::move(arguments)),
          makeProvider_(std::move(makeProvider)),
          showProgress_(showProgress) {}

    const std::string name;
    Arguments args;

    BlockingHost& host();

  private:
    std::function<std::shared_ptr<PhoneFileProvider>()> makeProvider_;
    bool showProgress_;
    std::optional<BlockingHost> host_;
};

// Parses the arguments, makes the call, prints the answer as one JSON object
// on stdout; returns the exit status (0 answered without an error, 1 with
// one).
using CommandHandler = int (*)(CommandContext& context);

// One row per command: the table drives --help and the dispatch alike.
struct HostCommand {
    const char* name;
    const char* usage;
    const char* help;
    CommandHandler run = nullptr;
};

// The commands in the order --help lists them.
const std::vector<HostCommand>& hostCommands();
const HostCommand* findHostCommand(const std::string& name);

// @root, @workingset and @trash stand for the host's three containers;
// anything else is an identifier, verbatim.
zk::fp::ItemIdentifier parseIdentifier(const std::string& argument);

// Runs the command against the provider. Returns the exit status: 0 when the
// host call answered without an error, 1 when it answered with one. Throws
// UsageError for bad arguments before any call is made.
using ProviderFactory = std::function<std::shared_ptr<PhoneFileProvider>()>;
int runHostCommand(const std::string& command, const std::vector<std::string>& args,
                   const ProviderFactory& makeProvider, bool showProgress);

}  // namespace zolvin::finder
