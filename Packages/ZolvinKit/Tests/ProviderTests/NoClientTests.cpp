// Host calls of a provider whose domain gives no client: nothing can be sent,
// so every answer is decided by the provider alone.

#include <gtest/gtest.h>

#include "FileProviderExtension.h"
#include "PhoneEnumerator.h"
#include "ProviderFixtures.h"
#include "RecordingHost.h"

using namespace providertest;
using zk::fp::ItemIdentifier;
using zktest::HostEvent;

namespace {

constexpr const char* kFP = "NSFileProviderErrorDomain";

// The domain has no user info, so the provider finds neither port nor token and has no client. The
// members are built in the order of their declaration, and that order matters here.
class NoClient : public ::testing::Test {
  protected:
    NoClient()
        : provider(zolvin::makeExtension(zk::fp::Domain{"phone-1", "My Phone", std::nullopt})) {}

    // Every answer of the task pattern comes from a pool thread, never the
    // caller's. (Without a client it may come before the call has returned:
    // nothing holds the task back.)
    void expectAnsweredOnPool(const std::string& label) {
        // The events of a label include the return of the call itself, so at least two are needed:
        // the return and one answer.
        auto events = host.events(label);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(
            std::count_if(events.begin(), events.end(),
                          [](const HostEvent& e) { return e.kind == HostEvent::Kind::returned; }),
            1);
        for (const auto& e : events) {
            // The return is recorded by the calling thread and would fail the checks below.
            if (e.kind == HostEvent::Kind::returned) continue;
            EXPECT_TRUE(e.onPool);
            EXPECT_NE(e.thread, host.hostThread());
        }
    }

    // Has to come before the manager, which takes its path.
    ScratchFolder scratch;
    ManagerScope manager{scratch.path().string()};
    // Has to come before the provider, whose start message is logged while it is being made and
    // would otherwise be missed.
    LogCapture logs;
    std::shared_ptr<zolvin::PhoneFileProvider> provider;
    zktest::RecordingHost host;
};

}  // namespace

// The start message is logged even without a client, with "unknown" in place of the app. It is an
// ordinary message and not an error, because a domain without a connection is an expected state.
TEST_F(NoClient, StartMessageSaysUnknown) {
    EXPECT_FALSE(provider->client().has_value());
    EXPECT_EQ(logs.providerMessages(),
              std::vector<std::string>{"started for phone-1, app unknown"});
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, zk::LogLevel::default_);
    EXPECT_EQ(records[0].category, "provider");
}

// A client needs both a port and a token, each of the right kind. The text "8080" is not converted
// to a number, nor is the number 5 to a token, and 70000 is beyond 65535, the highest port. A bad
// entry gives a provider without a client instead of a failure.
TEST_F(NoClient, UserInfoWithoutUsablePortAndTokenGivesNoClient) {
    struct Case {
        const char* what;
        std::optional<zk::Dictionary> userInfo;
    } cases[] = {
        {"absent", std::nullopt},
        {"empty", zk::Dictionary{}},
        {"token only", zk::Dictionary{{"token", zk::Value("t")}}},
        {"port only", zk::Dictionary{{"port", zk::Value(8080)}}},
        {"port as text", zk::Dictionary{{"port", zk::Value("8080")}, {"token", zk::Value("t")}}},
        {"token as number", zk::Dictionary{{"port", zk::Value(8080)}, {"token", zk::Value(5)}}},
        {"port out of range",
         zk::Dictionary{{"port", zk::Value(70000)}, {"token", zk::Value("t")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = zolvin::makeExtension(zk::fp::Domain{"d", "D", c.userInfo});
        EXPECT_FALSE(p->client().has_value());
    }
    auto messages = logs.providerMessages();
    // The fixture's own provider logged first, so seven cases give eight messages; the loop below
    // starts at 1 to skip the one for "phone-1".
    ASSERT_EQ(messages.size(), 1u + std::size(cases));
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_EQ(messages[i], "started for d, app unknown");
}

// makeExtension returns a pointer to the base class, and the cast shows that the object behind it
// is the extension class.
TEST_F(NoClient, ExtensionIsThePrincipalClass) {
    EXPECT_NE(dynamic_cast<zolvin::FileProviderExtension*>(provider.get()), nullptr);
    EXPECT_EQ(provider->domain().identifier, "phone-1");
    EXPECT_EQ(provider->domain().displayName, "My Phone");
}

// The root is the one item that can be described without a connection. It is made from the domain
// alone: the display name becomes the file name, the root is its own parent, and size and dates
// are left out since nothing is known of them.
TEST_F(NoClient, RootLookupGivesTheOfflineRoot) {
    auto progress = host.call("root", [&] {
        return provider->item(ItemIdentifier::rootContainer(), {}, host.itemCompletion("root"));
    });
    // A lookup has no units, unlike a fetch with its total of 100.
    EXPECT_EQ(progress->totalUnitCount(), 0);
    auto answer = host.answer("root");
    EXPECT_FALSE(answer.error.has_value());
    ASSERT_NE(answer.item, nullptr);
    EXPECT_EQ(answer.item->itemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(answer.item->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(answer.item->filename(), "My Phone");
    EXPECT_EQ(answer.item->contentType(), zk::UTType::folder());
    EXPECT_EQ(answer.item->documentSize(), std::nullopt);
    EXPECT_EQ(answer.item->creationDate(), std::nullopt);
    EXPECT_EQ(answer.item->contentModificationDate(), std::nullopt);
    EXPECT_EQ(answer.item->capabilities()->rawValue, 3u);
    expectAnsweredOnPool("root");
}

// Only the platform's root identifier gets the offline item. The plain text "root", which is how
// requests name the root to the server, is an identifier like others here and cannot be looked up.
TEST_F(NoClient, OtherLookupsAreUnreachable) {
    for (const auto& id : {ItemIdentifier("f1"), ItemIdentifier::workingSet(),
                           ItemIdentifier::trashContainer(), ItemIdentifier("root")}) {
        SCOPED_TRACE(id.rawValue);
        host.call(id.rawValue,
                  [&] { return provider->item(id, {}, host.itemCompletion(id.rawValue)); });
        auto answer = host.answer(id.rawValue);
        EXPECT_EQ(answer.item, nullptr);
        expectError(answer.error, kFP, -1004);
        expectAnsweredOnPool(id.rawValue);
    }
}

// With the pool held, an answer could only come from the calling thread. That none has arrived
// shows that the calls just queue their work and return.
TEST_F(NoClient, CallsReturnBeforeTheirTaskRuns) {
    PoolPause pause;
    auto enumerator = provider->enumerator(ItemIdentifier::workingSet(), {});
    host.call("lookup", [&] {
        return provider->item(ItemIdentifier::rootContainer(), {}, host.itemCompletion("lookup"));
    });
    // Enumerations hand back no progress, so this call returns nothing to the host.
    host.call("items", [&] { enumerator->enumerateItems(host.enumerationObserver("items"), {}); });
    host.call("fetch", [&] {
        return provider->fetchContents(ItemIdentifier("x"), std::nullopt, {},
                                       host.fetchContentsCompletion("fetch"));
    });
    for (const char* label : {"lookup", "items", "fetch"})
        EXPECT_FALSE(host.answered(label)) << label;
    // Must come before the waiting below, as the queued tasks cannot run while the pool is paused.
    pause.resume();
    for (const char* label : {"lookup", "items", "fetch"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(host.waitForAnswer(label));
        auto events = host.events(label);
        // Now the order is certain: the return first, then the one answer. Without the pause a
        // quick task could answer before the call has returned.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, HostEvent::Kind::returned);
    }
}

// The lookup still gives its ordinary answer, unreachable, and not a cancellation, even though
// both steps happen before the call returns.
TEST_F(NoClient, CancellingOrInvalidatingDoesNotStopALookup) {
    host.call("lookup", [&] {
        auto progress = provider->item(ItemIdentifier("f1"), {}, host.itemCompletion("lookup"));
        progress->cancel();
        provider->invalidate();
        return progress;
    });
    expectError(host.answer("lookup").error, kFP, -1004);
}

// The trash is refused at once by an exception, as there is no observer yet that could take an
// error. For other identifiers an enumerator is made without asking whether the item exists or is
// a folder: a file name and even an empty identifier get one, and trouble shows only when it is
// used.
TEST_F(NoClient, EnumeratorCreation) {
    try {
        provider->enumerator(ItemIdentifier::trashContainer(), {});
        // Reached only if nothing was thrown; without it, a trash enumerator would pass unnoticed.
        ADD_FAILURE() << "the trash got an enumerator";
    } catch (const zk::PlatformError& e) {
        EXPECT_EQ(e.domain(), kFP);
        EXPECT_EQ(e.code(), -1005);
        EXPECT_TRUE(e.userInfo().empty());
    }
    for (const auto& id :
         {ItemIdentifier::rootContainer(), ItemIdentifier::workingSet(), ItemIdentifier("f1"),
          ItemIdentifier("a-file.txt"), ItemIdentifier("")}) {
        SCOPED_TRACE(id.rawValue);
        // The container and the client are visible only on the concrete class.
        auto enumerator =
            std::dynamic_pointer_cast<zolvin::PhoneEnumerator>(provider->enumerator(id, {}));
        ASSERT_NE(enumerator, nullptr);
        EXPECT_EQ(enumerator->container(), id);
        EXPECT_FALSE(enumerator->client().has_value());
    }
}

// Enumerating items or changes without a client ends with an error, but asking for the anchor does
// not: the answer is simply that there is none. Nothing of this is logged, in contrast to failed
// file operations.
TEST_F(NoClient, EnumerationsFinishUnreachableAndAnchorIsNone) {
    auto enumerator = provider->enumerator(ItemIdentifier::rootContainer(), {});
    host.call("items", [&] { enumerator->enumerateItems(host.enumerationObserver("items"), {}); });
    // The anchor handed in plays no part in the outcome, since the missing client decides first.
    host.call("changes",
              [&] { enumerator->enumerateChanges(host.changeObserver("changes"), "abc"); });
    host.call("anchor", [&] { enumerator->currentSyncAnchor(host.anchorCompletion("anchor")); });

    for (const char* label : {"items", "changes"}) {
        SCOPED_TRACE(label);
        auto answer = host.answer(label);
        EXPECT_EQ(answer.kind, HostEvent::Kind::failed);
        expectError(answer.error, kFP, -1004);
        EXPECT_EQ(host.events(label).size(), 2u);  // returned, then the finish alone
        expectAnsweredOnPool(label);
    }
    auto anchor = host.answer("anchor");
    EXPECT_EQ(anchor.kind, HostEvent::Kind::anchor);
    EXPECT_FALSE(anchor.data.has_value());
    expectAnsweredOnPool("anchor");
    EXPECT_EQ(logs.providerMessages().size(), 1u);  // the start message only
}

// The four operations are started one after the other without waiting, so their tasks may overlap.
// Each must end with the same error and a log line of its own.
TEST_F(NoClient, FileOperationsAnswerUnreachableAndLogOnce) {
    auto fetch = host.call("fetch", [&] {
        return provider->fetchContents(ItemIdentifier("f1"), std::nullopt, {},
                                       host.fetchContentsCompletion("fetch"));
    });
    auto file = scratch.write("upload.bin", "abc");
    // An item with its initial values is enough, and it serves the modification too, because
    // without a client no request is made from it.
    auto newFile = std::make_shared<TemplateItem>();
    auto create = host.call("create", [&] {
        return provider->createItem(newFile, {}, file, {}, {}, host.itemChangeCompletion("create"));
    });
    auto modify = host.call("modify", [&] {
        return provider->modifyItem(newFile, {}, zk::fp::ItemField::filename, std::nullopt, {}, {},
                                    host.itemChangeCompletion("modify"));
    });
    auto remove = host.call("delete", [&] {
        return provider->deleteItem(ItemIdentifier("f1"), {}, {}, {},
                                    host.errorCompletion("delete"));
    });

    struct Case {
        const char* label;
        std::shared_ptr<zk::Progress> progress;
        // Fetch, create and modify announce 100 units before it is known that they will fail; a
        // deletion announces none.
        std::int64_t total;
        const char* line;
    } cases[] = {
        {"fetch", fetch, 100, "download failed: unreachable"},
        {"create", create, 100, "create failed: unreachable"},
        {"modify", modify, 100, "modify failed: unreachable"},
        {"delete", remove, 0, "delete failed: unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = host.answer(c.label);
        EXPECT_EQ(answer.item, nullptr);
        EXPECT_FALSE(answer.location.has_value());
        EXPECT_TRUE(answer.fields.empty());
        EXPECT_FALSE(answer.flag);
        expectError(answer.error, kFP, -1004);
        EXPECT_EQ(c.progress->totalUnitCount(), c.total);
        EXPECT_EQ(c.progress->completedUnitCount(), 0);
        expectAnsweredOnPool(c.label);
    }
    auto messages = logs.providerMessages();
    // Counted instead of compared by position, since the order of the lines depends on which task
    // ends first.
    for (const auto& c : cases)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.line), 1) << c.line;
    // The start message does not contain "failed" and is passed over; the failures have to be
    // logged as errors.
    for (const auto& r : logs.records())
        if (r.message.find("failed") != std::string::npos) {
            EXPECT_EQ(r.level, zk::LogLevel::error);
        }
    // The manager's directory is this same folder, so a partial download left behind by the failed
    // fetch would show up beside the upload.
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"upload.bin"});
}

// A missing thumbnail is not a failure. Each requested identifier is answered in the order of the
// request, with neither data nor error, and a repeated one is answered again: "a", the root, "a"
// gives three answers. One closing answer without an error follows.
TEST_F(NoClient, ThumbnailsAreAbsentWithoutErrors) {
    std::vector<ItemIdentifier> ids = {ItemIdentifier("a"), ItemIdentifier::rootContainer(),
                                       ItemIdentifier("a")};
    auto progress = host.call("thumbs", [&] {
        return provider->fetchThumbnails(ids, {64, 64}, host.perThumbnailCompletion("thumbs"),
                                         host.errorCompletion("thumbs"));
    });
    auto answer = host.answer("thumbs");
    EXPECT_FALSE(answer.error.has_value());
    std::vector<HostEvent> events;
    // The return may fall anywhere among the answers, so it is taken out before positions are
    // compared.
    for (const auto& e : host.events("thumbs"))
        if (e.kind != HostEvent::Kind::returned) events.push_back(e);
    ASSERT_EQ(events.size(), 4u);  // three items, then the end
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, HostEvent::Kind::thumbnail);
        EXPECT_EQ(events[i].identifiers, std::vector<ItemIdentifier>{ids[i]});
        EXPECT_FALSE(events[i].data.has_value());
        EXPECT_FALSE(events[i].error.has_value());
    }
    // The end is recorded as an error event even though it holds none, because it arrives through
    // the error completion.
    EXPECT_EQ(events[3].kind, HostEvent::Kind::error);
    EXPECT_EQ(progress->totalUnitCount(), 3);
    // Absent thumbnails count as done, so the progress reaches its total of 3 with no image
    // delivered.
    EXPECT_EQ(progress->completedUnitCount(), 3);
    expectAnsweredOnPool("thumbs");
    EXPECT_EQ(logs.providerMessages().size(), 1u);
}

// An empty batch still has to be closed with exactly one final answer, or the host would wait for
// ever. Cancelled before its task starts, it ends with the cancellation error; otherwise it
// succeeds.
TEST_F(NoClient, EmptyThumbnailBatch) {
    struct Case {
        const char* label;
        bool cancelFirst;
    } cases[] = {{"plain", false}, {"cancelled", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PoolPause pause;  // the task cannot start before the cancel
        auto progress = host.call(c.label, [&] {
            auto p = provider->fetchThumbnails({}, {}, host.perThumbnailCompletion(c.label),
                                               host.errorCompletion(c.label));
            // Runs while the pool is held, so the task finds the cancellation when it starts.
            if (c.cancelFirst) p->cancel();
            return p;
        });
        pause.resume();
        auto answer = host.answer(c.label);
        EXPECT_EQ(progress->totalUnitCount(), 0);
        if (c.cancelFirst) {
            expectError(answer.error, "NSCocoaErrorDomain", 3072);
            EXPECT_TRUE(answer.error->userInfo().empty());
        } else {
            EXPECT_FALSE(answer.error.has_value());
        }
        // The return and the end; with no identifiers there is no thumbnail answer.
        EXPECT_EQ(host.events(c.label).size(), 2u);
    }
}

// The exclusion check comes before the check for a client: the answer is -2010, not the -1004 that
// other creations get here. It needs only name, type and parent, so it gives the same result with
// or without a connection.
TEST_F(NoClient, ExcludedItemsAreRefusedBeforeTheCallReturns) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<zk::UTType> type;
        ItemIdentifier parent;
    } cases[] = {
        {"DS_Store", ".DS_Store", std::nullopt, ItemIdentifier::rootContainer()},
        {"resource fork", "._report.pdf", zk::UTType("application/pdf"), ItemIdentifier("f1")},
        {"housekeeping folder", ".Trashes", zk::UTType::folder(), ItemIdentifier("f1")},
        {"symbolic link", "link", zk::UTType::symbolicLink(), ItemIdentifier("f1")},
        {"into the trash", "ordinary.txt", zk::UTType("text/plain"),
         ItemIdentifier::trashContainer()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = std::make_shared<TemplateItem>();
        t->name = c.name;
        t->type = c.type;
        t->parent = c.parent;
        auto progress = host.call(c.what, [&] {
            return provider->createItem(t, zk::fp::ItemField::contents, std::nullopt,
                                        zk::fp::CreateItemOption::mayAlreadyExist, {},
                                        host.itemChangeCompletion(c.what));
        });
        // A refused creation never gets the 100 units that the failing creation above has.
        EXPECT_EQ(progress->totalUnitCount(), 0);
        auto events = host.events(c.what);
        ASSERT_EQ(events.size(), 2u);
        // Answered on the calling thread, before the call returned.
        EXPECT_EQ(events[0].kind, HostEvent::Kind::itemChange);
        EXPECT_EQ(events[0].thread, host.hostThread());
        EXPECT_EQ(events[1].kind, HostEvent::Kind::returned);
        expectError(events[0].error, kFP, -2010);
        EXPECT_TRUE(events[0].error->userInfo().empty());
        EXPECT_EQ(events[0].item, nullptr);
        EXPECT_TRUE(events[0].fields.empty());
        EXPECT_FALSE(events[0].flag);
    }
    // A refusal leaves no "create failed" line; the only message is the one from the start.
    EXPECT_EQ(logs.providerMessages().size(), 1u);
}

TEST_F(NoClient, FileWithoutContentsIsUnreachableBeforeAnythingElse) {
    // Without a client the creation fails at requireClient(), before the
    // request is chosen, even for a file that would need no request.
    host.call("create", [&] {
        // With a client, an untyped item without contents is answered with neither item nor error.
        // Here it fails, so that success is not reported while nothing can be reached.
        return provider->createItem(std::make_shared<TemplateItem>(), {}, std::nullopt, {}, {},
                                    host.itemChangeCompletion("create"));
    });
    expectError(host.answer("create").error, kFP, -1004);
}

// One provider is asked three times under different managers. The changing answers show that the
// directory is requested anew each time and not remembered from the provider's creation.
TEST(TemporaryDirectory, FromTheDomainsManager) {
    LogCapture logs;
    auto provider = zolvin::makeExtension(zk::fp::Domain{"d", "D", std::nullopt});
    {
        NoManagerScope none;
        EXPECT_EQ(provider->temporaryDirectory(), std::nullopt);
    }
    {
        // Here a manager exists but has no directory to give. The provider treats this like having
        // no manager.
        ManagerScope failing(std::nullopt);
        EXPECT_EQ(provider->temporaryDirectory(), std::nullopt);
    }
    {
        ManagerScope giving("/some/where");
        EXPECT_EQ(provider->temporaryDirectory(), std::optional<std::string>("/some/where"));
    }
}

// This provider has no client either, yet the answer is not unreachable: a fetch asks for its
// directory before it asks for the client. Swapping these two steps would change the code to
// -1004.
TEST(TemporaryDirectory, MissingDirectoryFailsTheFetchWithProviderNotFound) {
    // Stays in force until the end of the test, so the fetch finds no manager whenever its task
    // runs.
    NoManagerScope none;
    LogCapture logs;
    zktest::RecordingHost host;
    auto provider = zolvin::makeExtension(zk::fp::Domain{"d", "D", std::nullopt});
    auto progress = host.call("fetch", [&] {
        return provider->fetchContents(ItemIdentifier("f1"), std::nullopt, {},
                                       host.fetchContentsCompletion("fetch"));
    });
    auto answer = host.answer("fetch");
    expectError(answer.error, kFP, -2001);
    EXPECT_TRUE(answer.error->userInfo().empty());
    // The total is set before the directory is looked for, so even this early failure leaves 100.
    EXPECT_EQ(progress->totalUnitCount(), 100);
    auto messages = logs.providerMessages();
    ASSERT_EQ(messages.size(), 2u);
    // Only the prefix is fixed, as the rest is the text of the directory error.
    EXPECT_EQ(messages[1].rfind("download failed: ", 0), 0u) << messages[1];
}
