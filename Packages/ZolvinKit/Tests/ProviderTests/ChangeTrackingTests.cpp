// Current sync anchor and change enumeration against the test server.

#include <gtest/gtest.h>

#include "ServiceFixture.h"

using namespace providertest;
using zk::fp::ItemIdentifier;
using zktest::HostEvent;

namespace {

// Adds one step to the service fixture: a full round of change enumeration on the working set, for
// tests that care only about what the host is told.
class ChangeTest : public ServiceTest {
  protected:
    // Serves c, asks the working set for the changes since "s", and gives
    // back what the host was told.
    std::vector<HostEvent> changesServing(const zolvin::PhoneChanges& c) {
        server.route("/fp/changes", json(c));
        auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
        host.call("changes",
                  [&] { enumerator->enumerateChanges(host.changeObserver("changes"), "s"); });
        // Not an ASSERT, because that returns without a value and this function has to return its
        // events.
        EXPECT_TRUE(host.waitForAnswer("changes"));
        return reports("changes");
    }
};

// Goes through the JSON writer, so anchors with quotes or other special characters still give a
// valid reply.
std::string anchorJSON(std::string_view anchor) {
    zk::JSONWriter w;
    w.beginObject().key("anchor").value(anchor).endObject();
    return w.take();
}

std::vector<std::string> ids(const zk::fp::ItemList& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->itemIdentifier().rawValue);
    return out;
}

std::vector<std::string> ids(const std::vector<ItemIdentifier>& identifiers) {
    std::vector<std::string> out;
    for (const auto& i : identifiers) out.push_back(i.rawValue);
    return out;
}

// The service calls the root folder "root", but the host knows it by this identifier, so expected
// ids on the host side use it.
const std::string kRoot = ItemIdentifier::rootContainer().rawValue;

// Spreads updates and deletions over the parents root, f9 and f7, so that each container filter
// has something to keep and something to drop. The root also appears as a deleted item whose
// parent is itself.
zolvin::PhoneChanges mixedChanges() {
    zolvin::PhoneChanges c;
    c.updated = {entry("a", "root", "a.txt"), entry("b", "f9", "b.txt"),
                 entry("c", "root", "c", true), entry("d", "f7", "d.txt")};
    c.deleted = {{"x", "f9"}, {"root", "root"}, {"y", "root"}, {"z", "f7"}};
    c.anchor = "next-anchor";
    return c;
}

}  // namespace

// Each case first fetches the anchor as bytes and then sends those same bytes back with a change
// request. Text, bytes and query must all stand for the same anchor: a space travels as %20, and
// "Z\xC3\xBCrich" as Z%C3%BCrich.
TEST_F(ChangeTest, AnchorRoundTripIsExact) {
    struct Case {
        const char* what;
        std::string serviceAnchor;
        const char* changesTarget;
    } cases[] = {
        {"ascii", "abc", "GET /fp/changes?anchor=abc"},
        {"non-ASCII", "Z\xC3\xBCrich-\xC3\x9F-\xE2\x82\xAC",
         "GET /fp/changes?anchor=Z%C3%BCrich-%C3%9F-%E2%82%AC"},
        {"empty", "", "GET /fp/changes?anchor="},
        {"reserved characters", "a/b?c=d&e f", "GET /fp/changes?anchor=a%2Fb%3Fc%3Dd%26e%20f"},
    };
    // One enumerator serves all cases, so it must not hold on to the anchor of an earlier round.
    auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/anchor", json(anchorJSON(c.serviceAnchor)));
        // Each call gets its own label, since answers are looked up by label and each case makes
        // two calls.
        std::string label = std::string(c.what) + " anchor";
        host.call(label, [&] { enumerator->currentSyncAnchor(host.anchorCompletion(label)); });
        auto anchor = host.answer(label);
        ASSERT_TRUE(anchor.data.has_value());
        EXPECT_EQ(*anchor.data, c.serviceAnchor);  // its UTF-8 bytes, nothing more
        EXPECT_EQ(targets().back(), "GET /fp/anchor");

        zolvin::PhoneChanges none;
        // The new anchor differs from the one sent, so the final check cannot pass by returning
        // the request's own anchor.
        none.anchor = c.serviceAnchor + "+1";
        server.route("/fp/changes", json(none));
        std::string changes = std::string(c.what) + " changes";
        host.call(changes, [&] {
            enumerator->enumerateChanges(host.changeObserver(changes), *anchor.data);
        });
        auto finish = host.answer(changes);
        EXPECT_EQ(targets().back(), c.changesTarget);
        EXPECT_EQ(finish.kind, HostEvent::Kind::changesFinished);
        EXPECT_EQ(finish.data, std::optional<zk::Data>(c.serviceAnchor + "+1"));
        EXPECT_FALSE(finish.flag);
    }
}

// The host may hand back any bytes, but the query carries text. Each ill-formed part becomes
// U+FFFD, seen as %EF%BF%BD: once for the cut sequence C3, three times for the surrogate ED A0 80.
// The valid characters around it are kept.
TEST_F(ChangeTest, InvalidUTF8AnchorBytesReachTheServiceWithReplacementCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* target;
    } cases[] = {
        {"lone high byte",
         "\xFF"
         "ab",
         "GET /fp/changes?anchor=%EF%BF%BDab"},
        {"cut sequence at end", "ab\xC3", "GET /fp/changes?anchor=ab%EF%BF%BD"},
        {"surrogate", "\xED\xA0\x80x", "GET /fp/changes?anchor=%EF%BF%BD%EF%BF%BD%EF%BF%BDx"},
        {"valid around invalid", "\xC3\xA9\x80\xC3\xA9",
         "GET /fp/changes?anchor=%C3%A9%EF%BF%BD%C3%A9"},
    };
    // The reply is the same for every case because only the request target matters here.
    zolvin::PhoneChanges none;
    none.anchor = "n";
    server.route("/fp/changes", json(none));
    auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.call(c.what,
                  [&] { enumerator->enumerateChanges(host.changeObserver(c.what), c.bytes); });
        auto finish = host.answer(c.what);
        EXPECT_EQ(finish.kind, HostEvent::Kind::changesFinished);
        EXPECT_EQ(targets().back(), c.target);
    }
}

// The service sends one list for all containers, and the provider picks the entries whose parent
// is the container. The working set takes everything, and the root takes its direct children and
// itself, as it is its own parent. A container without matches still gets its finish.
TEST_F(ChangeTest, ParentFilterPerContainer) {
    struct Case {
        ItemIdentifier container;
        std::vector<std::string> updated;
        std::vector<std::string> deleted;
    } cases[] = {
        {ItemIdentifier::workingSet(), {"a", "b", "c", "d"}, {"x", kRoot, "y", "z"}},
        {ItemIdentifier::rootContainer(), {"a", "c"}, {kRoot, "y"}},
        {ItemIdentifier("f9"), {"b"}, {"x"}},
        {ItemIdentifier("f7"), {"d"}, {"z"}},
        {ItemIdentifier("elsewhere"), {}, {}},
    };
    // Every container is served the same reply, so differences in the results come from the filter
    // alone.
    server.route("/fp/changes", json(mixedChanges()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container.rawValue);
        auto enumerator = provider->enumerator(c.container, {});
        host.call(c.container.rawValue, [&] {
            enumerator->enumerateChanges(host.changeObserver(c.container.rawValue), "start");
        });
        ASSERT_TRUE(host.waitForAnswer(c.container.rawValue));
        auto events = reports(c.container.rawValue);
        // Walks the expected order of updates, deletions and finish. A step with nothing to report
        // must be missing, not present with an empty list, so i advances only for steps that are
        // expected.
        std::size_t i = 0;
        if (!c.updated.empty()) {
            ASSERT_GT(events.size(), i);
            EXPECT_EQ(events[i].kind, HostEvent::Kind::updated);
            EXPECT_EQ(ids(events[i].items), c.updated);
            ++i;
        }
        if (!c.deleted.empty()) {
            ASSERT_GT(events.size(), i);
            EXPECT_EQ(events[i].kind, HostEvent::Kind::deleted);
            EXPECT_EQ(ids(events[i].identifiers), c.deleted);
            ++i;
        }
        // Exactly one event is left. For "elsewhere" i is still 0, so the finish stands alone.
        ASSERT_EQ(events.size(), i + 1);
        EXPECT_EQ(events[i].kind, HostEvent::Kind::changesFinished);
        // The new anchor is passed on even when the filter dropped every change, or the host would
        // ask for the same changes again.
        EXPECT_EQ(events[i].data, std::optional<zk::Data>("next-anchor"));
        EXPECT_FALSE(events[i].flag);
    }
}

TEST_F(ChangeTest, UpdatedItemsPresentTheirEntries) {
    zolvin::PhoneChanges c;
    c.updated = {entry("root", "root", "Phone", true),
                 entry("f1", "root", "a.txt", false, 512, 300.9)};
    c.anchor = "n";
    auto events = changesServing(c);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].items.size(), 2u);
    // The service's id "root" must arrive as the host's root identifier, both for the item itself
    // and as a parent.
    EXPECT_EQ(events[0].items[0]->itemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(events[0].items[1]->parentItemIdentifier(), ItemIdentifier::rootContainer());
    // The first part joins size and time, with 300.9 cut to 300, and the second adds the parent
    // and the name. A rename or a move therefore changes only the second part.
    EXPECT_EQ(events[0].items[1]->itemVersion(),
              (zk::fp::ItemVersion{"512-300", "512-300/root/a.txt"}));
}

// All 1200 updates must arrive in a single report, in the order of the service, followed by the
// finish. The working set is asked, so the seven different parents filter nothing out.
TEST_F(ChangeTest, ManyUpdatesGoInOneCall) {
    zolvin::PhoneChanges c;
    for (int i = 0; i < 1200; ++i)
        c.updated.push_back(entry("u" + std::to_string(i), "f" + std::to_string(i % 7), "n"));
    c.anchor = "n";
    auto events = changesServing(c);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].items.size(), 1200u);
    EXPECT_EQ(events[0].items[1199]->itemIdentifier().rawValue, "u1199");
}

// Statuses 410 and 503 become errors in kFP, while a 500 and a reply without an anchor end in
// kCocoa. The missing anchor counts as a failure even though both lists are present.
TEST_F(ChangeTest, FailuresFinishWithTheErrorAndNothingElse) {
    FailureCase cases[] = {
        {"expired anchor", status(410), kFP, -1002},
        {"unreachable", status(503), kFP, -1004},
        {"server", status(500, {}, "oops"), kCocoa, 512},
        {"missing anchor", json(R"({"updated":[],"deleted":[]})"), kCocoa, 4865},
    };
    // Reused for all cases, so a failed enumeration must not disturb the next one.
    auto enumerator = provider->enumerator(ItemIdentifier::rootContainer(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/changes", c.reply);
        host.call(c.what,
                  [&] { enumerator->enumerateChanges(host.changeObserver(c.what), "old"); });
        auto answer = host.answer(c.what);
        EXPECT_EQ(answer.kind, HostEvent::Kind::failed);
        expectError(answer.error, c.domain, c.code);
        // The failure is the only report: no updates or deletions before it and no finish after
        // it.
        EXPECT_EQ(reports(c.what).size(), 1u);
    }
}

// An anchor request has no way to show its error here: it answers with no anchor. The same refused
// connection does reach the host as an error when changes are asked for.
TEST_F(ChangeTest, AnchorFailuresAnswerNoAnchor) {
    zolvin::test::ClosedPort closed;
    // A second extension is needed because the fixture's own one talks to the running test server,
    // while this one points at a port where nothing listens.
    auto offline = zolvin::makeExtension(
        zk::fp::Domain{"phone-2", "P",
                       zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(closed.port()))},
                                      {"token", zk::Value(kToken)}}});
    auto offlineEnumerator = offline->enumerator(ItemIdentifier::workingSet(), {});
    host.call("refused",
              [&] { offlineEnumerator->currentSyncAnchor(host.anchorCompletion("refused")); });
    host.call("refused changes", [&] {
        offlineEnumerator->enumerateChanges(host.changeObserver("refused changes"), "a");
    });
    EXPECT_FALSE(host.answer("refused").data.has_value());
    auto changes = host.answer("refused changes");
    EXPECT_EQ(changes.kind, HostEvent::Kind::failed);
    expectError(changes.error, kFP, -1004);

    struct Case {
        const char* what;
        zolvin::test::Reply reply;
    } cases[] = {{"500", status(500, {}, "x")},
                 {"410", status(410)},
                 {"bad JSON", json("{")},
                 {"anchor not text", json(R"({"anchor":5})")}};
    auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/anchor", c.reply);
        host.call(c.what, [&] { enumerator->currentSyncAnchor(host.anchorCompletion(c.what)); });
        auto answer = host.answer(c.what);
        // The completion must still be called, or the host would wait for an answer that never
        // comes.
        EXPECT_EQ(answer.kind, HostEvent::Kind::anchor);
        EXPECT_FALSE(answer.data.has_value());
    }
    // Dropped failures are not logged either.
    EXPECT_EQ(logs.providerMessages().size(), 2u);  // the two start messages
}

TEST_F(ChangeTest, ReturnsBeforeTheServiceAnswers) {
    // Holds both replies back until the two calls below have returned. A call that waited for the
    // service would therefore block instead of passing by luck.
    Gate returned;
    server.route("/fp/changes", [&](const zolvin::test::RecordedRequest&) {
        returned.wait();
        zolvin::PhoneChanges none;
        none.anchor = "n";
        return json(none);
    });
    server.route("/fp/anchor", [&](const zolvin::test::RecordedRequest&) {
        returned.wait();
        return json(anchorJSON("n"));
    });
    auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
    host.call("changes",
              [&] { enumerator->enumerateChanges(host.changeObserver("changes"), "s"); });
    host.call("anchor", [&] { enumerator->currentSyncAnchor(host.anchorCompletion("anchor")); });
    // Opened only after both calls, so neither answer can be a quick reply that overtook the
    // return.
    returned.open();
    for (const char* label : {"changes", "anchor"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(host.waitForAnswer(label));
        auto events = host.events(label);
        // The full event list also holds the moment the call returned, so two entries are
        // expected: the return first, then the answer.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, HostEvent::Kind::returned);
    }
}
