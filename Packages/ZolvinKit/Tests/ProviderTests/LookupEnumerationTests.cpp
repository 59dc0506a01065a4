// Item lookup, enumerator creation and folder enumeration against the test
// server.

#include <gtest/gtest.h>

#include "ServiceFixture.h"

using namespace providertest;
using zk::fp::ItemIdentifier;
using zktest::HostEvent;

namespace {

using LookupTest = ServiceTest;
using EnumerationTest = ServiceTest;

// Makes entries e0, e1 and so on, with size and time growing with the index. Identifiers follow
// the service's order, so a lost, repeated or moved entry shows up when they are compared in
// sequence.
zolvin::PhoneListing listing(std::size_t count, const std::string& parent = "root") {
    zolvin::PhoneListing l;
    for (std::size_t i = 0; i < count; ++i)
        l.items.push_back(entry("e" + std::to_string(i), parent, "n" + std::to_string(i) + ".txt",
                                false, i, 1000.0 + static_cast<double>(i)));
    l.anchor = "listing-anchor";
    return l;
}

}  // namespace

TEST_F(LookupTest, StartMessageSaysKnown) {
    ASSERT_TRUE(provider->client().has_value());
    auto messages = logs.providerMessages();
    ASSERT_FALSE(messages.empty());
    // The start message is the first one because the provider is built before the test body runs.
    EXPECT_EQ(messages.front(), "started for phone-1, app known");
}

// The root is sent as "root", while other identifiers are sent as they are and percent-encoded:
// "d/7 x" becomes "d%2F7%20x". A lookup has no special path for the working set either; its raw
// identifier goes out like that of an item.
TEST_F(LookupTest, SendsTheServiceIdentifierAndWrapsTheEntry) {
    struct Case {
        ItemIdentifier id;
        const char* target;
        zolvin::PhoneEntry answer;
    } cases[] = {
        {ItemIdentifier::rootContainer(), "GET /fp/item?id=root",
         entry("root", "root", "Phone", true)},
        {ItemIdentifier("f1"), "GET /fp/item?id=f1", entry("f1", "root", "a.txt", false, 5, 9.5)},
        {ItemIdentifier("d/7 x"), "GET /fp/item?id=d%2F7%20x", entry("d/7 x", "f1", "Docs", true)},
        {ItemIdentifier::workingSet(),
         "GET /fp/item?id=NSFileProviderWorkingSetContainerItemIdentifier",
         entry("ws", "root", "odd", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.rawValue);
        server.route("/fp/item", json(c.answer));
        std::size_t before = server.requests().size();
        host.call(c.id.rawValue,
                  [&] { return provider->item(c.id, {}, host.itemCompletion(c.id.rawValue)); });
        auto answer = host.answer(c.id.rawValue);
        // Exactly one request per lookup: nothing is answered from memory and nothing is retried.
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(targets().back(), c.target);
        EXPECT_FALSE(answer.error.has_value());
        ASSERT_NE(answer.item, nullptr);
        // The host only sees the general item interface. The cast reaches the concrete type, whose
        // entry can be compared with the one served as a whole.
        auto* item = dynamic_cast<const zolvin::ProviderItem*>(answer.item.get());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->entry(), c.answer);
        EXPECT_TRUE(answer.onPool);
    }
}

TEST_F(LookupTest, FailuresAndTheOfflineRoot) {
    zolvin::test::ClosedPort closed;
    // A second provider with the right token but a port that refuses connections. Its display name
    // also lets the test see that the root's name comes from the provider's own domain.
    auto offline = zolvin::makeExtension(
        zk::fp::Domain{"phone-2", "Offline Phone",
                       zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(closed.port()))},
                                      {"token", zk::Value(kToken)}}});
    struct Case {
        const char* what;
        bool useOffline;  // the provider whose port nobody listens on
        zolvin::test::Reply reply;
        ItemIdentifier id;
        bool expectRoot;
        const char* domain;
        std::int64_t code;
    } cases[] = {
        {"refused connection, root", true, {}, ItemIdentifier::rootContainer(), true, "", 0},
        {"refused connection, other", true, {}, ItemIdentifier("f1"), false, kFP, -1004},
        {"503, root", false, status(503), ItemIdentifier::rootContainer(), true, "", 0},
        {"401, root", false, status(401), ItemIdentifier::rootContainer(), true, "", 0},
        {"423, other", false, status(423), ItemIdentifier("f1"), false, kFP, -1004},
        {"404, root is not offline", false, status(404), ItemIdentifier::rootContainer(), false,
         kFP, -1005},
        {"404, other", false, status(404), ItemIdentifier("gone"), false, kFP, -1005},
        {"500, root", false, status(500, {}, "disk busy"), ItemIdentifier::rootContainer(), false,
         kCocoa, 512},
        {"undecodable entry", false, json(R"({"id":"f1","parentID":"root"})"), ItemIdentifier("f1"),
         false, kCocoa, 4865},
        {"wrong type", false, json(R"({"id":"f1","parentID":"root","name":"a","isFolder":1,
           "isStorage":false,"size":1})"),
         ItemIdentifier("f1"), false, kCocoa, 4864},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For the offline provider this route has no effect, since its requests go to the closed
        // port.
        server.route("/fp/item", c.reply);
        auto& p = c.useOffline ? offline : provider;
        host.call(c.what, [&] { return p->item(c.id, {}, host.itemCompletion(c.what)); });
        auto answer = host.answer(c.what);
        if (c.expectRoot) {
            EXPECT_FALSE(answer.error.has_value());
            ASSERT_NE(answer.item, nullptr);
            EXPECT_EQ(answer.item->itemIdentifier(), ItemIdentifier::rootContainer());
            // The root is its own parent.
            EXPECT_EQ(answer.item->parentItemIdentifier(), ItemIdentifier::rootContainer());
            // The name is the domain's display name, "Offline Phone" in the first case, because no
            // entry arrived to take one from.
            EXPECT_EQ(answer.item->filename(), p->domain().displayName);
            EXPECT_EQ(answer.item->contentType(), zk::UTType::folder());
            // Size and creation date stay empty instead of being filled with zero or the current
            // time.
            EXPECT_EQ(answer.item->documentSize(), std::nullopt);
            EXPECT_EQ(answer.item->creationDate(), std::nullopt);
            EXPECT_EQ(answer.item->capabilities()->rawValue, 3u);
        } else {
            EXPECT_EQ(answer.item, nullptr);
            expectError(answer.error, c.domain, c.code);
        }
    }
}

// The call must hand back its progress without waiting for the network; the item follows later on
// another thread.
TEST_F(LookupTest, ReturnsBeforeTheServiceAnswers) {
    Gate returned;
    server.route("/fp/item", [&](const zolvin::test::RecordedRequest&) {
        // The gate opens only after the host's call has returned. A lookup that waited for its
        // answer would be waiting for something that can't happen before it returns.
        returned.wait();
        return json(entry("f1", "root", "a.txt"));
    });
    auto progress = host.call("lookup", [&] {
        return provider->item(ItemIdentifier("f1"), {}, host.itemCompletion("lookup"));
    });
    returned.open();
    // A lookup's progress has no units, unlike that of a fetch with its 100.
    EXPECT_EQ(progress->totalUnitCount(), 0);
    ASSERT_TRUE(host.waitForAnswer("lookup"));
    // The full event list includes the return of the call itself, and its position before the item
    // is what matters here.
    auto events = host.events("lookup");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HostEvent::Kind::returned);
    EXPECT_EQ(events[1].kind, HostEvent::Kind::item);
    EXPECT_NE(events[1].thread, host.hostThread());
}

// A lookup, unlike a download, ignores the cancel of its progress. Invalidating the provider
// doesn't drop the running lookup either: the host still gets its item and no error.
TEST_F(LookupTest, CancelledProgressAndInvalidateStopNothing) {
    server.route("/fp/item", [&](const zolvin::test::RecordedRequest&) {
        auto r = json(entry("f1", "root", "a.txt"));
        // Keeps the answer back for 100 ms so that the cancel and the invalidation happen while
        // the lookup is still open.
        r.holdFor = std::chrono::milliseconds(100);
        return r;
    });
    host.call("lookup", [&] {
        auto progress = provider->item(ItemIdentifier("f1"), {}, host.itemCompletion("lookup"));
        progress->cancel();
        provider->invalidate();
        return progress;
    });
    auto answer = host.answer("lookup");
    EXPECT_FALSE(answer.error.has_value());
    ASSERT_NE(answer.item, nullptr);
    EXPECT_EQ(answer.item->filename(), "a.txt");
}

// 1200 items arrive as 500, 500 and 200. Exactly 500 make one batch with no empty one after it,
// and an empty folder gives no batch at all, only the finish.
TEST_F(EnumerationTest, BatchesOfAtMost500InServiceOrder) {
    struct Case {
        std::size_t count;
        std::vector<std::size_t> batches;
    } cases[] = {{1200, {500, 500, 200}}, {500, {500}}, {501, {500, 1}}, {1, {1}}, {0, {}}};
    // One enumerator serves all the cases, so it must be reusable and keep no position or items
    // from an earlier run.
    auto enumerator = provider->enumerator(ItemIdentifier("f9"), {});
    for (const auto& c : cases) {
        std::string label = std::to_string(c.count);
        SCOPED_TRACE(label);
        server.route("/fp/list", json(listing(c.count, "f9")));
        host.call(label, [&] { enumerator->enumerateItems(host.enumerationObserver(label), {}); });
        ASSERT_TRUE(host.waitForAnswer(label));
        auto events = reports(label);
        ASSERT_EQ(events.size(), c.batches.size() + 1);
        // Counts on across the batches: in the 1200 case the second batch has to begin with e500
        // and the third with e1000.
        std::size_t next = 0;
        for (std::size_t b = 0; b < c.batches.size(); ++b) {
            EXPECT_EQ(events[b].kind, HostEvent::Kind::enumerated);
            ASSERT_EQ(events[b].items.size(), c.batches[b]);
            for (const auto& item : events[b].items)
                EXPECT_EQ(item->itemIdentifier().rawValue, "e" + std::to_string(next++));
        }
        EXPECT_EQ(events.back().kind, HostEvent::Kind::finished);
        // The whole listing is delivered in one enumeration, so the host is never asked to come
        // back for a further page.
        EXPECT_FALSE(events.back().data.has_value());  // no next page
        for (const auto& e : events) EXPECT_TRUE(e.onPool);
    }
}

// The container alone decides the request. The page is ignored, whether empty, left from earlier
// or arbitrary bytes, and enumeration starts at e0 again. The working set has its own path here,
// while the root and other items share /fp/list.
TEST_F(EnumerationTest, RequestPerContainerWhateverThePage) {
    struct Case {
        ItemIdentifier container;
        zk::fp::Page page;
        const char* target;
    } cases[] = {
        {ItemIdentifier::rootContainer(), "", "GET /fp/list?id=root"},
        {ItemIdentifier::workingSet(), "", "GET /fp/workingset"},
        {ItemIdentifier("f9"), "", "GET /fp/list?id=f9"},
        {ItemIdentifier("f9"), "page-from-before", "GET /fp/list?id=f9"},
        {ItemIdentifier("a file.txt"), "\x01\x02", "GET /fp/list?id=a%20file.txt"},
    };
    server.route("/fp/list", json(listing(3)));
    server.route("/fp/workingset", json(listing(3)));
    for (const auto& c : cases) {
        // The page is part of the label because f9 occurs twice, and events are looked up by
        // label.
        std::string label = c.container.rawValue + "|" + c.page;
        SCOPED_TRACE(label);
        auto enumerator = provider->enumerator(c.container, {});
        host.call(label,
                  [&] { enumerator->enumerateItems(host.enumerationObserver(label), c.page); });
        ASSERT_TRUE(host.waitForAnswer(label));
        EXPECT_EQ(targets().back(), c.target);
        auto events = reports(label);
        // Three items fit in one batch, so there is that batch and the finish.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].items.size(), 3u);
        EXPECT_EQ(events[0].items[0]->itemIdentifier().rawValue, "e0");
    }
}

// A listing is decoded as a whole before anything is reported. One item without a size fails the
// entire enumeration with 4865, and text that isn't JSON fails it with 4864.
TEST_F(EnumerationTest, FailuresFinishWithTheTranslatedErrorAlone) {
    FailureCase cases[] = {
        {"unreachable", status(503), kFP, -1004},
        {"not found", status(404), kFP, -1005},
        {"server", status(502, {}, "bad gateway"), kCocoa, 512},
        {"item without size", json(R"({"items":[{"id":"a","parentID":"root","name":"a",
            "isFolder":false,"isStorage":false}],"anchor":"x"})"),
         kCocoa, 4865},
        {"not JSON", json("<html>"), kCocoa, 4864},
    };
    auto enumerator = provider->enumerator(ItemIdentifier::rootContainer(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/list", c.reply);
        host.call(c.what,
                  [&] { enumerator->enumerateItems(host.enumerationObserver(c.what), {}); });
        auto answer = host.answer(c.what);
        EXPECT_EQ(answer.kind, HostEvent::Kind::failed);
        expectError(answer.error, c.domain, c.code);
        // The failure is the only report: no batch before it and no finish after it.
        EXPECT_EQ(reports(c.what).size(), 1u);
    }
}

// Invalidating doesn't stop an enumeration that has begun. The observer still gets the batch and
// the finish, even after the test has dropped its own reference.
TEST_F(EnumerationTest, InvalidatedEnumeratorStillReports) {
    server.route("/fp/list", json(listing(2)));
    auto enumerator = provider->enumerator(ItemIdentifier::rootContainer(), {});
    host.call("items", [&] {
        enumerator->enumerateItems(host.enumerationObserver("items"), {});
        // Called within the same host call, right after the enumeration starts, without waiting
        // for any answer.
        enumerator->invalidate();
    });
    enumerator.reset();  // the task keeps the enumerator alive
    ASSERT_TRUE(host.waitForAnswer("items"));
    auto events = reports("items");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].items.size(), 2u);
}

// Like the lookup, enumerateItems only starts the work. It returns nothing, so the order of events
// is the only sign of that.
TEST_F(EnumerationTest, ReturnsBeforeTheServiceAnswers) {
    Gate returned;
    server.route("/fp/list", [&](const zolvin::test::RecordedRequest&) {
        // The listing can't be sent before the call has returned, which makes the order below
        // certain and not a matter of timing.
        returned.wait();
        return json(listing(1));
    });
    auto enumerator = provider->enumerator(ItemIdentifier::rootContainer(), {});
    host.call("items", [&] { enumerator->enumerateItems(host.enumerationObserver("items"), {}); });
    returned.open();
    ASSERT_TRUE(host.waitForAnswer("items"));
    auto events = host.events("items");
    // The return of the call, one batch with the single item, and the finish.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, HostEvent::Kind::returned);
}
