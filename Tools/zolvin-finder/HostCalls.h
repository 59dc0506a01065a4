#pragma once
// The host-call commands of zolvin-finder: each builds its arguments, makes
// one host call on the provider (two for the enumerations), waits for the
// answer and prints it as one JSON object on stdout.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PhoneFileProvider.h"

namespace zolvin::finder {

struct HostCommand {
    const char* name;
    const char* usage;
    const char* help;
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
