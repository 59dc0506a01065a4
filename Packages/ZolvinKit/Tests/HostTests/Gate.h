#pragma once
// A TCP forwarder on 127.0.0.1 in front of the phone service: closing it
// takes the phone away from the host at once (new connections are refused,
// open ones are dropped), opening it brings the phone back on the same port.
// Holding it makes a phone that hangs: connections are accepted and kept,
// open ones too, and no byte goes through either way until it opens again
// (which drops the connections accepted while held).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::host::testing {

class Gate {
  public:
    explicit Gate(std::uint16_t target);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    std::uint16_t port() const { return port_.load(); }
    void close();
    void open();
    void hold();

  private:
    struct Pair {
        int a, b;
    };
    void run();
    void listen();
    void wake();

    std::uint16_t target_;
    // Written by the thread each time it listens again (the same port), read
    // by the test.
    std::atomic<std::uint16_t> port_{0};
    int wake_ = -1;
    std::mutex mutex_;  // guards wantOpen_, isOpen_, held_, quit_
    std::condition_variable changed_;
    bool wantOpen_ = true;
    bool isOpen_ = true;
    bool held_ = false;
    bool quit_ = false;
    // Touched only by the thread (and the constructor before it starts).
    int listener_ = -1;
    std::vector<Pair> pairs_;
    std::vector<int> heldClients_;
    std::thread thread_;
};

}  // namespace zk::host::testing
