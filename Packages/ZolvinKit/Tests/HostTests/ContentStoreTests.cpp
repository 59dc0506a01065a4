// The content store against the reference service, through every fetch path:
// whole files (a provider without partial fetching), chunks handed over as
// files of the provider's, and chunks written in place (by the provider, or
// copied in by the switchable extension for a provider that cannot).

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ContentStore.h"
#include "PhoneFixture.h"
#include "SwitchableExtension.h"

namespace hosttest {
namespace {

using zk::host::ContentKey;
using zk::host::ContentStore;
using zk::host::ContentStoreOptions;

constexpr std::uint64_t kChunk = 64 * 1024;

struct ReadResult {
    int error = -1;
    std::string bytes;
};

ContentKey keyOf(const zolvin::PhoneEntry& e) {
    return ContentKey{e.id, e.contentVersion(), e.size};
}

enum class Fetch { whole, pieces, inPlace, copiedInPlace };
constexpr Fetch kEveryFetch[] = {Fetch::whole, Fetch::pieces, Fetch::inPlace, Fetch::copiedInPlace};
const char* nameOf(Fetch f) {
    switch (f) {
        case Fetch::whole:
            return "whole";
        case Fetch::pieces:
            return "pieces";
        case Fetch::inPlace:
            return "in place";
        case Fetch::copiedInPlace:
            return "copied in place";
    }
    return "?";
}

class ContentStoreTest : public PhoneTest {
  protected:
    // A store over the scratch cache folder, reaching the service through a
    // counting extension with or without partial fetching.
    std::unique_ptr<ContentStore> makeStore(bool chunked, std::uint64_t limit = 1 << 30) {
        return makeStore(chunked ? Fetch::pieces : Fetch::whole, limit);
    }
    std::unique_ptr<ContentStore> makeStore(Fetch fetch, std::uint64_t limit = 1 << 30) {
        std::shared_ptr<zk::fp::ReplicatedExtension> through;
        switch (fetch) {
            case Fetch::whole:
                through = counting = std::make_shared<CountingExtension>(extension);
                break;
            case Fetch::pieces:
                through = counting = std::make_shared<CountingPartialExtension>(extension);
                break;
            case Fetch::inPlace:
                through = counting = std::make_shared<CountingWritingExtension>(extension);
                break;
            case Fetch::copiedInPlace:
                counting = std::make_shared<CountingPartialExtension>(extension);
                through = std::make_shared<zk::host::SwitchableExtension>(counting);
                break;
        }
        ContentStoreOptions options;
        options.chunkSize = kChunk;
        options.readaheadChunks = 8;
        options.readaheadSpan = 3;
        return std::make_unique<ContentStore>(through, folder.string(), limit, options);
    }

    // Reads through the store and copies out what the completion hands over.
    static ReadResult read(ContentStore& store, const std::shared_ptr<ContentStore::Handle>& h,
                           std::uint64_t offset, std::uint64_t length) {
        auto promise = std::make_shared<std::promise<ReadResult>>();
        auto future = promise->get_future();
        store.read(h, offset, length, [promise, offset, length](int error, int fd) {
            ReadResult r{error, {}};
            if (error == 0) {
                r.bytes.resize(length);
                ssize_t n = ::pread(fd, r.bytes.data(), length, static_cast<off_t>(offset));
                r.bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            }
            promise->set_value(std::move(r));
        });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return ReadResult{-2, {}};
        return future.get();
    }

    static std::string readAll(ContentStore& store, const ContentKey& key,
                               std::uint64_t piece = 16 * 1024) {
        auto h = store.open(key);
        std::string all;
        for (std::uint64_t at = 0; at < key.size; at += piece) {
            auto r = read(store, h, at, piece);
            if (r.error != 0) return "error " + std::to_string(r.error);
            all += r.bytes;
        }
        return all;
    }

    fs::path folder = temporary.parent_path();
    std::shared_ptr<CountingExtension> counting;
};

TEST_F(ContentStoreTest, ReadsGiveTheFilesBytesAtEveryOffset) {
    const std::string bytes = randomBytes(2 * kChunk + kChunk / 2 + 7, 1);
    const auto key = keyOf(put("song.bin", bytes));
    struct Case {
        std::uint64_t offset, length;
    };
    const Case cases[] = {
        {0, 1},                         // first byte
        {kChunk - 1, 2},                // across a chunk boundary
        {kChunk + 100, kChunk + 5000},  // spanning two chunks
        {bytes.size() - 3, 100},        // running past the end
        {bytes.size(), 10},             // at the end: nothing
        {0, bytes.size()},              // everything at once
    };
    for (Fetch fetch : kEveryFetch) {
        auto store = makeStore(fetch);
        auto handle = store->open(key);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << nameOf(fetch) << " offset " << c.offset << " length " << c.length);
            auto r = read(*store, handle, c.offset, c.length);
            ASSERT_EQ(r.error, 0);
            EXPECT_EQ(r.bytes,
                      bytes.substr(std::min<std::size_t>(c.offset, bytes.size()), c.length));
        }
        EXPECT_TRUE(store->isCached(key)) << nameOf(fetch);
        handle.reset();
        store.reset();
        // Fetched pieces left nothing behind; the folder and its file are private.
        EXPECT_TRUE(fs::is_empty(temporary));
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const auto& f : fs::directory_iterator(folder)) {
            if (!f.is_regular_file()) continue;
            ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
        }
        fs::remove_all(folder);
    }
}

TEST_F(ContentStoreTest, ReadersOfOneContentShareOneTransfer) {
    const std::string bytes = randomBytes(3 * kChunk, 2);
    const auto key = keyOf(put("clip.mp4", bytes));
    for (Fetch fetch : kEveryFetch) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch);
        std::vector<std::shared_ptr<ContentStore::Handle>> handles;
        std::vector<std::future<ReadResult>> reads;
        for (int i = 0; i < 6; ++i) {
            handles.push_back(store->open(key));
            reads.push_back(std::async(
                std::launch::async, [&, h = handles.back()] { return read(*store, h, 10, 100); }));
        }
        for (auto& f : reads) {
            auto r = f.get();
            EXPECT_EQ(r.error, 0);
            EXPECT_EQ(r.bytes, bytes.substr(10, 100));
        }
        EXPECT_EQ(counting->wholeFetches + counting->partialFetches, 1);
        handles.clear();
        store.reset();
        fs::remove_all(folder);
    }
}

TEST_F(ContentStoreTest, AReadWaitsOnlyForTheChunksItCovers) {
    const std::string bytes = randomBytes(64 * kChunk + 11, 3);
    const auto key = keyOf(put("movie.mkv", bytes));
    for (Fetch fetch : {Fetch::pieces, Fetch::inPlace, Fetch::copiedInPlace}) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch);
        {
            auto handle = store->open(key);
            auto r = read(*store, handle, 40 * kChunk + 5, 1);
            ASSERT_EQ(r.error, 0);
            EXPECT_EQ(r.bytes, bytes.substr(40 * kChunk + 5, 1));
        }
        EXPECT_EQ(counting->partialFetches, 1);
        EXPECT_EQ(counting->partialBytesAsked, kChunk);
        EXPECT_EQ(counting->wholeFetches, 0);
        EXPECT_FALSE(store->isCached(key));
        // A reader going through the file gets all of it, each byte fetched
        // once, and the content counts as whole at the end.
        EXPECT_EQ(readAll(*store, key, 128 * 1024), bytes);
        EXPECT_TRUE(store->isCached(key));
        EXPECT_EQ(counting->partialBytesAsked, bytes.size());
        EXPECT_EQ(counting->wholeFetches, 0);
        store.reset();
        fs::remove_all(folder);
    }
}

// A read through the store, and whether its answer came on the reading
// thread before read returned.
struct AnsweredRead {
    ReadResult result;
    bool inlineAnswer = false;
};

AnsweredRead readAnswered(ContentStore& store, const std::shared_ptr<ContentStore::Handle>& h,
                          std::uint64_t offset, std::uint64_t length,
                          ContentStore::ReadAnswer when) {
    auto promise = std::make_shared<std::promise<AnsweredRead>>();
    auto future = promise->get_future();
    const auto reader = std::this_thread::get_id();
    bool returned = false;  // only read on the reading thread
    store.read(
        h, offset, length,
        [promise, offset, length, reader, &returned](int error, int fd) {
            AnsweredRead a{{error, {}}, std::this_thread::get_id() == reader && !returned};
            if (error == 0) {
                a.result.bytes.resize(length);
                ssize_t n = ::pread(fd, a.result.bytes.data(), length, static_cast<off_t>(offset));
                a.result.bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            }
            promise->set_value(std::move(a));
        },
        when);
    returned = true;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return AnsweredRead{{-2, {}}, false};
    return future.get();
}

TEST_F(ContentStoreTest, BytesAlreadyThereAreAnsweredOnTheReadersThreadOnlyWhenAllowed) {
    const std::string bytes = randomBytes(48 * kChunk + 5, 12);
    const auto key = keyOf(put("clip.mov", bytes));
    using When = ContentStore::ReadAnswer;
    for (Fetch fetch : kEveryFetch) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch);
        auto handle = store->open(key);
        // Not there yet: answered later, from the store, whatever is allowed.
        auto first = readAnswered(*store, handle, 0, 100, When::inlineWhenPresent);
        ASSERT_EQ(first.result.error, 0);
        EXPECT_EQ(first.result.bytes, bytes.substr(0, 100));
        EXPECT_FALSE(first.inlineAnswer);
        // There now: inline only when allowed.
        auto later = readAnswered(*store, handle, 10, 50, When::later);
        EXPECT_EQ(later.result.bytes, bytes.substr(10, 50));
        EXPECT_FALSE(later.inlineAnswer);
        auto now = readAnswered(*store, handle, 20, 50, When::inlineWhenPresent);
        EXPECT_EQ(now.result.bytes, bytes.substr(20, 50));
        EXPECT_TRUE(now.inlineAnswer);
        store.reset();
        fs::remove_all(folder);
    }
    // A reader going straight through, answered inline whenever it finds
    // its bytes there: every byte comes once, in pieces of several chunks,
    // and every read of a chunk's second half (its chunk came whole for the
    // first) is answered inline.
    for (Fetch fetch : {Fetch::pieces, Fetch::inPlace, Fetch::copiedInPlace}) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch);
        auto handle = store->open(key);
        std::string all;
        int inlineAnswers = 0;
        for (std::uint64_t at = 0; at < key.size; at += kChunk / 2) {
            auto r = readAnswered(*store, handle, at, kChunk / 2, When::inlineWhenPresent);
            ASSERT_EQ(r.result.error, 0) << "at " << at;
            all += r.result.bytes;
            inlineAnswers += r.inlineAnswer ? 1 : 0;
        }
        EXPECT_EQ(all, bytes);
        EXPECT_TRUE(store->isCached(key));
        EXPECT_EQ(counting->partialBytesAsked, bytes.size());
        // 49 chunks: with pieces of 3 ahead, about 17 requests.
        EXPECT_LE(counting->partialFetches, 25);
        EXPECT_GE(inlineAnswers, 48);
        store.reset();
        fs::remove_all(folder);
    }
}

// The names of the cache folder's files with this suffix.
std::vector<std::string> filesEndingIn(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& f : fs::directory_iterator(folder))
        if (f.is_regular_file() && f.path().string().ends_with(suffix))
            names.push_back(f.path().filename().string());
    return names;
}

TEST_F(ContentStoreTest, PiecesWrittenInPlaceAreNeverServedAsAWholeAfterARestart) {
    const std::string bytes = randomBytes(10 * kChunk + 3, 8);
    const auto key = keyOf(put("partial.bin", bytes));
    {
        auto store = makeStore(Fetch::inPlace);
        auto h = store->open(key);
        auto r = read(*store, h, 5 * kChunk + 1, 10);
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.bytes, bytes.substr(5 * kChunk + 1, 10));
        EXPECT_FALSE(store->isCached(key));
        // The piece went straight into the cache's partial file, private to
        // its owner; no file of the provider's was made.
        auto partial = filesEndingIn(folder, ".part");
        ASSERT_EQ(partial.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::stat((folder / partial[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(fs::is_empty(temporary));
    }
    // The next run drops the partial file: its holes are never served, and
    // what is read is fetched again.
    auto store = makeStore(Fetch::inPlace);
    EXPECT_TRUE(filesEndingIn(folder, ".part").empty());
    EXPECT_FALSE(store->isCached(key));
    auto h = store->open(key);
    for (std::uint64_t at : {std::uint64_t{0}, 5 * kChunk, 10 * kChunk}) {
        auto r = read(*store, h, at, kChunk);
        ASSERT_EQ(r.error, 0) << at;
        EXPECT_EQ(r.bytes, bytes.substr(at, kChunk)) << at;
    }
    EXPECT_EQ(counting->partialFetches, 3);
}

TEST_F(ContentStoreTest, APartlyFetchedContentIsEvictedOnlyOnceClosed) {
    const std::string big = randomBytes(8 * kChunk, 9);
    const std::string small = randomBytes(3 * kChunk, 10);
    const auto bigKey = keyOf(put("big.bin", big));
    const auto smallKey = keyOf(put("small.bin", small));
    auto store = makeStore(Fetch::inPlace, 4 * kChunk);
    auto h = store->open(bigKey);
    for (std::uint64_t at : {std::uint64_t{0}, 6 * kChunk})
        ASSERT_EQ(read(*store, h, at, 100).bytes, big.substr(at, 100));
    // Open, it stays while another content fills the cache past its limit,
    // and its bytes are served from its partial file.
    EXPECT_EQ(readAll(*store, smallKey), small);
    EXPECT_EQ(filesEndingIn(folder, ".part").size(), 1u);
    const int fetched = counting->partialFetches;
    EXPECT_EQ(read(*store, h, 6 * kChunk + 7, 100).bytes, big.substr(6 * kChunk + 7, 100));
    EXPECT_EQ(counting->partialFetches, fetched);
    // Closed, it is the least recently used and goes, file and all.
    h.reset();
    EXPECT_EQ(readAll(*store, smallKey), small);
    EXPECT_TRUE(store->isCached(smallKey));
    EXPECT_TRUE(filesEndingIn(folder, ".part").empty());
    EXPECT_LE(store->stats().bytesUsed, 4 * kChunk);
    // Opened again, its bytes come anew.
    h = store->open(bigKey);
    EXPECT_EQ(read(*store, h, 6 * kChunk, 100).bytes, big.substr(6 * kChunk, 100));
}

TEST_F(ContentStoreTest, AContentThatChangesWhileReadIsNeverMixedWithTheNewBytes) {
    for (Fetch fetch : {Fetch::pieces, Fetch::inPlace}) {
        SCOPED_TRACE(nameOf(fetch));
        const std::string name = std::string("notes ") + nameOf(fetch) + ".bin";
        const std::string before = randomBytes(6 * kChunk, 11);
        const auto oldKey = keyOf(put(name, before));
        auto store = makeStore(fetch);
        auto h = store->open(oldKey);
        ASSERT_EQ(read(*store, h, 10, 10).bytes, before.substr(10, 10));
        // The phone's file gets other bytes of the same size, and a newer
        // modification time, hence another content version.
        const std::string after = randomBytes(before.size(), 12);
        const auto path = root / "Internal" / name;
        writeFile(path, after);
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
        // The next piece the open version needs is of the new version: the
        // reads of the old one fail from then on, the old bytes included.
        EXPECT_EQ(read(*store, h, 3 * kChunk, 10).error, ESTALE);
        EXPECT_EQ(read(*store, h, 10, 10).error, ESTALE);
        EXPECT_FALSE(store->isCached(oldKey));
        h.reset();
        // The new version reads whole and right, from a file of its own.
        const auto newKey = keyOf(zk::blockOn(extension->client()->item(oldKey.identifier)));
        ASSERT_NE(newKey.contentVersion, oldKey.contentVersion);
        EXPECT_EQ(readAll(*store, newKey, 100 * 1024), after);
        EXPECT_TRUE(store->isCached(newKey));
        store.reset();
        fs::remove_all(folder);
    }
}

TEST_F(ContentStoreTest, EvictsTheLeastRecentlyUsedButNeverAnOpenContent) {
    const std::uint64_t size = 100 * 1024;
    std::vector<ContentKey> keys;
    std::vector<std::string> bytes;
    for (int i = 0; i < 5; ++i) {
        bytes.push_back(randomBytes(size, 10 + i));
        keys.push_back(keyOf(put("photo" + std::to_string(i) + ".jpg", bytes.back())));
    }
    for (Fetch fetch : kEveryFetch) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch, size * 5 / 2);
        auto pinned = store->open(keys[0]);
        ASSERT_EQ(read(*store, pinned, 0, size).bytes, bytes[0]);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(readAll(*store, keys[i]), bytes[i]);
        // The oldest is open, so the next oldest went instead.
        EXPECT_TRUE(store->isCached(keys[0]));
        EXPECT_FALSE(store->isCached(keys[1]));
        EXPECT_FALSE(store->isCached(keys[2]));
        EXPECT_TRUE(store->isCached(keys[3]));
        EXPECT_LE(store->stats().bytesUsed, size * 5 / 2);
        // Closing counts as a use: the one to go next is the older one.
        pinned.reset();
        EXPECT_EQ(readAll(*store, keys[4]), bytes[4]);
        EXPECT_TRUE(store->isCached(keys[0]));
        EXPECT_FALSE(store->isCached(keys[3]));
        EXPECT_TRUE(store->isCached(keys[4]));
        store.reset();
        fs::remove_all(folder);
    }
}

TEST_F(ContentStoreTest, CachedContentsOutliveTheStoreAndServeWhileOffline) {
    const std::string kept = randomBytes(5 * kChunk / 2, 4);
    const std::string other = randomBytes(1000, 5);
    const auto keptKey = keyOf(put("kept.bin", kept));
    const auto otherKey = keyOf(put("other.bin", other));
    EXPECT_EQ(readAll(*makeStore(true), keptKey), kept);
    stopService();

    auto store = makeStore(true);
    EXPECT_TRUE(store->isCached(keptKey));
    EXPECT_EQ(readAll(*store, keptKey), kept);
    auto h = store->open(otherKey);
    EXPECT_EQ(read(*store, h, 0, 10).error, EHOSTDOWN);
    EXPECT_EQ(counting->partialFetches + counting->wholeFetches, 1);
}

TEST_F(ContentStoreTest, ReadsFailWithEstaleWhenThePhoneHoldsAnotherVersion) {
    const std::string bytes = randomBytes(3 * kChunk, 6);
    auto key = keyOf(put("doc.pdf", bytes));
    key.contentVersion = std::to_string(key.size) + "-12345";
    for (Fetch fetch : kEveryFetch) {
        SCOPED_TRACE(nameOf(fetch));
        auto store = makeStore(fetch);
        auto h = store->open(key);
        EXPECT_EQ(read(*store, h, 0, 10).error, ESTALE);
        EXPECT_EQ(read(*store, h, 2 * kChunk, 10).error, ESTALE);
        EXPECT_FALSE(store->isCached(key));
    }
}

TEST_F(ContentStoreTest, ForgottenContentsLeaveTheCache) {
    const std::string bytes = randomBytes(1000, 7);
    const auto key = keyOf(put("gone.txt", bytes));
    auto store = makeStore(false);
    EXPECT_EQ(readAll(*store, key), bytes);
    ASSERT_TRUE(store->isCached(key));
    store->forget(key.identifier);
    EXPECT_FALSE(store->isCached(key));
    EXPECT_EQ(store->stats().bytesUsed, 0u);
    for (const auto& f : fs::directory_iterator(folder))
        EXPECT_FALSE(f.is_regular_file()) << f.path();
}

}  // namespace
}  // namespace hosttest
