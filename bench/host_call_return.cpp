// How long item(for:...) takes to return to the host while 1,000 other
// lookups are in flight (the server holds every answer until the end).
//
// figure: host_call_return_median_us, host_call_return_p99_us; the time of
// an empty std::function call through the same loop is printed beside them as
// the reference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "FileProviderExtension.h"
#include "RecordCoding.h"
#include "TestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 1000;
constexpr int kMeasured = 2000;

// Picks a measured value and never interpolates; the index is rounded down. For 2000 values p =
// 0.99 gives 0.99 x 1999 = 1979.01, so index 1979, and p = 0.5 gives index 999. The input must not
// be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[index];
}

}  // namespace

int main() {
    zolvin::test::TestServer server;
    auto body = zolvin::toJSON(zolvin::PhoneEntry{"f", "root", "f.txt", false, false, 1, 1.0});
    server.route("/fp/item", [&](const zolvin::test::RecordedRequest&) {
        // Each answer is the same entry whatever id was asked for, which is enough because the
        // completion never looks at the item.
        return zolvin::test::Reply{.status = 200, .body = body, .holdFor = std::chrono::seconds(3)};
    });

    auto provider = zolvin::makeExtension(
        zk::fp::Domain{"bench", "Bench",
                       zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(server.port()))},
                                      {"token", zk::Value("t")}}});

    std::atomic<int> answered{0};
    // Errors count as answers too, so the wait at the end depends on completions arriving and not
    // on their success.
    zk::fp::ItemCompletion completion = [&](std::shared_ptr<const zk::fp::Item>,
                                            std::optional<zk::PlatformError>) { ++answered; };

    // These lookups are started and left pending; they are the load under which the next loop
    // measures.
    for (int i = 0; i < kInFlight; ++i)
        (void)provider->item(zk::fp::ItemIdentifier("f" + std::to_string(i)), {}, completion);

    std::vector<double> micros;
    micros.reserve(kMeasured);
    for (int i = 0; i < kMeasured; ++i) {
        // The id is built before the clock starts, so making the string is not counted as part of
        // the call.
        zk::fp::ItemIdentifier id("m" + std::to_string(i));
        auto start = Clock::now();
        auto progress = provider->item(id, {}, completion);
        auto end = Clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        if (!progress) return 1;
    }
    // Read straight after the last measured call to show whether the load held: with nothing
    // answered yet it is 1000 + 2000 = 3000.
    int inFlightAtEnd = kInFlight + kMeasured - answered.load();

    // Reference: the same loop around a call that does nothing.
    std::vector<double> reference;
    std::function<void(int)> nothing = [](int) {};
    for (int i = 0; i < kMeasured; ++i) {
        auto start = Clock::now();
        nothing(i);
        // The time includes reading the clock, as in the measured loop, so the reference shows the
        // cost of the timing itself.
        reference.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // The completions refer to answered on this stack, so main waits for all 3000 of them, but for
    // no longer than 60 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (answered.load() < kInFlight + kMeasured && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (answered.load() != kInFlight + kMeasured) {
        std::fprintf(stderr, "only %d of %d lookups answered\n", answered.load(),
                     kInFlight + kMeasured);
        return 1;
    }
    std::printf("calls still in flight when the last measured call returned: %d\n", inFlightAtEnd);
    std::printf("reference (empty call through the same loop): median %.3f us, p99 %.3f us\n",
                percentile(reference, 0.5), percentile(reference, 0.99));
    std::printf("figure: host_call_return_median_us = %.2f us\n", percentile(micros, 0.5));
    std::printf("figure: host_call_return_p99_us = %.2f us\n", percentile(micros, 0.99));
    return 0;
}
