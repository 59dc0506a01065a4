#pragma once
// A session bus of the test's own (dbus-daemon on a socket in a scratch
// folder), and a notification service on it that records what it is asked
// to show.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern "C" char** environ;

namespace zk::host::testing {

// dbus-daemon --session on a socket in a scratch folder, ended with the
// object.
class PrivateBus {
  public:
    PrivateBus() {
        // Without the program the address stays empty, which is how a caller can tell that there
        // is no bus.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        // The daemon prints its address on fd 3 once it accepts clients.
        int ready[2];
        // Close-on-exec keeps both pipe ends out of the daemon; the copy made as fd 3 is the one
        // it inherits.
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::string addressArg = "--address=unix:path=" + scratch_.file("bus");
        const char* argv[] = {"dbus-daemon",      "--session",         "--nofork", "--nopidfile",
                              addressArg.c_str(), "--print-address=3", nullptr};
        int spawned = posix_spawn(&pid_, "/usr/bin/dbus-daemon", &actions, nullptr,
                                  const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // After a failed spawn the value of pid_ is not specified, and the destructor must not
        // signal or wait for a process that is not ours.
        if (spawned != 0) pid_ = -1;
        std::string line;
        pollfd p{ready[0], POLLIN, 0};
        char c;
        // Reads one byte at a time up to the newline. Our own write end is closed by now, so a
        // daemon that dies early ends the loop with end of file; one that stays silent ends it
        // after 10000 ms without a byte.
        while (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(ready[0]);
        if (!line.empty()) address_ = line;
    }
    ~PrivateBus() {
        // Waiting after the signal reaps the child and makes sure that the daemon is gone before
        // scratch_, which holds its socket, is destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

  private:
    zk::testing::ScratchFolder scratch_;
    pid_t pid_ = -1;
    std::string address_;
};

// Owns org.freedesktop.Notifications on the bus and records each Notify.
class RecordingNotificationService {
  public:
    explicit RecordingNotificationService(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        // Leaves ready_ false and starts no thread; the destructor copes with that through
        // joinable().
        if (sd_bus_start(bus_) < 0) return;
        // Static because sd-bus keeps using the table after registration instead of copying it.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &RecordingNotificationService::notify,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", vtable, this);
        ready_ = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
        // From here on only this thread uses bus_, until the destructor has joined it: an sd-bus
        // connection must not be used by two threads at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) return;
                // The wait is in microseconds, so the loop looks at stop_ at least every 50 ms
                // even when no message comes.
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~RecordingNotificationService() {
        // The order matters: the thread has to end before the connection it works on is flushed
        // and freed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> shown() const {
        // Hands out a copy under the lock, as notify may be appending on the bus thread.
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* service = static_cast<RecordingNotificationService*>(self);
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        // Reads just the first five arguments; the actions, hints and timeout are left unread. The
        // strings belong to the message, so they are copied into shown_ before it goes away.
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(service->mutex_);
            // One entry per call, such as "app|summary|body", in the order of arrival.
            service->shown_.push_back(std::string(app) + "|" + summary + "|" + body);
        }
        // Every notification gets the id 1; the caller's replaces value is not taken into account.
        return sd_bus_reply_method_return(m, "u", std::uint32_t{1});
    }

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
};

}  // namespace zk::host::testing
