/*
 * Drives a command-line file provider client against a service that serves an ordinary folder, and
 * checks both what the client prints and what happens on disk. The fixture builds a small tree,
 * starts the service on it and writes a domain file holding its port and token. Tests then go
 * through run(), which passes that domain file, or call finder directly when they need control of
 * the options. Exit status 0 stands for success, 1 for a failure of the requested operation and 2
 * for bad usage or setup. Items are addressed by opaque identifiers, so a test first walks names
 * down from "@root" to get one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Foundation/Base64.h"
#include "Harness.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using e2e::finder;

namespace {

// Commands take the shorthand "@root", but answers name the root by this full identifier, so
// comparisons on output use this constant.
const std::string kRoot = "NSFileProviderRootContainerItemIdentifier";

// The string_view points into storage of the parsed JSON, so the copy is what lets a value outlive
// the Result it came from. An element that is not a string makes the conversion throw, which fails
// the test.
std::string text(simdjson::dom::element e) {
    return std::string(std::string_view(e));
}

// Each test gets its own scratch folder, phone tree, token and service, so tests may delete or
// rename freely. The phone folder is what the service serves: tests write to it to simulate
// changes on the device and read it to confirm what a command really did.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        phone = work / "phone";
        fs::create_directories(phone / "Internal" / "Docs" / "Deep" / "Deeper");
        fs::create_directories(phone / "Internal" / "Photos");
        fs::create_directories(phone / "Card");
        e2e::writeFile(phone / "Internal" / "Docs" / "a.txt", "hello phone\n");
        // This file sits two levels below Docs, which makes Deep a non-empty folder whose content
        // is itself in a subfolder. The deletion test depends on that.
        e2e::writeFile(phone / "Internal" / "Docs" / "Deep" / "Deeper" / "x.bin",
                       std::string(5000, 'x'));
        e2e::writeFile(phone / "Internal" / "Docs" / "Grüße.txt", "non-ascii name\n");
        writeJPEG(phone / "Internal" / "Photos" / "p.jpg");
        token = work / "token";
        e2e::writeFile(token, "e2e-secret-token");
        chmod(token.c_str(), 0600);
        fs::create_directories(work / "cache");
        // Comes last because the service is given the phone folder and the token file, which must
        // exist by then.
        startService();
    }

    // The service stops before its folder goes with the scratch folder.
    void TearDown() override { service.reset(); }

    // A 16x12 grey JPEG: the service makes thumbnails of real images.
    static void writeJPEG(const fs::path& path) {
        static const char kJPEG[] =
            "\xff\xd8\xff\xdb\x00\x43\x00\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d"
            "\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23\x25\x1d"
            "\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57"
            "\x45\x37\x38\x50\x6d\x51\x57\x5f\x62\x67\x68\x67\x3e\x4d\x71\x79"
            "\x70\x64\x78\x5c\x65\x67\x63\xff\xdb\x00\x43\x01\x11\x12\x12\x18"
            "\x15\x18\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63"
            "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
            "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
            "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc0\x00\x11"
            "\x08\x00\x0c\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff"
            "\xc4\x00\x1f\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00"
            "\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
            "\xff\xc4\x00\xb5\x10\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04"
            "\x04\x00\x00\x01\x7d\x01\x02\x03\x00\x04\x11\x05\x12\x21\x31\x41"
            "\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91\xa1\x08\x23\x42\xb1"
            "\xc1\x15\x52\xd1\xf0\x24\x33\x62\x72\x82\x09\x0a\x16\x17\x18\x19"
            "\x1a\x25\x26\x27\x28\x29\x2a\x34\x35\x36\x37\x38\x39\x3a\x43\x44"
            "\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64"
            "\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x83\x84"
            "\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2"
            "\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9"
            "\xba\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7"
            "\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf1\xf2\xf3"
            "\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xc4\x00\x1f\x01\x00\x03\x01\x01"
            "\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x01\x02\x03"
            "\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x11\x00\x02\x01"
            "\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77\x00\x01\x02"
            "\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32"
            "\x81\x08\x14\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0\x15\x62\x72"
            "\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17\x18\x19\x1a\x26\x27\x28\x29"
            "\x2a\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49\x4a\x53"
            "\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73"
            "\x74\x75\x76\x77\x78\x79\x7a\x82\x83\x84\x85\x86\x87\x88\x89\x8a"
            "\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8"
            "\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6"
            "\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe2\xe3\xe4"
            "\xe5\xe6\xe7\xe8\xe9\xea\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff"
            "\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xa3\x45\x14"
            "\x50\x07\xff\xd9";
        // The image contains zero bytes, so the length has to be passed explicitly; a string built
        // from the pointer alone would end at the first one. Subtracting 1 drops the terminator
        // the compiler adds to the literal.
        e2e::writeFile(path, std::string(kJPEG, sizeof kJPEG - 1));
    }

    // Also serves as a restart: a second call keeps the phone folder, token and state folder but
    // replaces the process serving them. The domain file is rewritten afterwards because the new
    // service may have another port.
    void startService() {
        // Destroys the old service before the new one is constructed. With the assignment alone,
        // the new one would be built while the old one still ran on the same state folder.
        service.reset();
        service = std::make_unique<e2e::PhoneService>(phone, token, work / "state");
        writeDomain(service->port());
    }

    // Passing another tokenText gives the client a token that differs from the service's, since
    // only the domain file changes and the token file stays as it is. The JSON is put together
    // without escaping, so neither the token nor the scratch path may contain a quote or a
    // backslash.
    void writeDomain(int port, const std::string& tokenText = "e2e-secret-token") {
        domain = work / "domain.json";
        e2e::writeFile(
            domain,
            "{\"identifier\":\"e2e\",\"displayName\":\"E2E Phone\",\"userInfo\":{\"port\":" +
                std::to_string(port) + ",\"token\":\"" + tokenText +
                "\"},\"temporaryDirectory\":\"" + (work / "cache").string() + "\"}");
    }

    // Puts the shared options ahead of the command: {"item", "@root"} becomes --domain, the path,
    // --quiet, item, @root. Tests that check the log or supply their own connection options must
    // call finder instead.
    std::unique_ptr<e2e::Result> run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--domain", domain.string(), "--quiet"});
        return finder(args);
    }

    // The identifier of the child with this name, by listing the folder.
    std::string child(const std::string& folder, const std::string& name) {
        auto r = run({"enumerate", folder});
        // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_EQ(r->status, 0) << r->out << r->err;
        for (auto call : r->json["calls"].get_array()) {
            simdjson::dom::array items;
            // The calls array mixes batches of items with other callbacks, such as the one that
            // ends the listing. An entry without didEnumerateItems yields an error here and is
            // skipped; several batches are searched in turn.
            if (call["didEnumerateItems"].get(items)) continue;
            for (auto item : items)
                if (text(item["filename"]) == name) return text(item["itemIdentifier"]);
        }
        ADD_FAILURE() << "no " << name << " in " << folder;
        return "";
    }

    // Runs one listing per name: {"Internal", "Docs"} lists @root to find Internal, then lists
    // that identifier to find Docs. An empty path gives "@root". The names must exist when this is
    // called, so look up an identifier before deleting or renaming its file.
    std::string idOf(std::initializer_list<std::string> path) {
        std::string id = "@root";
        for (const auto& name : path) id = child(id, name);
        return id;
    }

    // Declared first because work is initialised from it, and members are initialised in
    // declaration order. Reverse destruction also makes the scratch folder the last of them to go.
    zk::testing::ScratchFolder scratch;
    fs::path work = scratch.path();
    fs::path phone, token, domain;
    std::unique_ptr<e2e::PhoneService> service;
};

TEST_F(EndToEnd, BrowsesTheTree) {
    auto root = run({"item", "@root"});
    ASSERT_EQ(root->status, 0) << root->err;
    EXPECT_EQ(text(root->json["item"]["itemIdentifier"]), kRoot);
    EXPECT_EQ(int64_t(root->json["item"]["capabilities"]), 3);

    auto listing = run({"enumerate", "@root"});
    ASSERT_EQ(listing->status, 0) << listing->err;
    std::set<std::string> storages;
    for (auto call : listing->json["calls"].get_array()) {
        simdjson::dom::array items;
        if (call["didEnumerateItems"].get(items)) continue;
        for (auto item : items) {
            storages.insert(text(item["filename"]));
            EXPECT_EQ(int64_t(item["capabilities"]), 3);
            EXPECT_EQ(text(item["parentItemIdentifier"]), kRoot);
        }
    }
    // Comparing sets leaves the order of the listing open, while a missing or extra name still
    // fails.
    EXPECT_EQ(storages, (std::set<std::string>{"Card", "Internal"}));

    auto docs = idOf({"Internal", "Docs"});
    auto docsListing = run({"enumerate", docs});
    std::set<std::string> names;
    for (auto call : docsListing->json["calls"].get_array()) {
        simdjson::dom::array items;
        if (call["didEnumerateItems"].get(items)) continue;
        for (auto item : items) names.insert(text(item["filename"]));
    }
    EXPECT_EQ(names, (std::set<std::string>{"Deep", "Grüße.txt", "a.txt"}));
    // The listing must close with a finishing call whose page is null, meaning there is no further
    // page to ask for.
    auto last = docsListing->json["calls"].at(docsListing->json["calls"].get_array().size() - 1);
    EXPECT_TRUE(last["finishEnumeratingUpToPage"].is_null());

    auto trash = run({"enumerate", "@trash"});
    EXPECT_EQ(trash->status, 1);
    EXPECT_EQ(int64_t(trash->json["error"]["code"]), -1005);
}

TEST_F(EndToEnd, FetchDeliversTheSameBytes) {
    auto id = idOf({"Internal", "Docs", "Grüße.txt"});
    auto r = run({"fetch", id});
    ASSERT_EQ(r->status, 0) << r->out << r->err;
    fs::path url = text(r->json["url"]);
    // The file must land directly in the temporaryDirectory named in the domain file, not in a
    // subfolder.
    EXPECT_EQ(url.parent_path(), work / "cache");
    EXPECT_EQ(e2e::readFile(url), e2e::readFile(phone / "Internal" / "Docs" / "Grüße.txt"));
    EXPECT_EQ(text(r->json["item"]["filename"]), "Grüße.txt");
    EXPECT_EQ(int64_t(r->json["progress"]["total"]), 100);
    EXPECT_EQ(int64_t(r->json["progress"]["completed"]), 100);
    // Clears the delivered file so that the emptiness check below speaks only for the failed
    // fetch.
    fs::remove(url);

    auto missing = run({"fetch", "no-such-id"});
    EXPECT_EQ(missing->status, 1);
    EXPECT_EQ(int64_t(missing->json["error"]["code"]), -1005);
    EXPECT_TRUE(fs::is_empty(work / "cache"));
}

TEST_F(EndToEnd, ThumbnailsForImagesOnly) {
    auto photo = idOf({"Internal", "Photos", "p.jpg"});
    auto doc = idOf({"Internal", "Docs", "a.txt"});
    // Results are read by position: the photo is requested first and must be call 0, the text file
    // call 1.
    auto r = run({"thumbnails", photo, doc, "--size", "64", "64"});
    ASSERT_EQ(r->status, 0) << r->out << r->err;
    auto calls = r->json["calls"].get_array();
    ASSERT_EQ(calls.size(), 2u);
    auto jpeg = zk::base64Decode(text(calls.at(0)["data"]));
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GE(jpeg->size(), 2u);
    // A JPEG starts with the bytes FF D8. The casts matter where char is signed, since 0xFF would
    // otherwise compare as -1.
    EXPECT_EQ((unsigned char)(*jpeg)[0], 0xFF);
    EXPECT_EQ((unsigned char)(*jpeg)[1], 0xD8);
    // A file with no thumbnail is not a failure: both data and error are null, the overall
    // completion is null too, and the item still counts towards the progress of 2.
    EXPECT_TRUE(calls.at(1)["data"].is_null());
    EXPECT_TRUE(calls.at(1)["error"].is_null());
    EXPECT_TRUE(r->json["completion"].is_null());
    EXPECT_EQ(int64_t(r->json["progress"]["completed"]), 2);
}

// One identifier is followed through the whole life of a file. It is taken from the first create
// and must stay valid across the rename, the move and the new contents, so the steps depend on
// their order.
TEST_F(EndToEnd, CreateRenameMoveReplaceDelete) {
    auto docs = idOf({"Internal", "Docs"});
    auto card = idOf({"Card"});
    fs::path local = work / "local.txt";
    e2e::writeFile(local, "copied in\n");

    auto created =
        run({"create", "--parent", docs, "--name", "new file.txt", "--contents", local.string()});
    ASSERT_EQ(created->status, 0) << created->out << created->err;
    std::string id = text(created->json["item"]["itemIdentifier"]);
    EXPECT_EQ(e2e::readFile(phone / "Internal" / "Docs" / "new file.txt"), "copied in\n");
    EXPECT_EQ(int64_t(created->json["remainingFields"]), 0);
    EXPECT_FALSE(bool(created->json["shouldFetchContent"]));

    auto again =
        run({"create", "--parent", docs, "--name", "new file.txt", "--contents", local.string()});
    // A second create with the same name is refused, and the error carries the item already there,
    // recognisable by the first create's identifier.
    EXPECT_EQ(again->status, 1);
    EXPECT_EQ(int64_t(again->json["error"]["code"]), -1001);
    EXPECT_EQ(
        text(
            again->json["error"]["userInfo"]["NSFileProviderErrorCollidingItem"]["itemIdentifier"]),
        id);

    // The same request with --may-already-exist succeeds and returns the existing item instead of
    // a second one. The size of 10 is the length of "copied in\n", so the request describes the
    // file that is already on the phone.
    auto accepted = run({"create", "--parent", docs, "--name", "new file.txt", "--contents",
                         local.string(), "--size", "10", "--may-already-exist"});
    EXPECT_EQ(accepted->status, 0) << accepted->out;
    EXPECT_EQ(text(accepted->json["item"]["itemIdentifier"]), id);

    auto excluded =
        run({"create", "--parent", docs, "--name", ".DS_Store", "--contents", local.string()});
    EXPECT_EQ(excluded->status, 1);
    EXPECT_EQ(int64_t(excluded->json["error"]["code"]), -2010);
    // The refusal must also leave the phone untouched, so the disk is checked as well as the
    // error.
    EXPECT_FALSE(fs::exists(phone / "Internal" / "Docs" / ".DS_Store"));

    // --changed names the field being modified. The other options repeat the item's current
    // values, here the unchanged parent.
    auto renamed =
        run({"modify", id, "--parent", docs, "--name", "renamed.txt", "--changed", "filename"});
    ASSERT_EQ(renamed->status, 0) << renamed->out;
    EXPECT_TRUE(fs::exists(phone / "Internal" / "Docs" / "renamed.txt"));
    EXPECT_FALSE(fs::exists(phone / "Internal" / "Docs" / "new file.txt"));

    auto moved =
        run({"modify", id, "--parent", card, "--name", "renamed.txt", "--changed", "parent"});
    ASSERT_EQ(moved->status, 0) << moved->out;
    EXPECT_EQ(text(moved->json["item"]["parentItemIdentifier"]), card);
    EXPECT_TRUE(fs::exists(phone / "Card" / "renamed.txt"));

    fs::path newer = work / "newer.txt";
    e2e::writeFile(newer, "new contents, longer than before\n");
    auto replaced = run({"modify", id, "--parent", card, "--name", "renamed.txt", "--changed",
                         "contents", "--contents", newer.string()});
    ASSERT_EQ(replaced->status, 0) << replaced->out;
    EXPECT_EQ(text(replaced->json["item"]["itemIdentifier"]), id);
    EXPECT_EQ(e2e::readFile(phone / "Card" / "renamed.txt"), "new contents, longer than before\n");
    // "new contents, longer than before" has 32 characters and the line break makes 33, so the
    // returned item must already describe the new contents.
    EXPECT_EQ(uint64_t(replaced->json["item"]["documentSize"]), 33u);

    auto deleted = run({"delete", id});
    EXPECT_EQ(deleted->status, 0) << deleted->out;
    EXPECT_FALSE(fs::exists(phone / "Card" / "renamed.txt"));
    auto twice = run({"delete", id});
    EXPECT_EQ(twice->status, 0) << "deleting what is gone counts as done";
}

TEST_F(EndToEnd, DeletingANonEmptyFolderNeedsRecursion) {
    auto deep = idOf({"Internal", "Docs", "Deep"});
    auto refused = run({"delete", deep});
    EXPECT_EQ(refused->status, 1);
    EXPECT_EQ(int64_t(refused->json["error"]["code"]), -1007);
    // The refusal has to come before anything is removed, so even the deepest file must still be
    // there.
    EXPECT_TRUE(fs::exists(phone / "Internal" / "Docs" / "Deep" / "Deeper" / "x.bin"));

    auto done = run({"delete", deep, "--recursive"});
    EXPECT_EQ(done->status, 0) << done->out;
    EXPECT_FALSE(fs::exists(phone / "Internal" / "Docs" / "Deep"));
}

TEST_F(EndToEnd, ChangesSinceAnAnchor) {
    auto docs = idOf({"Internal", "Docs"});
    // The anchor is taken before any edit, so that the create, the direct write and the removal
    // below all fall after it.
    auto a = run({"anchor", "@workingset"});
    ASSERT_EQ(a->status, 0);
    ASSERT_FALSE(a->json["anchor"].is_null());
    std::string anchor = text(a->json["anchor"]);
    // Looked up while a.txt still exists: a deletion is reported by identifier alone, and a
    // listing could no longer supply it afterwards.
    auto aTxt = idOf({"Internal", "Docs", "a.txt"});

    fs::path local = work / "local.txt";
    e2e::writeFile(local, "via provider");
    auto created = run(
        {"create", "--parent", docs, "--name", "via-provider.txt", "--contents", local.string()});
    ASSERT_EQ(created->status, 0);
    e2e::writeFile(phone / "Internal" / "Docs" / "on-disk.txt", "made directly on disk");
    fs::remove(phone / "Internal" / "Docs" / "a.txt");

    // The service notices changes on disk asynchronously; ask until both show.
    std::set<std::string> updated, deleted;
    // Fifty tries with a pause of 100 ms give the service about 5 seconds plus the time of the
    // runs. If that runs out, the loop ends quietly and the expectations after it fail.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = run({"changes", "@workingset", anchor});
        ASSERT_EQ(r->status, 0) << r->out;
        // Every try asks from the same original anchor, so each answer stands on its own and must
        // not be mixed with the previous one.
        updated.clear();
        deleted.clear();
        for (auto call : r->json["calls"].get_array()) {
            simdjson::dom::array items;
            if (!call["didUpdateItems"].get(items))
                for (auto item : items) updated.insert(text(item["filename"]));
            if (!call["didDeleteItemsWithIdentifiers"].get(items))
                for (auto id : items) deleted.insert(text(id));
        }
        // Waits only for the two changes made behind the service's back. The file created through
        // the provider is checked after the loop.
        if (updated.count("on-disk.txt") && deleted.count(aTxt)) break;
        usleep(100000);
    }
    EXPECT_TRUE(updated.count("via-provider.txt"));
    EXPECT_TRUE(updated.count("on-disk.txt"));
    EXPECT_TRUE(deleted.count(aTxt));

    // The folder's own enumerator sees only its children.
    auto photos = idOf({"Internal", "Photos"});
    auto filtered = run({"changes", photos, anchor});
    ASSERT_EQ(filtered->status, 0);
    // All the edits were made in Docs, so for Photos a single call is expected, with no batch of
    // updates or deletions beside it.
    EXPECT_EQ(filtered->json["calls"].get_array().size(), 1u) << filtered->out;
}

TEST_F(EndToEnd, AnchorsExpireWhenTheServiceRestarts) {
    auto a = run({"anchor", "@workingset"});
    std::string anchor = text(a->json["anchor"]);
    // The restarted service has the same files and the same state folder, yet the old anchor must
    // be rejected.
    startService();
    auto r = run({"changes", "@workingset", anchor});
    EXPECT_EQ(r->status, 1);
    auto calls = r->json["calls"].get_array();
    ASSERT_EQ(calls.size(), 1u);
    // The error arrives through the enumeration's own finishing call, which must be the only one:
    // no changes may be delivered before it.
    EXPECT_EQ(int64_t(calls.at(0)["finishEnumeratingWithError"]["code"]), -1002);
}

TEST_F(EndToEnd, WrongTokenOrNoServiceIsUnreachable) {
    auto docs = idOf({"Internal", "Docs"});
    // The service keeps running with its own token, so only the client's copy is wrong. The result
    // must be the same error code as for a stopped service further down.
    writeDomain(service->port(), "wrong-token");
    auto wrong = run({"item", docs});
    EXPECT_EQ(wrong->status, 1);
    EXPECT_EQ(int64_t(wrong->json["error"]["code"]), -1004);

    writeDomain(service->port());
    service->stop();
    // The root can be described with the service stopped: its name is the displayName of the
    // domain file. Listing the root or asking for another item still fails.
    auto offlineRoot = run({"item", "@root"});
    EXPECT_EQ(offlineRoot->status, 0);
    EXPECT_EQ(text(offlineRoot->json["item"]["filename"]), "E2E Phone");
    EXPECT_EQ(text(offlineRoot->json["item"]["itemIdentifier"]), kRoot);
    auto other = run({"item", docs});
    EXPECT_EQ(other->status, 1);
    EXPECT_EQ(int64_t(other->json["error"]["code"]), -1004);
    auto listing = run({"enumerate", "@root"});
    EXPECT_EQ(listing->status, 1);
}

// Usage errors are told apart from failed operations by status 2. Output for a program to read
// stays empty, and the message is exactly one line on stderr.
TEST_F(EndToEnd, UsageErrorsPrintOneLineAndNothingOnStdout) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"item"}},
        {{"--domain", "/nonexistent.json", "item", "@root"}},
        {{"--port", "1", "--domain", "x", "item", "@root"}},
        {{"--domain", "DOMAIN", "frobnicate"}},
        {{"--domain", "DOMAIN", "create", "--name", "x"}},
        {{"--domain", "DOMAIN", "changes", "@root", "not base64!"}},
        {{"--token", "secret", "item", "@root"}},
    };
    for (auto& c : cases) {
        // DOMAIN is a placeholder for the real domain file, whose path differs per test. Cases
        // without it have to fail on their other arguments.
        for (auto& a : c.args)
            if (a == "DOMAIN") a = domain.string();
        SCOPED_TRACE(c.args.back());
        // Not run(), which would add --domain and so hide the cases about missing or conflicting
        // options.
        auto r = finder(c.args);
        EXPECT_EQ(r->status, 2);
        EXPECT_TRUE(r->out.empty()) << r->out;
        EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
    }
    auto help = finder({"create", "--help"});
    EXPECT_EQ(help->status, 0);
}

TEST_F(EndToEnd, CtrlCCancelsAFetchAndLeavesNoFile) {
    // Sparse: large enough that the transfer is still running when the
    // interrupt arrives, without taking the disk space.
    { std::ofstream big(phone / "Internal" / "big.bin"); }
    fs::resize_file(phone / "Internal" / "big.bin", 8ull << 30);
    auto id = idOf({"Internal", "big.bin"});
    auto r = e2e::finderInterrupted({"--domain", domain.string(), "fetch", id}, 300);
    // On a fast machine the transfer may win the race. That says nothing about cancelling, so the
    // test is skipped rather than failed.
    if (r->status == 0) GTEST_SKIP() << "the fetch ended before the interrupt arrived";
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_EQ(text(r->json["error"]["domain"]), "NSCocoaErrorDomain");
    EXPECT_EQ(int64_t(r->json["error"]["code"]), 3072);
    EXPECT_TRUE(bool(r->json["progress"]["cancelled"]));
    // A partly transferred file must not stay behind in the folder where finished fetches are
    // delivered.
    EXPECT_TRUE(fs::is_empty(work / "cache"));

    // A second Ctrl-C ends the process at once (130). The first may already
    // have ended the fetch, and even printed its answer, by the time the
    // second arrives; either way no file is left.
    auto twice = e2e::finderInterrupted({"--domain", domain.string(), "fetch", id}, 300, true);
    EXPECT_TRUE(twice->status == 0 || twice->status == 1 || twice->status == 130) << twice->status;
    EXPECT_TRUE(fs::is_empty(work / "cache"));
}

TEST_F(EndToEnd, TheLogGoesToStderr) {
    // Called without --quiet, which run() would add, because the log itself is under test here.
    // The log must name the domain but not reveal the token.
    auto r = finder({"--domain", domain.string(), "item", "@root"});
    EXPECT_EQ(r->status, 0);
    EXPECT_NE(r->err.find("default: started for e2e, app known"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("e2e-secret-token"), std::string::npos);
}

TEST_F(EndToEnd, EverySignalThatEndsAFetchCleansUpLikeCtrlC) {
    { std::ofstream big(phone / "Internal" / "big.bin"); }
    fs::resize_file(phone / "Internal" / "big.bin", 8ull << 30);
    auto id = idOf({"Internal", "big.bin"});
    // The transfer's temporary files go to TMPDIR: a folder of the test's
    // own shows whether any is left.
    fs::path temporary = work / "tmp";
    fs::create_directories(temporary);
    // Each signal gets a fresh fetch and must end in the same cancelled answer as Ctrl-C. The
    // emptiness checks inside the loop tie any leftover to the signal that caused it, and a skip
    // ends the test for the remaining signals too.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        auto r = e2e::finderInterrupted({"--domain", domain.string(), "fetch", id}, 300, false,
                                        signal, {{"TMPDIR", temporary.string()}});
        if (r->status == 0) GTEST_SKIP() << "the fetch ended before the signal arrived";
        EXPECT_EQ(r->status, 1) << r->out << r->err;
        EXPECT_EQ(int64_t(r->json["error"]["code"]), 3072) << r->out;
        EXPECT_TRUE(fs::is_empty(temporary)) << e2e::readFile(temporary);
        EXPECT_TRUE(fs::is_empty(work / "cache"));
    }
}

TEST_F(EndToEnd, AnEndlessTokenFileFailsAtOnceInBoundedMemory) {
    // /dev/zero never ends: the reader must stop at its limit, not grow until
    // the allocation fails (the limit turns that into a crash here).
    struct Case {
        const char* file;
        const char* says;
    } cases[] = {{"/dev/zero", "larger than"}, {"/nonexistent/token", "cannot read"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Status 2, rather than the 1 given for an unreachable service, shows that the run ended
        // on the token file and not on the connection to port 1.
        auto r = e2e::finderWithMemoryLimit(
            {"--port", "1", "--token-file", c.file, "item", "@root"}, 1024 * 1024);
        EXPECT_EQ(r->status, 2) << r->err;
        EXPECT_TRUE(r->out.empty()) << r->out;
        EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
        EXPECT_NE(r->err.find(c.says), std::string::npos) << r->err;
    }
}

TEST_F(EndToEnd, AServiceTextCannotForgeLogLinesOrDriveTheTerminal) {
    // A service whose error text carries a line break, a forged log line,
    // terminal sequences (ESC and the one-character CSI, U+009B) and a BEL.
    zolvin::test::TestServer hostile;
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows;
    // joined up, "31" would become part of the escape.
    const std::string text =
        "gone\n error: delete failed: forged\r\x1b]0;title\x07\x1b[2J\xc2\x9b"
        "31m\x7f end";
    hostile.route("/fp/item", {.status = 500, .body = text});
    auto r =
        finder({"--port", std::to_string(hostile.port()), "delete", "7"}, {{"ZOLVIN_TOKEN", "t"}});
    EXPECT_EQ(r->status, 1) << r->err;
    // Every line on stderr is one log line of the provider, whole.
    std::istringstream lines(r->err);
    int failures = 0;
    for (std::string line; std::getline(lines, line);) {
        // If the line break were passed through raw, the second line would start with a space
        // before "error:", and so fail this prefix check.
        EXPECT_TRUE(line.starts_with("default: ") || line.starts_with("error: ") ||
                    line.starts_with("info: ") || line.starts_with("debug: "))
            << line;
        if (line.starts_with("error: delete failed:")) ++failures;
    }
    EXPECT_EQ(failures, 1) << r->err;
    // Line breaks are the only control characters allowed. The cast keeps bytes from 0x80 up
    // positive, so UTF-8 text passes; that also lets through U+009B, encoded as C2 9B, which is
    // why it has its own check below.
    for (char c : r->err) {
        auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << int(byte);
    }
    EXPECT_EQ(r->err.find("\xc2\x9b"), std::string::npos);
    // The service's text should still be readable, with control characters spelled out: the line
    // break appears as a backslash and an n, ESC as the four characters \x1b.
    EXPECT_NE(r->err.find("gone\\n error: delete failed: forged\\r\\x1b]0;title\\x07"),
              std::string::npos)
        << r->err;
}

}  // namespace
