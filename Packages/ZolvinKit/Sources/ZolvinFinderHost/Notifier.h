#pragma once
// Tells the person what needs them, through the desktop's notification
// service (org.freedesktop.Notifications on the session bus). Where no
// session bus or no notification service answers, the message is logged
// instead, so nothing is lost on a headless machine.
//
// Every call returns at once: messages are queued and sent by a thread of the
// notifier's own, each D-Bus call within a deadline. The queue is bounded;
// beyond it the oldest message is only logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zk::host {

struct Notification {
    std::string summary;
    std::string body;
    // Messages with the same non-empty key are rate-limited together: within
    // the notifier's interval only the first is shown, the rest are logged.
    std::string rateKey;
    bool urgent = false;
};

class Notifier {
  public:
    // busAddress: empty for the user's session bus (DBUS_SESSION_BUS_ADDRESS
    // or the systemd user bus); interval: the rate limit per key.
    explicit Notifier(std::string busAddress = {},
                      std::chrono::milliseconds interval = std::chrono::minutes(1));
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void post(Notification notification);
    // Waits until every queued message has been handled (tests, shut-down).
    void flush();

    // How many messages reached the notification service, and how many were
    // only logged (no bus, a failed call, the rate limit, a full queue).
    std::uint64_t shown() const;
    std::uint64_t logged() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zk::host
