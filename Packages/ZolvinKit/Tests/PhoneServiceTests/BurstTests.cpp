// Bursts of changes made on disk by others: the service keeps answering
// while it takes them in, and ends up with every change and every id right.

#include <chrono>
#include <set>
#include <thread>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using BurstTest = ServiceTest;

constexpr int burst = 50000;

std::string fileName(const char* prefix, int i) {
    return prefix + std::to_string(i);
}

// The folder's listing once it holds `count` entries, asked again and again
// until then (the changes are taken in a slice at a time).
PhoneListing listingOnceItHolds(const Http& http, const std::string& id, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        PhoneListing listing = listingOf(http.get("list", {{"id", id}}));
        if (listing.items.size() == count || std::chrono::steady_clock::now() > deadline)
            return listing;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(BurstTest, RequestsAreAnsweredWhileABurstIsTakenIn) {
    const fs::path deep = root / "Internal" / "1" / "2" / "3" / "4" / "5" / "6";
    fs::create_directories(deep);
    const std::string deepID = idOf("Internal/1/2/3/4/5/6");
    stop();

    // The burst lands while the service is up but not yet serving, so that
    // the whole of it waits when the first request comes in.
    service = std::make_unique<PhoneService>(options());
    http = std::make_unique<Http>(service->port(), token);
    for (int i = 0; i < burst; ++i) writeFile(deep / fileName("f", i), "");
    runner = std::thread([s = service.get()] { s->run(); });

    const PhoneListing first = listingOf(http->get("list", {{"id", deepID}}));
    EXPECT_LT(first.items.size(), static_cast<std::size_t>(burst))
        << "the first request was answered only once the whole burst was taken in";

    const PhoneListing all = listingOnceItHolds(*http, deepID, burst);
    ASSERT_EQ(all.items.size(), static_cast<std::size_t>(burst));
    std::map<std::string, std::string> idByName;
    for (const auto& e : all.items) idByName[e.name] = e.id;
    std::set<std::string> distinct;
    for (const auto& [name, id] : idByName) distinct.insert(id);
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(burst));

    // What came in after the first answer is reported as changed since it.
    std::set<std::string> changed;
    for (const auto& e : changesSince(first.anchor).updated) changed.insert(e.id);
    std::set<std::string> listedFirst;
    for (const auto& e : first.items) listedFirst.insert(e.id);
    for (const auto& [name, id] : idByName) {
        if (!listedFirst.contains(id)) {
            ASSERT_TRUE(changed.contains(id)) << name;
        }
    }

    // A burst of renames: every file keeps its id under its new name, even
    // where the two halves of a rename are taken in in different slices.
    const std::string beforeRenames = currentAnchor();
    for (int i = 0; i < burst; ++i) fs::rename(deep / fileName("f", i), deep / fileName("g", i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    PhoneListing renamed;
    for (;;) {
        renamed = listingOf(http->get("list", {{"id", deepID}}));
        bool done = renamed.items.size() == static_cast<std::size_t>(burst);
        for (const auto& e : renamed.items) done = done && e.name.starts_with("g");
        if (done || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(renamed.items.size(), static_cast<std::size_t>(burst));
    for (const auto& e : renamed.items) {
        ASSERT_TRUE(e.name.starts_with("g")) << e.name;
        ASSERT_EQ(e.id, idByName["f" + e.name.substr(1)]) << e.name;
    }
    EXPECT_TRUE(changesSince(beforeRenames).deleted.empty()) << "a renamed file was reported gone";
}

}  // namespace
}  // namespace zolvin::service::testing
