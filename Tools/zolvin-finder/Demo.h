#pragma once
// `zolvin-finder demo`: starts the reference phone service on a generated
// sample phone and walks through the host calls a file manager makes.

#include <string>
#include <vector>

namespace zolvin::finder {

const char* demoHelp();
int runDemo(const std::vector<std::string>& args, const char* argv0);

}  // namespace zolvin::finder
