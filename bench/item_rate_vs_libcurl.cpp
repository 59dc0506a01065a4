// Sequential item() calls against the test server, as a ratio to a plain
// libcurl loop making the same requests on one reused connection: the rate,
// and the CPU time each item costs.
//
// The server runs in a child process, so the CPU time of this process is the
// client's alone: for the libcurl loop the one thread that runs it, for the
// client every thread it uses (the pool, the session thread). The context
// switches per item (voluntary and not, every thread of this process) show
// how often a thread slept or was pushed off its core on the way.
//
// A third side, the hand-over loop, is the floor of the client's design: the
// same libcurl requests made by a thread of their own, each one asked for by
// another thread and its end handed back to it, both sleeping on futex words
// in between (three sleeps per item, as the client's). What the client costs
// above it is the client's own work, not the crossing of threads.
//
// `bench_item_rate_vs_libcurl client N` (or `libcurl N`, `handoff N`) runs N
// calls of that side alone, to trace or profile it, and prints its figures.

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "BenchSupport.h"
#include "FinderAPI.h"
#include "Tasks/Futex.h"
#include "TestServer.h"
#include "URLLoading/URLSession.h"

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 3;

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Usage {
    double cpuSeconds = 0;  // user and system time of every thread
    long switches = 0;      // context switches of every thread
};

Usage processUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

struct Measure {
    double seconds = 0;
    double cpuSeconds = 0;
    long switches = 0;
};

template <typename F>
Measure measured(F&& f) {
    Usage before = processUsage();
    double seconds = zolvin::bench::timed(std::forward<F>(f));
    Usage after = processUsage();
    return {seconds, after.cpuSeconds - before.cpuSeconds, after.switches - before.switches};
}

Measure best(const Measure& a, const Measure& b) {
    return {std::min(a.seconds, b.seconds), std::min(a.cpuSeconds, b.cpuSeconds),
            std::min(a.switches, b.switches)};
}

// One easy handle making the bench's request again and again on one reused
// connection.
class PlainRequest {
  public:
    explicit PlainRequest(const std::string& url)
        : easy_(curl_easy_init()), headers_(curl_slist_append(nullptr, "X-Zolvin-Token: bench")) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
        // As the client's session does: without it libcurl sets and restores
        // the SIGPIPE handler around every request.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    }
    PlainRequest(const PlainRequest&) = delete;
    PlainRequest& operator=(const PlainRequest&) = delete;
    ~PlainRequest() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    void perform() {
        body_.clear();
        if (curl_easy_perform(easy_) != CURLE_OK)
            throw std::runtime_error("libcurl request failed");
    }

  private:
    CURL* easy_;
    curl_slist* headers_;
    std::string body_;
};

Measure libcurlLoop(const std::string& url, int calls) {
    PlainRequest request(url);
    return measured([&] {
        for (int i = 0; i < calls; ++i) request.perform();
    });
}

// The hand-over loop: this thread asks, a thread of its own makes the
// request, and each sleeps on a futex word while the other works.
Measure handoffLoop(const std::string& url, int calls) {
    constexpr std::uint32_t kIdle = 0, kAsked = 1, kStop = 2;
    std::atomic<std::uint32_t> asked{kIdle}, answered{0};
    std::atomic<bool> failed{false};
    std::thread network([&] {
        PlainRequest request(url);
        for (;;) {
            std::uint32_t order;
            while ((order = asked.load(std::memory_order_acquire)) == kIdle)
                zk::futex::wait(asked, kIdle);
            asked.store(kIdle, std::memory_order_relaxed);
            if (order == kStop) return;
            try {
                request.perform();
            } catch (const std::exception&) {
                failed.store(true);
            }
            answered.store(1, std::memory_order_release);
            zk::futex::wake(answered);
        }
    });
    auto ask = [&] {
        asked.store(kAsked, std::memory_order_release);
        zk::futex::wake(asked);
        while (answered.load(std::memory_order_acquire) == 0) zk::futex::wait(answered, 0);
        answered.store(0, std::memory_order_relaxed);
    };
    for (int i = 0; i < 500; ++i) ask();
    Measure m = measured([&] {
        for (int i = 0; i < calls; ++i) ask();
    });
    asked.store(kStop, std::memory_order_release);
    zk::futex::wake(asked);
    network.join();
    if (failed.load()) throw std::runtime_error("libcurl request failed");
    return m;
}

zk::Task<void> clientLoop(const zolvin::FinderClient& client, int calls) {
    for (int i = 0; i < calls; ++i) {
        auto asking = client.item("42");
        auto entry = co_await asking;
        if (entry.id != "42") throw std::runtime_error("wrong entry");
    }
}

// Serves /fp/item from a child process until this process closes its end of
// the pipe. Called before this process starts any thread.
struct ServerProcess {
    pid_t pid = -1;
    int keepAlive = -1;
    std::uint16_t port = 0;

    ServerProcess() {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            {
                zolvin::test::TestServer server;
                zolvin::PhoneEntry entry{"42",  "root",  "IMG_0001.JPG", false,
                                         false, 2048576, 1700000000.25};
                server.route("/fp/item", zolvin::test::Reply{.body = zolvin::toJSON(entry)});
                std::uint16_t p = server.port();
                if (::write(toParent[1], &p, sizeof p) != sizeof p) ::_exit(1);
                char c;
                while (::read(toChild[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        keepAlive = toChild[1];
        if (::read(toParent[0], &port, sizeof port) != sizeof port)
            throw std::runtime_error("the server process did not start");
        ::close(toParent[0]);
    }
    ~ServerProcess() {
        ::close(keepAlive);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zolvin;
    ServerProcess server;
    FinderClient client(server.port, "bench", FinderClient::sharedSession());
    std::string url = server.url("/fp/item?id=42");

    if (argc == 3) {
        std::string_view side = argv[1];
        int calls = std::max(1, std::atoi(argv[2]));
        Measure m;
        if (side == "client")
            m = measured([&] { zk::blockOn(clientLoop(client, calls)); });
        else if (side == "libcurl")
            m = libcurlLoop(url, calls);
        else if (side == "handoff")
            m = handoffLoop(url, calls);
        else
            return 2;
        std::string name(side);
        bench::figure("item_rate_" + name, calls / m.seconds, "items/s");
        bench::figure("item_cpu_" + name, m.cpuSeconds / calls * 1e6, "us/item");
        bench::figure("item_switches_" + name, double(m.switches) / calls, "per item");
        return 0;
    }

    libcurlLoop(url, 500);
    zk::blockOn(clientLoop(client, 500));
    Measure bestCurl{1e9, 1e9, 1L << 40}, bestClient{1e9, 1e9, 1L << 40},
        bestHandoff{1e9, 1e9, 1L << 40};
    for (int round = 0; round < kRounds; ++round) {
        bestCurl = best(bestCurl, libcurlLoop(url, kCalls));
        bestClient = best(bestClient, measured([&] { zk::blockOn(clientLoop(client, kCalls)); }));
        bestHandoff = best(bestHandoff, handoffLoop(url, kCalls));
    }
    bench::figure("item_rate_client", kCalls / bestClient.seconds, "items/s");
    bench::figure("item_rate_libcurl", kCalls / bestCurl.seconds, "items/s");
    bench::figure("item_rate_vs_libcurl", bestCurl.seconds / bestClient.seconds, "ratio");
    bench::figure("item_cpu_client", bestClient.cpuSeconds / kCalls * 1e6, "us/item");
    bench::figure("item_cpu_libcurl", bestCurl.cpuSeconds / kCalls * 1e6, "us/item");
    bench::figure("item_cpu_vs_libcurl", bestClient.cpuSeconds / bestCurl.cpuSeconds, "ratio");
    bench::figure("item_switches_client", double(bestClient.switches) / kCalls, "per item");
    bench::figure("item_switches_libcurl", double(bestCurl.switches) / kCalls, "per item");
    bench::figure("item_rate_handoff", kCalls / bestHandoff.seconds, "items/s");
    bench::figure("item_cpu_handoff", bestHandoff.cpuSeconds / kCalls * 1e6, "us/item");
    bench::figure("item_switches_handoff", double(bestHandoff.switches) / kCalls, "per item");
    bench::figure("item_cpu_vs_handoff", bestClient.cpuSeconds / bestHandoff.cpuSeconds, "ratio");
    return 0;
}
