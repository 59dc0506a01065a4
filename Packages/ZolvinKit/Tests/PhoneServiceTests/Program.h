#pragma once
// The service's program running as a child of the test, for what only a
// separate process shows: its output, its exit, signals and kill -9.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zolvin::service::testing {

// The program with `args`, its standard output and error read through pipes.
// `env` is its whole environment but PATH and the sanitizers' options. Killed
// with SIGKILL and reaped when the object goes, unless wait() came first.
class Program {
  public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line on standard output (without its line break); empty
    // when the program ends without one.
    std::string firstLine();
    void signal(int number);
    // Waits for the end; the exit status, or 128 + the signal.
    int wait();
    // What is left on standard error (`error`) or output, up to the end.
    std::string rest(bool error);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The port of a "listening on 127.0.0.1:PORT" line; 0 for any other line.
std::uint16_t portOf(const std::string& line);

}  // namespace zolvin::service::testing
