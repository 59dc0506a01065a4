/*
 * Lets a user interrupt a transfer and see how far it has come. A detached thread receives the
 * ending signals and cancels whichever progress object was last handed to watch(), while the bar's
 * own thread reads a progress object and draws until its destructor ends it. The two share no
 * state beyond the progress object the caller may give to both.
 */
#include "Terminal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace zolvin::finder {

namespace {
std::mutex watchedMutex;  // guards watched
std::shared_ptr<zk::Progress> watched;
}  // namespace

void Interrupts::install() {
    sigset_t set;
    sigemptyset(&set);
    // Every signal that asks the program to end: each gets the same
    // treatment as Ctrl-C, so a transfer is cancelled and its temporary file
    // removed whichever of them arrives.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is copied because the detached thread outlives this call.
    std::thread([set] {
        int count = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // The shell's status for a death by that signal.
            const int status = 128 + sig;
            // The count is never reset, so after one cancelled transfer the next signal ends the
            // process even if another is being watched. SIGINT gives 130.
            if (++count > 1) _exit(status);
            std::shared_ptr<zk::Progress> progress;
            {
                // The copy keeps the object alive and lets cancel() run without the lock.
                std::lock_guard lock(watchedMutex);
                progress = watched;
            }
            if (progress) {
                progress->cancel();
            } else {
                _exit(status);
            }
        }
    }).detach();
}

// A null pointer goes back to exiting at the first signal.
void Interrupts::watch(std::shared_ptr<zk::Progress> progress) {
    std::lock_guard lock(watchedMutex);
    watched = std::move(progress);
}

ProgressBar::ProgressBar(std::shared_ptr<zk::Progress> progress, bool enabled)
    : progress_(std::move(progress)) {
    if (enabled && progress_ && isatty(STDERR_FILENO)) thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test and its wait.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressBar::run() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    // A transfer that ends within this wait draws nothing.
    if (wake_.wait_for(lock, 500ms, [this] { return done_; })) return;
    bool drawn = false;
    while (!done_) {
        double f = progress_->fractionCompleted();
        // At 0.5 the bar has 15 marks and 15 spaces. The fraction must stay within 0 and 1, or one
        // of the two lengths turns negative.
        int filled = static_cast<int>(f * 30);
        std::string bar = "\r[" + std::string(filled, '#') + std::string(30 - filled, ' ') + "] " +
                          std::to_string(static_cast<int>(f * 100)) + "%";
        std::fputs(bar.c_str(), stderr);
        std::fflush(stderr);
        drawn = true;
        wake_.wait_for(lock, 100ms, [this] { return done_; });
    }
    if (drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

}  // namespace zolvin::finder
