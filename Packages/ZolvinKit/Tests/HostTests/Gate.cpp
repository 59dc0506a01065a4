/*
 * Forwards TCP between clients on a loopback port and a target port, from one thread that polls
 * all the sockets. The public calls only set flags under the mutex and write to an eventfd; the
 * thread copies the flags at the top of each pass and then closes, listens again, holds or
 * forwards. After construction the sockets belong to that thread alone, so the pair lists need no
 * lock. close() waits for the thread to act, while open() and hold() return at once.
 */
#include "Gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zk::host::testing {

namespace {
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

Gate::Gate(std::uint16_t target) : target_(target) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Listening before the thread starts makes port() valid as soon as the constructor returns.
    listen();
    thread_ = std::thread([this] { run(); });
}

Gate::~Gate() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake();
    // Joined before wake_ is closed, because the thread polls and reads that descriptor until it
    // quits.
    thread_.join();
    ::close(wake_);
}

void Gate::listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a reopened gate bind its old port while connections it dropped still linger in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On the first call port_ is 0, so the kernel picks a free port, say 40123; getsockname reads
    // it back and later calls bind 40123 again.
    auto address = loopback(port_.load());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error(std::string("gate: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

void Gate::wake() {
    // An eventfd adds writes up, so several wakes before the thread looks are cleared by one read.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void Gate::close() {
    std::unique_lock lock(mutex_);
    wantOpen_ = false;
    wake();
    // Returns once the thread has dropped the listener and every connection.
    changed_.wait(lock, [&] { return !isOpen_; });
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        wantOpen_ = true;
        // Opening also ends a hold, even if the gate was never closed.
        held_ = false;
    }
    wake();
}

void Gate::hold() {
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    wake();
}

void Gate::run() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        bool open, quit, held;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the mutex is not held during poll or socket calls.
            open = wantOpen_;
            quit = quit_;
            held = held_;
        }
        if (!held || quit || !open) {
            for (int c : heldClients_) ::close(c);
            heldClients_.clear();
        }
        if (quit || !open) {
            // The listener and pairs go before isOpen_ turns false, since that flag is what
            // releases close().
            if (listener_ >= 0) ::close(listener_), listener_ = -1;
            for (auto& p : pairs_) ::close(p.a), ::close(p.b);
            pairs_.clear();
            std::lock_guard lock(mutex_);
            isOpen_ = false;
            changed_.notify_all();
            if (quit) return;
        } else if (listener_ < 0) {
            listen();
            std::lock_guard lock(mutex_);
            isOpen_ = true;
        }
        // Slot 0 is the eventfd, slot 1 the listener if there is one, then two slots per pair:
        // with first at 2, pair 1 has slots 4 and 5. A slot asking for no events still reports
        // POLLHUP and POLLERR.
        std::vector<pollfd> fds;
        fds.push_back({wake_, POLLIN, 0});
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        std::size_t first = fds.size();
        for (auto& p : pairs_) {
            // Held: nothing is read, so nothing moves.
            fds.push_back({p.a, static_cast<short>(held ? 0 : POLLIN), 0});
            fds.push_back({p.b, static_cast<short>(held ? 0 : POLLIN), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // Starts over so that new flags apply before any more bytes move; sockets that were ready
        // are reported again by the next poll.
        if (fds[0].revents) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            continue;
        }
        if (listener_ >= 0 && fds[1].revents) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && held) {
                // Kept without a connection to the target, so there is no pair to forward.
                heldClients_.push_back(client);
            } else if (client >= 0) {
                int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto address = loopback(target_);
                if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    pairs_.push_back({client, server});
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            // A pair added here has no slots in fds yet, so the list is rebuilt before pairs are
            // looked at.
            continue;
        }
        std::vector<Pair> kept;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            bool alive = true;
            // Held, only a side that hung up is seen: the pair goes.
            if (held) alive = !fds[first + 2 * i].revents && !fds[first + 2 * i + 1].revents;
            for (int side = 0; side < 2 && alive && !held; ++side) {
                const pollfd& f = fds[first + 2 * i + static_cast<std::size_t>(side)];
                if (!f.revents) continue;
                int from = side == 0 ? pairs_[i].a : pairs_[i].b;
                int to = side == 0 ? pairs_[i].b : pairs_[i].a;
                ssize_t got = ::read(from, buffer.data(), buffer.size());
                // End of file on either side ends the whole pair; there is no half-closed state.
                if (got <= 0) {
                    alive = false;
                    break;
                }
                std::string chunk(buffer.data(), static_cast<std::size_t>(got));
                // The service accepts only its own address in Host.
                if (side == 0) {
                    std::string mine = "Host: 127.0.0.1:" + std::to_string(port_.load()) + "\r\n";
                    if (auto at = chunk.find(mine); at != std::string::npos)
                        chunk.replace(at, mine.size(),
                                      "Host: 127.0.0.1:" + std::to_string(target_) + "\r\n");
                }
                // Measured after the rewrite, not taken from got: changing port 40123 to 8080
                // makes the chunk one byte shorter.
                ssize_t n = static_cast<ssize_t>(chunk.size());
                for (ssize_t done = 0; done < n;) {
                    // send may take only part of the chunk, hence the loop. MSG_NOSIGNAL turns a
                    // vanished peer into an error instead of a SIGPIPE that would kill the test
                    // process.
                    ssize_t w = ::send(to, chunk.data() + done, static_cast<std::size_t>(n - done),
                                       MSG_NOSIGNAL);
                    if (w <= 0) {
                        alive = false;
                        break;
                    }
                    done += w;
                }
            }
            if (alive) {
                kept.push_back(pairs_[i]);
            } else {
                ::close(pairs_[i].a);
                ::close(pairs_[i].b);
            }
        }
        pairs_ = std::move(kept);
    }
}

}  // namespace zk::host::testing
