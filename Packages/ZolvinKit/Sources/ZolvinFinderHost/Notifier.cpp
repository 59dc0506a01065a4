/*
 * Queues desktop notifications and has one worker thread send them over D-Bus, or log them when
 * that fails. post() adds to the queue and wakes the worker; run() takes messages in order,
 * decides the rate limit under the mutex, and sends with the mutex released, so a slow service
 * does not block post() or the counters. The worker and flush() wait on the same condition
 * variable, so wake-ups go to all waiters. The destructor lets the worker empty the queue before
 * joining it.
 */
#include "Notifier.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Logging/Logger.h"

namespace zk::host {

namespace {

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "notifications");
    return logger;
}

constexpr std::size_t kQueueLimit = 64;
constexpr std::uint64_t kCallDeadlineMicroseconds = 2'000'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Null when no bus could be opened; the caller then logs the message. A handle that failed half
// way is released here, as no Bus owns it yet.
Bus openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
        if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 &&
            (r = sd_bus_set_bus_client(bus, 1)) >= 0)
            r = sd_bus_start(bus);
    }
    if (r < 0) {
        if (bus) sd_bus_unref(bus);
        return nullptr;
    }
    // Two seconds for each call, so a service that never answers cannot hold the worker, and with
    // it flush() and the destructor, without end.
    sd_bus_set_method_call_timeout(bus, kCallDeadlineMicroseconds);
    return Bus(bus);
}

}  // namespace

struct Notifier::Impl {
    std::string address;
    std::chrono::milliseconds interval;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<Notification> queue;
    bool busy = false;
    bool stopping = false;
    std::uint64_t shown = 0;
    std::uint64_t logged = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> lastShown;

    // Only the worker touches the bus.
    Bus bus;
    std::thread worker;

    void logOnly(const Notification& n, const char* why) {
        log().notice("%{public}s: %{public}s (%{public}s)", n.summary, n.body, why);
        std::lock_guard lock(mutex);
        ++logged;
    }

    bool send(const Notification& n) {
        if (!bus) bus = openBus(address);
        if (!bus) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The notification standard wants this hint as a byte (2 is critical, 1 normal), so the
        // variable must stay 8 bits wide to match the "y" in the call.
        std::uint8_t urgency = n.urgent ? 2 : 1;
        int r = sd_bus_call_method(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "ZolvinKit",
            0u, "phone", n.summary.c_str(), n.body.c_str(), 0, 1, "urgency", "y", urgency, -1);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        // A broken connection is made again for the next message.
        if (r < 0) bus.reset();
        return r >= 0;
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            // The wait ends with an empty queue only when stopping, so messages queued before the
            // destructor are still handled.
            if (queue.empty()) return;
            Notification n = std::move(queue.front());
            queue.pop_front();
            busy = true;
            bool limited = false;
            if (!n.rateKey.empty()) {
                auto now = std::chrono::steady_clock::now();
                auto [at, fresh] = lastShown.try_emplace(n.rateKey, now);
                // A limited message does not move the time. With an interval of 60 s and messages
                // at 0, 40 and 70 s, the first and third are sent and the second is logged. The
                // time is set before sending, so a failed send starts the interval too.
                if (!fresh && now - at->second < interval) {
                    limited = true;
                } else {
                    at->second = now;
                }
            }
            lock.unlock();
            if (limited) {
                logOnly(n, "rate-limited");
            } else if (send(n)) {
                log().info("%{public}s: %{public}s", n.summary, n.body);
                std::lock_guard counted(mutex);
                ++shown;
            } else {
                logOnly(n, "no notification service");
            }
            lock.lock();
            // Cleared only after the counters are raised, so a thread back from flush() sees the
            // worker's last message counted.
            busy = false;
            changed.notify_all();
        }
    }
};

Notifier::Notifier(std::string busAddress, std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(busAddress);
    impl_->interval = interval;
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->worker.join();
}

void Notifier::post(Notification notification) {
    std::optional<Notification> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->queue.size() >= kQueueLimit) {
            dropped = std::move(impl_->queue.front());
            impl_->queue.pop_front();
        }
        impl_->queue.push_back(std::move(notification));
    }
    impl_->changed.notify_all();
    // logOnly() locks the mutex itself, so it must run after the block above has released it.
    if (dropped) impl_->logOnly(*dropped, "too many at once");
}

void Notifier::flush() {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->queue.empty() && !impl_->busy; });
}

std::uint64_t Notifier::shown() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shown;
}

std::uint64_t Notifier::logged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->logged;
}

}  // namespace zk::host
