// Partial content fetches against the test server: what the Range request
// asks for and how each kind of answer becomes a piece, the whole file or an
// error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "Foundation/Base64.h"
#include "ServiceFixture.h"

using namespace providertest;

namespace {

using PartialFetchTest = ServiceTest;

// The file every case serves: 1000 bytes of a repeating alphabet, so any
// piece at the wrong offset shows.
const std::string kFile = [] {
    // The letter at an offset is fixed: byte 0 is 'a' and byte 64 is 'm', since 64 % 26 is 12. A
    // piece taken from 0 therefore can't pass for one taken from 64.
    std::string s(1000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}();

// The entry header of the served file, modified at `modified`.
std::string entryHeader(double modified = 77.0) {
    // Size and time make up the content version: 1000 bytes at 77.0 give "1000-77", the version
    // both tests ask for. Passing 78.0 gives "1000-78", the same file in another version.
    return zk::base64Encode(zolvin::toJSON(entry("f1", "root", "a.bin", false, 1000, modified)));
}

// Every reply carries an entry header, the 416 included, so no case here fails for want of one.
zolvin::test::Reply reply(int code, std::string range, std::string body,
                          std::string entryJSON = entryHeader()) {
    zolvin::test::Reply r{.status = code,
                          .headers = {{"X-Zolvin-Entry", std::move(entryJSON)}},
                          .body = std::move(body)};
    // An empty `range` leaves the header out altogether, as in a 200 answer that ignores the Range
    // request.
    if (!range.empty()) r.headers.emplace_back("Content-Range", std::move(range));
    return r;
}

struct Answer {
    std::optional<std::string> location;
    std::shared_ptr<const zk::fp::Item> item;
    zk::fp::ByteRange retrieved;
    std::optional<zk::PlatformError> error;
};

// The host asks for {70, 10} with an alignment of 64. Bytes 70 to 79 widen down to 64 and up to
// 128, and since the last byte of an HTTP range is inclusive, the request reads "bytes=64-127". An
// answer is accepted when it covers that widened range and agrees with the version's 1000 bytes.
TEST_F(PartialFetchTest, RangeAnswersBecomePiecesOrTheWholeFile) {
    const std::string& file = kFile;
    struct Case {
        const char* what;
        zolvin::test::Reply partAnswer;  // to the Range request
        bool failed;
        zk::fp::ByteRange retrieved;
        int requests;  // a 416 is followed by a whole download
    };
    // A piece may be larger than asked for and is then kept whole: 0-199 covers 64-127 and is
    // reported as {0, 200}. In the failing cases `retrieved` stays empty and is not compared.
    const Case cases[] = {
        {"the piece", reply(206, "bytes 64-127/1000", file.substr(64, 64)), false, {64, 64}, 1},
        {"a larger piece", reply(206, "bytes 0-199/1000", file.substr(0, 200)), false, {0, 200}, 1},
        {"no ranges: the whole file", reply(200, "", file), false, {0, 1000}, 1},
        {"a piece that misses the start",
         reply(206, "bytes 0-63/1000", file.substr(0, 64)),
         true,
         {},
         1},
        {"another total", reply(206, "bytes 64-127/999", file.substr(64, 64)), true, {}, 1},
        {"a body of another length",
         reply(206, "bytes 64-127/1000", file.substr(64, 10)),
         true,
         {},
         1},
        {"a malformed range", reply(206, "bytes 64-/1000", file.substr(64, 64)), true, {}, 1},
        {"416: the contents shrank", reply(416, "bytes */1000", ""), false, {0, 1000}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's record of requests runs on through all cases, so each case counts from
        // where the last one ended.
        auto before = server.requests().size();
        // The choice rests on the Range header alone, so the request that follows a 416 gets the
        // whole file because it carries none. The handler refers to the current case, which is why
        // it is set again in each round.
        server.route("/fp/content", [&](const zolvin::test::RecordedRequest& r) {
            return r.header("Range") ? c.partAnswer : reply(200, "", file);
        });
        // The completion may come on another thread, so the test waits on the future. It must come
        // exactly once: a second set_value would throw.
        std::promise<Answer> promise;
        provider->fetchPartialContents(
            zk::fp::ItemIdentifier("f1"), zk::fp::ItemVersion{"1000-77", {}}, {}, {70, 10}, 64,
            [&](std::optional<std::string> location, std::shared_ptr<const zk::fp::Item> item,
                zk::fp::ByteRange retrieved, std::optional<zk::PlatformError> error) {
                promise.set_value(
                    Answer{std::move(location), std::move(item), retrieved, std::move(error)});
            });
        auto answer = promise.get_future().get();
        auto seen = server.requests();
        // This has to stop the test when the count is wrong, because the next check indexes `seen`
        // at `before`.
        ASSERT_EQ(seen.size(), before + static_cast<std::size_t>(c.requests));
        // The minimal range widened to the alignment.
        EXPECT_EQ(seen[before].header("Range"), std::optional<std::string>("bytes=64-127"));
        if (c.failed) {
            EXPECT_TRUE(answer.error.has_value());
            EXPECT_FALSE(answer.location.has_value());
        } else {
            ASSERT_FALSE(answer.error.has_value()) << answer.error->localizedDescription();
            ASSERT_TRUE(answer.location.has_value());
            EXPECT_EQ(answer.retrieved, c.retrieved);
            // The file holds only the piece, starting at its own byte 0, while `retrieved` says
            // where that piece belongs in the whole. For {64, 64} it must equal bytes 64 to 127 of
            // the served file.
            EXPECT_EQ(readFile(*answer.location),
                      file.substr(c.retrieved.location, c.retrieved.length));
            EXPECT_EQ(std::filesystem::path(*answer.location).parent_path(), scratch.path());
            ASSERT_NE(answer.item, nullptr);
            EXPECT_EQ(answer.item->itemVersion()->contentVersion, "1000-77");
            // A delivered file is the receiver's to delete. Without this the check for an empty
            // folder below would fail after each success.
            std::filesystem::remove(*answer.location);
        }
        // A refused answer leaves no file behind.
        EXPECT_TRUE(scratch.names().empty());
    }
}

// No location here: the bytes go to the destination the caller hands in, so the completion only
// tells which range landed.
struct WriteAnswer {
    std::shared_ptr<const zk::fp::Item> item;
    zk::fp::ByteRange retrieved;
    std::optional<zk::PlatformError> error;
};

// The same answers, written into the host's file: only bytes of the version
// asked for land there, each at its own offset, and `written` tells how far
// they got before the completion comes.
TEST_F(PartialFetchTest, RangeAnswersAreWrittenInPlaceOnlyForTheVersionAskedFor) {
    const std::string& file = kFile;
    struct Case {
        const char* what;
        zolvin::test::Reply partAnswer;  // to the Range request
        bool failed;
        zk::fp::ByteRange retrieved;  // what lands in the file
        std::string version;          // of the item answered
        int requests;
    };
    // An answer of another version is no error: the completion brings the newer item, "1000-78",
    // with an empty range, and the file stays as it was. In the failing cases `version` and
    // `retrieved` are not compared.
    const Case cases[] = {
        {"the piece",
         reply(206, "bytes 64-127/1000", file.substr(64, 64)),
         false,
         {64, 64},
         "1000-77",
         1},
        {"a larger piece",
         reply(206, "bytes 0-199/1000", file.substr(0, 200)),
         false,
         {0, 200},
         "1000-77",
         1},
        {"no ranges: the whole file from 0", reply(200, "", file), false, {0, 1000}, "1000-77", 1},
        {"another version: nothing written",
         reply(206, "bytes 64-127/1000", file.substr(64, 64), entryHeader(78.0)),
         false,
         {},
         "1000-78",
         1},
        {"a piece that misses the start",
         reply(206, "bytes 0-63/1000", file.substr(0, 64)),
         true,
         {},
         "",
         1},
        {"another total", reply(206, "bytes 64-127/999", file.substr(64, 64)), true, {}, "", 1},
        {"a malformed range", reply(206, "bytes 64-/1000", file.substr(64, 64)), true, {}, "", 1},
        {"416: the contents shrank",
         reply(416, "bytes */1000", ""),
         false,
         {0, 1000},
         "1000-77",
         2},
    };
    // The target lies in the scratch folder, so the last check of each round sees it together with
    // anything the provider might leave there.
    const auto target = scratch.path() / "cache.part";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host's file, filled with a byte no answer holds.
        const std::string untouched(1000, '#');
        {
            // Rewriting the whole file each round keeps bytes of an earlier case from passing as
            // this one's. The inner block closes the stream, so the filler is on disk before the
            // fetch starts.
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << untouched;
        }
        auto before = server.requests().size();
        server.route("/fp/content", [&](const zolvin::test::RecordedRequest& r) {
            return r.header("Range") ? c.partAnswer : reply(200, "", file);
        });
        // This descriptor is closed as soon as the call returns, without waiting for the
        // completion, so later writes can't depend on it.
        int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::mutex mutex;
        std::vector<zk::fp::ByteRange> reported;
        zk::fp::ContentsDestination destination;
        destination.fd = fd;
        // Reports may come from another thread than the one that reads them below, hence the lock
        // on both sides.
        destination.written = [&](zk::fp::ByteRange w) {
            std::lock_guard lock(mutex);
            reported.push_back(w);
        };
        std::promise<WriteAnswer> promise;
        provider->fetchPartialContentsInto(
            zk::fp::ItemIdentifier("f1"), zk::fp::ItemVersion{"1000-77", {}}, {}, {70, 10}, 64,
            destination,
            [&](std::shared_ptr<const zk::fp::Item> item, zk::fp::ByteRange retrieved,
                std::optional<zk::PlatformError> error) {
                promise.set_value(WriteAnswer{std::move(item), retrieved, std::move(error)});
            });
        // The provider keeps a descriptor of its own.
        ::close(fd);
        auto answer = promise.get_future().get();
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + static_cast<std::size_t>(c.requests));
        EXPECT_EQ(seen[before].header("Range"), std::optional<std::string>("bytes=64-127"));
        // Failed cases leave this unchanged, so the comparison at the end also proves that a
        // refused answer wrote nothing.
        std::string expected = untouched;
        if (c.failed) {
            EXPECT_TRUE(answer.error.has_value());
        } else {
            ASSERT_FALSE(answer.error.has_value()) << answer.error->localizedDescription();
            EXPECT_EQ(answer.retrieved, c.retrieved);
            ASSERT_NE(answer.item, nullptr);
            EXPECT_EQ(answer.item->itemVersion()->contentVersion, c.version);
            // For {64, 64} the filler stays at 0 to 63 and from 128 on, with the served bytes
            // between. An empty range replaces nothing.
            expected.replace(c.retrieved.location, c.retrieved.length,
                             file.substr(c.retrieved.location, c.retrieved.length));
            std::lock_guard lock(mutex);
            // Reports are cumulative, so the last one must equal the full range; smaller ones may
            // come before it. When nothing was written there must be no report at all.
            if (c.retrieved.length > 0) {
                ASSERT_FALSE(reported.empty());
                EXPECT_EQ(reported.back(), c.retrieved);
            } else {
                EXPECT_TRUE(reported.empty());
            }
        }
        EXPECT_EQ(readFile(target.string()), expected);
        // Nothing but the host's file: no file of the provider's.
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"cache.part"});
    }
}

}  // namespace
