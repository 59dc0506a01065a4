#pragma once
// `zolvin-finder demo`: starts the reference phone service on a generated
// sample phone and walks through the host calls a file manager makes.

#include <stdexcept>
#include <string>
#include <vector>

namespace zolvin::finder {

// What stops the demo: a step that failed, with the reason.
class DemoFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

const char* demoHelp();
int runDemo(const std::vector<std::string>& args, const char* argv0);

}  // namespace zolvin::finder
