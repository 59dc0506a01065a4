#pragma once
// The phone file service over one folder of this machine.
//
// One io thread (the one that calls run()) accepts connections, parses
// requests, keeps the tree and the change history, and streams bodies in
// both directions; two worker threads take the slow steps that must not
// hold it up (thumbnails, flushing finished uploads, removing folder trees).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zolvin::service {

struct ServiceOptions {
    // The folder served as the phone; each folder directly inside it is a
    // storage area.
    std::filesystem::path root;
    // Where ids are kept between runs (IdStore).
    std::filesystem::path stateDir;
    // Every request must carry it in "X-Zolvin-Token".
    std::string token;
    // 0 takes a free port.
    std::uint16_t port = 0;
    // Added before every answer.
    std::chrono::milliseconds latency{0};
    // How many changed ids the history remembers; anchors from before the
    // oldest kept change are answered with 410.
    std::size_t historyLimit = 100000;
    // At most this many recently modified files in the working set.
    std::size_t workingSetFiles = 1000;
    // A request's header must be complete this long after its first byte.
    std::chrono::milliseconds headerTimeout{10'000};
    // A connection waiting for a request, or a body or answer that moves no
    // byte, is closed after this long.
    std::chrono::milliseconds idleTimeout{60'000};
    // Connections held at most; the descriptor limit (raised to its hard
    // limit) may lower it. A connection beyond it makes room by closing the
    // one that has waited longest for a request, or is closed itself when
    // every connection is busy with a request.
    std::size_t connectionLimit = 16384;
};

class PhoneService {
  public:
    // Reads the tree, takes the state folder and binds 127.0.0.1. Throws
    // std::runtime_error when any of that fails.
    explicit PhoneService(ServiceOptions options);
    ~PhoneService();
    PhoneService(const PhoneService&) = delete;
    PhoneService& operator=(const PhoneService&) = delete;

    // The port bound, known from construction on.
    std::uint16_t port() const;

    // Serves on the calling thread until stop(); saves the ids on the way
    // out. Call once.
    void run();
    // Ends run() soon. Safe from any thread, also before run().
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolvin::service
