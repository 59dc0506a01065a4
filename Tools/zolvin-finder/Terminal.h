#pragma once
// Ctrl-C and the progress bar of zolvin-finder.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Foundation/Progress.h"

namespace zolvin::finder {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread (call before
// any thread starts) and handles them on a thread of its own, all alike: the
// first cancels the watched progress object (the transfer then ends and
// cleans up as usual), a second, or the first when nothing is watched, ends
// the process at once with status 128 + the signal's number.
namespace Interrupts {
void install();
// Blocks those signals in the calling thread and every thread it starts
// later; install() does it too.
void blockEndingSignals();
// The progress object the first interrupt cancels.
void watch(std::shared_ptr<zk::Progress> progress);
}  // namespace Interrupts

// Draws a bar on stderr while a transfer runs, once it has run for half a
// second, and only when stderr is a terminal.
class ProgressBar {
  public:
    ProgressBar(std::shared_ptr<zk::Progress> progress, bool enabled);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    // Stops drawing and clears the line.
    ~ProgressBar();

  private:
    void run();
    std::shared_ptr<zk::Progress> progress_;
    std::mutex mutex_;  // guards done_
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace zolvin::finder
