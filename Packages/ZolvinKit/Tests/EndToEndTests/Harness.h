#pragma once
// Runs the real binaries: a phone service on a scratch tree and an
// ephemeral port, and zolvin-finder commands against it.

#include <signal.h>
#include <simdjson.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace e2e {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
    simdjson::dom::element json;  // stdout parsed; valid while the Result lives
    simdjson::dom::parser parser;
};

class PhoneService {
  public:
    // Starts the service on root with the token in tokenFile and state in
    // stateDir; waits for its "listening on" line.
    PhoneService(const std::filesystem::path& root, const std::filesystem::path& tokenFile,
                 const std::filesystem::path& stateDir);
    ~PhoneService();
    PhoneService(const PhoneService&) = delete;
    PhoneService& operator=(const PhoneService&) = delete;
    int port() const { return port_; }
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs zolvin-finder with args (and env additions); parses stdout as JSON
// when it is not empty.
std::unique_ptr<Result> finder(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {});

// Runs zolvin-finder like finder(), but sends it `signal` once `after` has
// passed (twice when `twice`) since the provider's first log line on stderr
// (so the command must not be --quiet).
std::unique_ptr<Result> finderInterrupted(const std::vector<std::string>& args,
                                          int afterMilliseconds, bool twice = false,
                                          int signal = SIGINT,
                                          const std::map<std::string, std::string>& env = {});

// Runs zolvin-finder with its address space limited to `kibibytes`.
std::unique_ptr<Result> finderWithMemoryLimit(const std::vector<std::string>& args,
                                              unsigned long kibibytes);

using zk::testing::readFile;
using zk::testing::writeFile;

}  // namespace e2e
