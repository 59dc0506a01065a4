// Creation, modification and deletion against the test server, with real
// files to upload.

#include <gtest/gtest.h>

#include "ServiceFixture.h"

using namespace providertest;
using zk::fp::ItemIdentifier;
using zktest::HostEvent;
namespace Field = zk::fp::ItemField;

namespace {

using CreateTest = ServiceTest;
using ModifyTest = ServiceTest;
using DeleteTest = ServiceTest;

// Builds the item a host would hand to the provider. A missing type or size means that none is
// declared, which is not the same as a size of 0. The default id is enough for creations, whose
// requests carry only name and parent; modifications must pass a real id because it goes into the
// query.
std::shared_ptr<TemplateItem> templateItem(std::string name, ItemIdentifier parent,
                                           std::optional<zk::UTType> type,
                                           std::optional<std::uint64_t> size = std::nullopt,
                                           ItemIdentifier id = ItemIdentifier("new")) {
    auto t = std::make_shared<TemplateItem>();
    t->name = std::move(name);
    t->parent = std::move(parent);
    t->type = std::move(type);
    t->size = size;
    t->id = std::move(id);
    return t;
}

// Text for the failure messages of assertions. The error is looked at first, so an answer carrying
// both an error and an item reads as an error; "nothing" stands for an answer with neither.
std::string describeAnswer(const HostEvent& e) {
    if (e.error) return e.error->domain() + " " + std::to_string(e.error->code());
    if (e.item) return "item " + e.item->itemIdentifier().rawValue;
    return "nothing";
}

}  // namespace

// Type and contents together choose the request. A directory type, including one that is merely a
// kind of directory, posts a folder and leaves contents aside; anything else is uploaded if a file
// came with it. With neither, nothing is sent and the answer holds no item and no error.
TEST_F(CreateTest, FolderUploadOrNothing) {
    // The 1000 bytes are what the upload cases expect as the body size, so a truncated or empty
    // transfer would show.
    auto file = scratch.write("local.bin", std::string(1000, 'z'));
    // Both routes answer the same way in every case, even for the folder called "mnt". That is why
    // the cases compare only the id of the answered item: "d1" or "u1" comes from the reply, while
    // the template's own id is "new".
    server.route("/fp/folder", json(entry("d1", "root", "New Folder", true)));
    server.route("/fp/content", json(entry("u1", "f3", "photo.jpg", false, 1000, 5.0)));
    struct Case {
        const char* what;
        std::shared_ptr<TemplateItem> tmpl;
        std::optional<std::string> contents;
        std::vector<std::string> targets;
        const char* answerID;  // null: no item
        // Besides the expected body length, 0 marks the cases that transfer no file and whose
        // progress therefore has to stay at 0.
        std::int64_t bodySize;
    } cases[] = {
        {"folder in root",
         templateItem("New Folder", ItemIdentifier::rootContainer(), zk::UTType::folder()),
         std::nullopt,
         {"POST /fp/folder?name=New%20Folder&parent=root"},
         "d1",
         0},
        {"folder ignores contents",
         templateItem("New Folder", ItemIdentifier("f3"), zk::UTType::folder()),
         file,
         {"POST /fp/folder?name=New%20Folder&parent=f3"},
         "d1",
         0},
        {"mount point is a kind of directory",
         templateItem("mnt", ItemIdentifier("f3"), zk::UTType("inode/mount-point")),
         std::nullopt,
         {"POST /fp/folder?name=mnt&parent=f3"},
         "d1",
         0},
        {"typed file",
         templateItem("photo.jpg", ItemIdentifier("f3"), zk::UTType("image/jpeg"), 1000),
         file,
         {"PUT /fp/content?name=photo.jpg&parent=f3"},
         "u1",
         1000},
        {"file without type",
         templateItem("photo.jpg", ItemIdentifier("f3"), std::nullopt),
         file,
         {"PUT /fp/content?name=photo.jpg&parent=f3"},
         "u1",
         1000},
        {"file without contents",
         templateItem("empty.txt", ItemIdentifier("f3"), zk::UTType("text/plain")),
         std::nullopt,
         {},
         nullptr,
         0},
        {"untyped without contents",
         templateItem("x", ItemIdentifier("f3"), std::nullopt),
         std::nullopt,
         {},
         nullptr,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server keeps its requests over the whole loop, so each case remembers where its own
        // begin.
        std::size_t before = server.requests().size();
        auto progress = host.call(c.what, [&] {
            // Every case names the contents field, also those without a file. What decides about
            // an upload is the file itself, not the field.
            return provider->createItem(c.tmpl, Field::contents | Field::creationDate, c.contents,
                                        {}, {}, host.itemChangeCompletion(c.what));
        });
        // The total is 100 as soon as a creation is accepted for processing, even if it turns out
        // that no request is needed.
        EXPECT_EQ(progress->totalUnitCount(), 100);
        // The answer is taken before the requests are compared, since the list is complete only
        // once the creation has finished.
        auto answer = host.answer(c.what);
        EXPECT_EQ(targets(before), c.targets);
        EXPECT_FALSE(answer.error.has_value()) << describeAnswer(answer);
        EXPECT_TRUE(answer.fields.empty());
        EXPECT_FALSE(answer.flag);
        // A null id is the case of a file without contents: success without an item, which differs
        // from a failure because the error was checked above.
        if (c.answerID) {
            ASSERT_NE(answer.item, nullptr);
            EXPECT_EQ(answer.item->itemIdentifier().rawValue, c.answerID);
        } else {
            EXPECT_EQ(answer.item, nullptr);
        }
        // Without this condition the cases that send nothing would look at an older request: "file
        // without contents" would find the 1000 bytes of the upload before it.
        if (!c.targets.empty()) {
            EXPECT_EQ(server.requests().back().bodySize, static_cast<std::uint64_t>(c.bodySize));
        }
        // A folder request reports no progress; an upload's is the transfer's.
        if (c.bodySize == 0) {
            EXPECT_EQ(progress->completedUnitCount(), 0);
        }
    }
    // The single message is the one logged at the provider's start; successful creations add none,
    // nor do those that send nothing.
    EXPECT_EQ(logs.providerMessages().size(), 1u);
    // The host's file is only read.
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"local.bin"});
}

// A 409 is not always a failure. A folder request accepts an existing folder whatever the options
// say. An upload accepts an existing entry only if it may already exist, is a file, and has
// exactly the size declared in the template. Everything else is a collision, including a 409
// without an entry, because there is nothing to compare with.
TEST_F(CreateTest, CollisionsThatCountAsSuccess) {
    auto file = scratch.write("local.bin", std::string(10, 'z'));
    auto emptyFile = scratch.write("empty.bin", "");
    auto may = zk::fp::CreateItemOption::mayAlreadyExist;
    struct Case {
        const char* what;
        bool folderRequest;
        std::optional<zolvin::PhoneEntry> existing;  // the 409 body; none: empty body
        zk::fp::CreateItemOptions options;
        // This is the size in the template, not the length of the uploaded file. In "upload, no
        // declared size" the file has 10 bytes and so has the existing entry, yet the creation is
        // refused because the template gives no size to compare.
        std::optional<std::uint64_t> declaredSize;
        // Selects the empty file, so that a declared size of 0 agrees with what is really
        // uploaded. The case shows that 0 counts as a declared size and is not taken for a missing
        // one.
        bool emptyUpload;
        // Two rows isolate one condition each. "Upload meets folder" has the matching size 10 and
        // fails only because the entry is a folder; "other option bits" adds 0x10000 to the option
        // and still succeeds, so the option is tested as a bit and not by equality.
        bool accepted;
    } cases[] = {
        {"folder meets folder",
         true,
         entry("d9", "root", "F", true),
         {},
         std::nullopt,
         false,
         true},
        {"folder meets folder, may exist", true, entry("d9", "root", "F", true), may, std::nullopt,
         false, true},
        {"folder meets file", true, entry("f9", "root", "F", false, 3), may, std::nullopt, false,
         false},
        {"folder, no entry", true, std::nullopt, may, std::nullopt, false, false},
        {"upload, same size, may exist", false, entry("f9", "root", "a", false, 10), may, 10, false,
         true},
        {"upload, empty matches empty", false, entry("f9", "root", "a", false, 0), may, 0, true,
         true},
        {"upload, same size, not allowed to exist",
         false,
         entry("f9", "root", "a", false, 10),
         {},
         10,
         false,
         false},
        {"upload, other size", false, entry("f9", "root", "a", false, 11), may, 10, false, false},
        {"upload, no declared size", false, entry("f9", "root", "a", false, 10), may, std::nullopt,
         false, false},
        {"upload meets folder", false, entry("d9", "root", "a", true, 10), may, 10, false, false},
        {"upload, no entry", false, std::nullopt, may, 10, false, false},
        {"upload, other option bits", false, entry("f9", "root", "a", false, 10),
         zk::fp::CreateItemOptions{may.rawValue | 0x10000}, 10, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case without an entry gets the bare status, which leaves the provider a collision it
        // cannot describe.
        auto reply = c.existing ? json(*c.existing, 409) : status(409);
        // The route is set anew for each case and replaces the reply of the case before.
        server.route(c.folderRequest ? "/fp/folder" : "/fp/content", reply);
        auto tmpl = templateItem(c.folderRequest ? "F" : "a", ItemIdentifier::rootContainer(),
                                 c.folderRequest ? zk::UTType::folder() : zk::UTType("text/plain"),
                                 c.declaredSize);
        // Messages pile up over the loop, so each case compares with the count from just before
        // its call.
        auto before = logs.providerMessages().size();
        host.call(c.what, [&] {
            return provider->createItem(tmpl, {}, c.emptyUpload ? emptyFile : file, c.options, {},
                                        host.itemChangeCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        auto messages = logs.providerMessages();
        if (c.accepted) {
            EXPECT_FALSE(answer.error.has_value()) << describeAnswer(answer);
            ASSERT_NE(answer.item, nullptr);
            // The entry is only reachable through the concrete item class, hence the cast from the
            // platform's item type.
            auto* item = dynamic_cast<const zolvin::ProviderItem*>(answer.item.get());
            ASSERT_NE(item, nullptr);
            // The whole entry is compared: the answer has to describe what already exists on the
            // server, not the template that was sent. For "folder meets folder" that is the item
            // "d9".
            EXPECT_EQ(item->entry(), *c.existing);
            // An accepted collision is a success for the log too and leaves no line.
            EXPECT_EQ(messages.size(), before);
        } else {
            EXPECT_EQ(answer.item, nullptr);
            expectError(answer.error, kFP, -1001);
            // If the server named the entry in the way, the error carries it as an item for the
            // host to use. Without an entry the error stays bare, so a caller must be ready for a
            // collision that names no item.
            if (c.existing) {
                auto colliding = zk::fp::collidingItem(*answer.error);
                ASSERT_NE(colliding, nullptr);
                EXPECT_EQ(colliding->itemIdentifier().rawValue, c.existing->id);
            } else {
                EXPECT_TRUE(answer.error->userInfo().empty());
            }
            // Asserted rather than expected, because back() below needs the new message to be
            // there.
            ASSERT_EQ(messages.size(), before + 1);
            // rfind with position 0 matches only at the start of the text. The part after the
            // bracket depends on the entry and is left open.
            EXPECT_EQ(messages.back().rfind("create failed: collision(", 0), 0u) << messages.back();
        }
        EXPECT_TRUE(answer.fields.empty());
        EXPECT_FALSE(answer.flag);
    }
}

// Each failed upload gives one translated error and one log line. The line keeps details that the
// error code does not show: a 500 with the body "disk busy" reaches the host as 512, while the log
// says "server(500, disk busy)". An answer that is valid JSON but not an entry fails as well,
// although the upload itself went through.
TEST_F(CreateTest, OtherFailuresAreLoggedAndTranslated) {
    auto file = scratch.write("local.bin", "abc");
    FailureCase cases[] = {
        {"no space", status(507), kFP, -1003, "create failed: noSpace"},
        {"forbidden", status(403), kCocoa, 513, "create failed: notAllowed"},
        {"server", status(500, {}, "disk busy"), kCocoa, 512,
         "create failed: server(500, disk busy)"},
        {"undecodable answer", json("[]"), kCocoa, 4864, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/content", c.reply);
        auto before = logs.providerMessages().size();
        host.call(c.what, [&] {
            // A file without a type is always uploaded, so each case is sure to reach the route
            // set above.
            return provider->createItem(templateItem("a.txt", ItemIdentifier("f1"), std::nullopt),
                                        {}, file, {}, {}, host.itemChangeCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        expectError(answer.error, c.domain, c.code);
        auto messages = logs.providerMessages();
        ASSERT_EQ(messages.size(), before + 1);
        // The undecodable answer has no fixed line, because the text after the prefix describes
        // the decoding error.
        if (c.line) {
            EXPECT_EQ(messages.back(), c.line);
        } else {
            EXPECT_EQ(messages.back().rfind("create failed: ", 0), 0u);
        }
    }
}

// Some items are refused by name, type or parent before any work starts. The refusal arrives on
// the caller's thread while the call is still running, unlike other answers, which come later from
// the pool.
TEST_F(CreateTest, ExcludedItemsSendNothing) {
    auto file = scratch.write("local.bin", "abc");
    struct Case {
        const char* what;
        // Each template breaks one rule only. "link" and "a.txt" are ordinary names, so the first
        // is refused for its type and the second for its parent.
        std::shared_ptr<TemplateItem> tmpl;
    } cases[] = {
        {".DS_Store",
         templateItem(".DS_Store", ItemIdentifier("f1"), zk::UTType("application/octet-stream"))},
        {"._ prefix", templateItem("._photo.jpg", ItemIdentifier::rootContainer(), std::nullopt)},
        {"symlink", templateItem("link", ItemIdentifier("f1"), zk::UTType::symbolicLink())},
        {"trash",
         templateItem("a.txt", ItemIdentifier::trashContainer(), zk::UTType("text/plain"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto progress = host.call(c.what, [&] {
            // A file and the option to accept an existing item are passed on purpose: neither gets
            // an excluded item past the check.
            return provider->createItem(c.tmpl, {}, file, zk::fp::CreateItemOption::mayAlreadyExist,
                                        {}, host.itemChangeCompletion(c.what));
        });
        auto events = host.events(c.what);
        // The two events are the refusal and the return of the call, in this order.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, HostEvent::Kind::itemChange);
        EXPECT_EQ(events[0].thread, host.hostThread());
        expectError(events[0].error, kFP, -2010);
        // A refused creation has no units at all, whereas one that is processed starts with a
        // total of 100.
        EXPECT_EQ(progress->totalUnitCount(), 0);
    }
    // Checked once after the loop, which covers all the cases together. The refusals are not
    // logged either, as the count below shows.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.providerMessages().size(), 1u);
}

// Cancelling the progress given to the host has to end a transfer that is under way. The large
// file and the held reply keep the upload open long enough for the cancel to hit it.
TEST_F(CreateTest, CancellingTheProgressCancelsTheUpload) {
    auto file = scratch.write("big.bin", std::string(8 << 20, 'q'));
    auto reply = json(entry("u", "root", "big.bin", false, 8 << 20));
    // Without the delay the server could answer before the cancel, and the creation would succeed.
    reply.holdFor = std::chrono::seconds(5);
    server.route("/fp/content", reply);
    auto progress = host.call("upload", [&] {
        return provider->createItem(
            templateItem("big.bin", ItemIdentifier::rootContainer(), std::nullopt), {}, file, {},
            {}, host.itemChangeCompletion("upload"));
    });
    // Waits until the request has reached the server. A cancel before that point would test a
    // creation that never began its upload.
    ASSERT_TRUE(server.waitForStarted(1));
    progress->cancel();
    auto answer = host.answer("upload");
    expectError(answer.error, kCocoa, 3072);
    auto messages = logs.providerMessages();
    // The start message and one failure: a cancelled upload is logged like other failed creations.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("create failed: ", 0), 0u);
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"big.bin"});
}

// The changed fields choose the requests. Name or parent leads to a move, contents together with a
// file to a replacement, and the move goes first. If neither applies, the current item is looked
// up, so that the host still gets an item. The answer comes from the last request sent.
TEST_F(ModifyTest, RequestSequencePerChangedFields) {
    auto file = scratch.write("new-contents.bin", "0123456789");
    server.route("/fp/move", json(entry("f1", "f2", "moved.txt", false, 4, 1.0)));
    server.route("/fp/content", json(entry("f1", "f2", "moved.txt", false, 10, 2.0)));
    server.route("/fp/item", json(entry("f1", "root", "current.txt", false, 4, 1.0)));
    // A move carries both name and parent even if only one of them changed, so the template must
    // hold valid values for both.
    const std::string move = "POST /fp/move?id=f1&name=moved.txt&parent=f2";
    const std::string replace = "PUT /fp/content?id=f1";
    const std::string lookup = "GET /fp/item?id=f1";
    struct Case {
        const char* what;
        zk::fp::ItemFields fields;
        // A file alone is not enough: "name only" passes one and still sends just the move,
        // because the contents field is not set.
        bool withContents;
        std::vector<std::string> targets;
        // Tells which reply became the answer: move and lookup report 4 bytes, the replacement 10.
        // For "name and contents" a 4 would mean that the older reply of the move was handed on.
        std::uint64_t answerSize;
    } cases[] = {
        {"name only", Field::filename, true, {move}, 4},
        {"parent only", Field::parentItemIdentifier, false, {move}, 4},
        {"name and parent", Field::filename | Field::parentItemIdentifier, false, {move}, 4},
        {"name and contents", Field::filename | Field::contents, true, {move, replace}, 10},
        {"contents only", Field::contents, true, {replace}, 10},
        {"contents without a file", Field::contents, false, {lookup}, 4},
        {"other fields only",
         Field::creationDate | Field::tagData | Field::extendedAttributes,
         true,
         {lookup},
         4},
        {"nothing", {}, true, {lookup}, 4},
        {"everything", zk::fp::ItemFields{0x7FF}, true, {move, replace}, 10},
    };
    // One template serves all cases. Its id is the one in the queries, and its name and parent are
    // the ones of the move.
    auto item = templateItem("moved.txt", ItemIdentifier("f2"), std::nullopt, std::nullopt,
                             ItemIdentifier("f1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = server.requests().size();
        auto progress = host.call(c.what, [&] {
            // Neither the base version nor the option value leaves a trace in the expected
            // requests.
            return provider->modifyItem(
                item, zk::fp::ItemVersion{"any", "thing"}, c.fields,
                c.withContents ? std::optional<std::string>(file) : std::nullopt,
                zk::fp::ModifyItemOptions{1}, {}, host.itemChangeCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        EXPECT_EQ(targets(before), c.targets);
        EXPECT_FALSE(answer.error.has_value()) << describeAnswer(answer);
        ASSERT_NE(answer.item, nullptr);
        EXPECT_EQ(answer.item->documentSize(), std::optional<std::uint64_t>(c.answerSize));
        EXPECT_TRUE(answer.fields.empty());
        EXPECT_FALSE(answer.flag);
        EXPECT_EQ(progress->totalUnitCount(), 100);
        // Only a replacement moves the progress. A move or a lookup finishes with the count still
        // at 0 of 100.
        if (std::find(c.targets.begin(), c.targets.end(), replace) == c.targets.end()) {
            EXPECT_EQ(progress->completedUnitCount(), 0);
        } else {
            // The replacement is the last request of its sequence, so the last body is the ten
            // digits of the file.
            EXPECT_EQ(server.requests().back().bodySize, 10u);
        }
    }
    EXPECT_EQ(logs.providerMessages().size(), 1u);
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"new-contents.bin"});
}

// The platform's identifier for the root container is written as "root" in the query, for the item
// as well as for the parent. Other identifiers go out as they are, with spaces escaped: "d 2"
// becomes "d%202".
TEST_F(ModifyTest, RootIdentifiersAreSentAsRoot) {
    server.route("/fp/move", json(entry("root", "root", "x", true)));
    struct Case {
        ItemIdentifier id;
        ItemIdentifier parent;
        const char* target;
    } cases[] = {
        {ItemIdentifier("f1"), ItemIdentifier::rootContainer(),
         "POST /fp/move?id=f1&name=n%20m&parent=root"},
        {ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer(),
         "POST /fp/move?id=root&name=n%20m&parent=root"},
        {ItemIdentifier("f1"), ItemIdentifier("d 2"),
         "POST /fp/move?id=f1&name=n%20m&parent=d%202"},
    };
    for (const auto& c : cases) {
        // The target doubles as the label of the call; it differs from case to case, so the
        // answers cannot be mixed up.
        SCOPED_TRACE(c.target);
        auto item = templateItem("n m", c.parent, std::nullopt, std::nullopt, c.id);
        host.call(c.target, [&] {
            return provider->modifyItem(item, {}, Field::filename, std::nullopt, {}, {},
                                        host.itemChangeCompletion(c.target));
        });
        EXPECT_FALSE(host.answer(c.target).error.has_value());
        EXPECT_EQ(targets().back(), c.target);
    }
}

// The first failure ends a modification and is the answer, without an item. In "move ok,
// replacement fails" the server has already moved the item by then; the host learns only of the
// failed replacement.
TEST_F(ModifyTest, FailuresStopTheSequence) {
    auto file = scratch.write("c.bin", "abc");
    struct Case {
        const char* what;
        zolvin::test::Reply move;
        // For the colliding move this reply would succeed, so a replacement sent by mistake would
        // show up in the paths and in the answer.
        zolvin::test::Reply replace;
        zk::fp::ItemFields fields;
        std::vector<std::string> paths;
        const char* domain;
        std::int64_t code;
    } cases[] = {
        {"move collides",
         json(entry("other", "f2", "moved.txt"), 409),
         json(entry("f1", "f2", "x")),
         Field::filename | Field::contents,
         {"/fp/move"},
         kFP,
         -1001},
        {"move ok, replacement fails",
         json(entry("f1", "f2", "moved.txt")),
         status(507),
         Field::filename | Field::contents,
         {"/fp/move", "/fp/content"},
         kFP,
         -1003},
        {"lookup fails",
         json(entry("f1", "f2", "x")),
         json(entry("f1", "f2", "x")),
         Field::creationDate,
         {"/fp/item"},
         kFP,
         -1005},
    };
    // Set once for all cases, since only the last one does a lookup; the other two never reach
    // this route.
    server.route("/fp/item", status(404));
    auto item = templateItem("moved.txt", ItemIdentifier("f2"), std::nullopt, std::nullopt,
                             ItemIdentifier("f1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/move", c.move);
        server.route("/fp/content", c.replace);
        std::size_t before = server.requests().size();
        auto logged = logs.providerMessages().size();
        host.call(c.what, [&] {
            return provider->modifyItem(item, {}, c.fields, file, {}, {},
                                        host.itemChangeCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        expectError(answer.error, c.domain, c.code);
        EXPECT_EQ(answer.item, nullptr);
        EXPECT_TRUE(answer.fields.empty());
        EXPECT_FALSE(answer.flag);
        auto requests = server.requests();
        std::vector<std::string> paths;
        // Collects the paths of this case alone. Queries are left out, because here only the
        // number and order of requests matter.
        for (std::size_t i = before; i < requests.size(); ++i) paths.push_back(requests[i].path);
        EXPECT_EQ(paths, c.paths);
        auto messages = logs.providerMessages();
        // One line for the whole modification, no matter which of its requests failed.
        ASSERT_EQ(messages.size(), logged + 1);
        EXPECT_EQ(messages.back().rfind("modify failed: ", 0), 0u);
    }
}

// An item that is already gone counts as deleted, so 404 is a success like 200 and 204 and is not
// logged. Only the recursive bit of the options reaches the server: 0xF0 gives recursive=0 and
// 0xF1 gives recursive=1. The root is not held back by the provider; it is the server that refuses
// it.
TEST_F(DeleteTest, RequestsAndAnswers) {
    struct Case {
        const char* what;
        ItemIdentifier id;
        zk::fp::DeleteItemOptions options;
        zolvin::test::Reply reply;
        const char* target;
        std::optional<std::int64_t> code;  // none: success
        const char* line;                  // null: nothing logged
    } cases[] = {
        {"file",
         ItemIdentifier("f1"),
         {},
         status(204),
         "DELETE /fp/item?id=f1&recursive=0",
         std::nullopt,
         nullptr},
        {"already gone",
         ItemIdentifier("f1"),
         {},
         status(404),
         "DELETE /fp/item?id=f1&recursive=0",
         std::nullopt,
         nullptr},
        {"not empty",
         ItemIdentifier("d1"),
         {},
         status(409, {{"X-Zolvin-Reason", "not-empty"}}),
         "DELETE /fp/item?id=d1&recursive=0",
         -1007,
         "delete failed: notEmpty"},
        {"recursive", ItemIdentifier("d1"), zk::fp::DeleteItemOption::recursive, status(200),
         "DELETE /fp/item?id=d1&recursive=1", std::nullopt, nullptr},
        {"other bits", ItemIdentifier("d1"), zk::fp::DeleteItemOptions{0xF0}, status(200),
         "DELETE /fp/item?id=d1&recursive=0", std::nullopt, nullptr},
        {"recursive and other bits", ItemIdentifier("d1"), zk::fp::DeleteItemOptions{0xF1},
         status(200), "DELETE /fp/item?id=d1&recursive=1", std::nullopt, nullptr},
        {"root",
         ItemIdentifier::rootContainer(),
         {},
         status(403),
         "DELETE /fp/item?id=root&recursive=0",
         513,
         "delete failed: notAllowed"},
        {"unreachable",
         ItemIdentifier("f1"),
         {},
         status(503),
         "DELETE /fp/item?id=f1&recursive=0",
         -1004,
         "delete failed: unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("/fp/item", c.reply);
        auto logged = logs.providerMessages().size();
        auto progress = host.call(c.what, [&] {
            return provider->deleteItem(c.id, zk::fp::ItemVersion{"a", "b"}, c.options, {},
                                        host.errorCompletion(c.what));
        });
        auto answer = host.answer(c.what);
        EXPECT_EQ(targets().back(), c.target);
        // Only the code is compared, not its domain: the table mixes provider codes such as -1007
        // with 513, which belongs to another domain.
        if (c.code) {
            ASSERT_TRUE(answer.error.has_value());
            EXPECT_EQ(answer.error->code(), *c.code);
        } else {
            EXPECT_FALSE(answer.error.has_value()) << describeAnswer(answer);
        }
        auto messages = logs.providerMessages();
        if (c.line) {
            ASSERT_EQ(messages.size(), logged + 1);
            EXPECT_EQ(messages.back(), c.line);
        } else {
            EXPECT_EQ(messages.size(), logged);
        }
        // A deletion has no units to count, so both numbers stay 0 whether it succeeds or fails.
        EXPECT_EQ(progress->totalUnitCount(), 0);
        EXPECT_EQ(progress->completedUnitCount(), 0);
    }
}

// In contrast to an upload, a deletion does not react to its progress being cancelled: the request
// is still sent and its success is reported.
TEST_F(DeleteTest, CancellingTheProgressStopsNothing) {
    auto reply = status(204);
    // Holding the reply keeps the deletion unfinished while the cancel comes in.
    reply.holdFor = std::chrono::milliseconds(100);
    server.route("/fp/item", reply);
    host.call("delete", [&] {
        // Cancelled inside the host's call, which is the earliest moment at which a host can do
        // it.
        auto progress =
            provider->deleteItem(ItemIdentifier("f1"), {}, {}, {}, host.errorCompletion("delete"));
        progress->cancel();
        return progress;
    });
    EXPECT_FALSE(host.answer("delete").error.has_value());
    EXPECT_EQ(server.requests().size(), 1u);
}
