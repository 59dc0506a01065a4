// Enumerating a folder of 100,000 entries end to end (host call to the
// finishing observer call) against the client's list of the same folder
// alone, both against the same test server in the same run.
//
// figure: enumerate_100k_vs_list = enumeration time / list time (median of
// the rounds).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "FileProviderExtension.h"
#include "RecordCoding.h"
#include "TestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100000;
constexpr int kRounds = 7;

// Turns the observer callbacks into one blocking wait(). Either finishing call ends it, and a page
// handed to finishEnumeratingUpToPage is ignored, so the first finished page counts as the end.
class FinishObserver : public zk::fp::EnumerationObserver {
  public:
    void didEnumerateItems(zk::fp::ItemList items) override { count_ += items.size(); }
    void finishEnumeratingUpToPage(std::optional<zk::fp::Page>) override { finish(true); }
    void finishEnumeratingWithError(zk::PlatformError) override { finish(false); }

    // Items reported, or none on error.
    std::optional<std::size_t> wait() {
        // The predicate covers an enumeration that finishes before wait() is entered. Taking the
        // mutex after finish() released it also makes the final count_ visible here.
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
        return ok_ ? std::optional<std::size_t>(count_) : std::nullopt;
    }

  private:
    void finish(bool ok) {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            ok_ = ok;
        }
        done_.notify_all();
    }
    std::size_t count_ = 0;  // written only by the enumeration's task before finish
    std::mutex mutex_;       // guards finished_ and ok_
    std::condition_variable done_;
    bool finished_ = false;
    bool ok_ = false;
};

// Sorts its own copy, so the caller's order is kept. The input must not be empty. Seven rounds
// give index 3, the true middle; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    zolvin::PhoneListing listing;
    listing.items.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
        listing.items.push_back(zolvin::PhoneEntry{
            "id-" + std::to_string(i), "big", "IMG_" + std::to_string(i) + ".JPG", false, false,
            1000000 + i, 1.7e9 + static_cast<double>(i)});
    }
    listing.anchor = "a";
    zolvin::test::TestServer server;
    // The listing is encoded once, before the clock runs, so no round pays for building the JSON.
    server.route("/fp/list", zolvin::test::Reply{.status = 200, .body = zolvin::toJSON(listing)});

    auto provider = zolvin::makeExtension(
        zk::fp::Domain{"bench", "Bench",
                       zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(server.port()))},
                                      {"token", zk::Value("t")}}});
    auto client = *provider->client();
    // One enumerator serves every round; each round gives it a new observer, since a finished one
    // would let wait() return at once with the old count.
    auto enumerator = provider->enumerator(zk::fp::ItemIdentifier("big"), {});

    std::vector<double> listSeconds, enumerateSeconds;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        auto result = zk::blockOn(client.list("big"));
        // The clock is read before the size check, so only the call itself is timed.
        listSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (result.items.size() != kEntries) {
            std::fprintf(stderr, "list gave %zu entries\n", result.items.size());
            return 1;
        }

        auto observer = std::make_shared<FinishObserver>();
        start = Clock::now();
        enumerator->enumerateItems(observer, {});
        auto count = observer->wait();
        enumerateSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // An empty optional compares unequal to any number, so a reported error and a short count
        // both end up here.
        if (count != kEntries) {
            std::fprintf(stderr, "enumeration failed or incomplete\n");
            return 1;
        }
    }
    // List and enumeration alternate within a round, so a slow spell of the machine tends to touch
    // both medians. With 200 ms for the list and 250 ms for the enumeration the ratio is 1.25.
    double list = median(listSeconds), enumerate = median(enumerateSeconds);
    std::printf("list of %zu entries: %.1f ms; enumeration: %.1f ms (medians of %d rounds)\n",
                kEntries, list * 1e3, enumerate * 1e3, kRounds);
    std::printf("figure: enumerate_100k_vs_list = %.3f ratio\n", enumerate / list);
    return 0;
}
