// 500 item() calls in flight at once on a pool of two threads, against a
// server that holds every answer 50 ms. Reported against one call alone
// (one round trip, measured in the same run), with the process's threads.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "FinderAPI.h"
#include "TestServer.h"
#include "URLLoading/URLSession.h"

namespace {

using namespace std::chrono_literals;
constexpr int kCalls = 500;
constexpr int kRounds = 3;

// Linux lists one directory entry per thread of the process there; the dot check drops "." and
// "..". The result stays 0 if the folder cannot be opened.
int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Counts the calls of one round down to zero. Waiters are notified with the mutex still held, so
// wait() cannot return and let its caller destroy the latch before arrive() is done with the
// condition variable.
struct Latch {
    std::mutex mutex;  // guards left and failed
    std::condition_variable zero;
    int left;
    bool failed = false;
    explicit Latch(int n) : left(n) {}
    void arrive(bool ok) {
        std::lock_guard lock(mutex);
        failed = failed || !ok;
        if (--left == 0) zero.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        zero.wait(lock, [&] { return left == 0; });
        return !failed;
    }
};

// The id is taken by value because the coroutine outlives the loop step that made the string. The
// client and the latch are only referred to, so both must outlive the call. An exception leaves ok
// false, and arrive() still runs, without which wait() would never end.
zk::Task<void> call(const zolvin::FinderClient& client, std::string id, Latch* latch) {
    bool ok = false;
    try {
        auto asking = client.item(id);
        ok = (co_await asking).id == id;
    } catch (...) {
    }
    latch->arrive(ok);
}

}  // namespace

int main() {
    using namespace zolvin;
    test::TestServer server;
    // Drops the three characters of "id=", so "id=42" is answered with the entry "42", the id that
    // call() compares.
    server.route("/fp/item", [](const test::RecordedRequest& r) {
        return test::Reply{
            .body = toJSON(PhoneEntry{r.query->substr(3), "root", "n", false, false, 1, 0.0}),
            .holdFor = 50ms};
    });
    FinderClient client(server.port(), "bench", FinderClient::sharedSession());
    zk::ThreadPool pool(2);

    double oneCall = 1e9;
    for (int i = 0; i < 3; ++i)
        oneCall = std::min(oneCall, bench::timed([&] { zk::blockOn(client.item("0"), pool); }));
    // Counted after the single calls, so threads they started are included.
    int idleThreads = threadCount();

    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            int n = threadCount() - 1;  // not counting the sampler
            int seen = peak.load();
            // A failed exchange reloads seen, so the loop ends once peak is at least n.
            while (n > seen && !peak.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        Latch latch(kCalls);
        double seconds = bench::timed([&] {
            for (int i = 0; i < kCalls; ++i)
                zk::spawn(call(client, std::to_string(i), &latch), pool);
            if (!latch.wait()) throw std::runtime_error("a call failed");
        });
        best = std::min(best, seconds);
    }
    sampling = false;
    sampler.join();

    // A ratio near 1 means the 500 calls overlapped fully; one after the other they would need at
    // least 500 x 50 ms = 25 s, a ratio of up to about 500.
    bench::figure("concurrent_500_item_seconds", best, "s");
    bench::figure("concurrent_500_one_call_seconds", oneCall, "s");
    bench::figure("concurrent_500_vs_one_call", best / oneCall, "ratio");
    bench::figure("concurrent_500_idle_threads", idleThreads, "threads");
    bench::figure("concurrent_500_peak_threads", peak.load(), "threads");
    return 0;
}
