#include "ContentStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/PartialContentFetching.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Logging/Logger.h"
#include "ProviderCalls.h"
#include "URLLoading/URLError.h"

namespace zk::host {

namespace {

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "content");
    return logger;
}

// The cache file's descriptor; shared by the content and by every read
// completion that is handing it out, so it stays open while any uses it.
using OwnedFile = zk::FileDescriptor;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : text.substr(i, 2)) {
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else
                return std::nullopt;
        }
        out += static_cast<char>(v);
    }
    return out;
}

// The base name of a content version's files: the hex of identifier and
// version, which a later run reads back; a digest when that would not fit a
// file name (such files are only found again by their key).
std::string baseName(const std::string& identifier, const std::string& version) {
    std::string name = hex(identifier) + "-" + hex(version);
    if (name.size() <= 200) return name;
    std::string both = identifier + '\0' + version;
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(both.data()), both.size());
    name = std::string("h") + digest;
    g_free(digest);
    return name;
}

constexpr const char* kCompleteSuffix = ".data";
constexpr const char* kPartialSuffix = ".part";

void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw zk::PlatformError(
            zk::kCocoaErrorDomain, zk::CocoaError::fileWriteUnknown,
            {{zk::kLocalizedDescriptionKey,
              zk::Value("cannot make the cache folder " + path + ": " + std::strerror(errno))}});
    ::chmod(path.c_str(), 0700);
}

// The errno a failed fetch becomes for the reader.
int errnoFor(const zk::PlatformError& error) {
    if (error.domain() == zk::fp::kErrorDomain) {
        switch (error.code()) {
            case zk::fp::ErrorCode::noSuchItem:
                return ENOENT;
            case zk::fp::ErrorCode::serverUnreachable:
                return EHOSTDOWN;
            case zk::fp::ErrorCode::insufficientQuota:
                return ENOSPC;
            case -1000:
                return EACCES;  // not authenticated
            default:
                return EIO;
        }
    }
    if (error.domain() == zk::kCocoaErrorDomain && error.code() == zk::CocoaError::userCancelled)
        return EINTR;
    if (error.domain() == zk::kURLErrorDomain && error.code() == zk::URLError::cancelled)
        return EINTR;
    return EIO;
}

enum class Chunk : std::uint8_t { absent, fetching, present };

struct Waiter {
    std::uint64_t first = 0, end = 0;  // chunk indices [first, end)
    std::function<void(int, int)> done;
    std::chrono::steady_clock::time_point since;
};

}  // namespace

// One content version in the cache.
struct Content {
    ContentKey key;
    std::string name;  // base name of its files
    // Every field below is guarded by the store's mutex.
    std::shared_ptr<OwnedFile> file;  // null until first needed
    bool complete = false;
    bool detached = false;    // no longer in the store's index; its file is unlinked
    bool superseded = false;  // a newer version of the item was opened
    int stale = 0;            // the phone holds another version: reads fail with ESTALE
    bool probing = false;  // its first chunk fetch, which tells whether pieces work, is in flight
    std::vector<Chunk> chunks;
    std::uint64_t presentBytes = 0;
    // Transfers in flight by first chunk (kWhole for the whole-file fetch).
    std::map<std::uint64_t, std::shared_ptr<zk::Progress>> transfers;
    std::uint64_t chunksInFlight = 0;  // chunks the piece transfers above will bring
    std::vector<Waiter> waiters;
    int pins = 0;
    std::uint64_t lastUse = 0;
};

namespace {
constexpr std::uint64_t kWhole = ~std::uint64_t{0};
}

class ContentStore::Handle {
  public:
    Handle(std::weak_ptr<Impl> store, std::shared_ptr<Content> content)
        : store_(std::move(store)), content_(std::move(content)) {}
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::weak_ptr<Impl> store_;
    std::shared_ptr<Content> content_;
    // Guarded by the store's mutex: where the next sequential read starts and
    // how many reads in a row were sequential.
    std::uint64_t nextOffset_ = 0;
    unsigned sequentialReads_ = 0;
};

struct ContentStore::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<zk::fp::ReplicatedExtension> ext, std::string folderPath,
         std::uint64_t limitBytes, ContentStoreOptions opts)
        : extension(std::move(ext)),
          partial(dynamic_cast<zk::fp::PartialContentFetching*>(extension.get())),
          writing(dynamic_cast<zk::fp::PartialContentWriting*>(extension.get())),
          folder(std::move(folderPath)),
          temporary(folder + "/tmp"),
          limit(limitBytes),
          options(opts) {}

    using Job = std::function<void()>;
    using Starts = std::vector<Job>;

    const std::shared_ptr<zk::fp::ReplicatedExtension> extension;
    zk::fp::PartialContentFetching* const partial;  // the extension, or null
    zk::fp::PartialContentWriting* const writing;   // the extension, or null
    const std::string folder;
    const std::string temporary;
    const std::uint64_t limit;
    const ContentStoreOptions options;

    mutable std::mutex mutex;  // guards the fields below and every Content's
    std::map<std::string, std::shared_ptr<Content>> contents;  // by base name
    std::uint64_t bytesUsed = 0;
    std::uint64_t tick = 0;
    enum class Ranges { unknown, supported, unsupported } ranges = Ranges::unknown;
    bool stopping = false;
    bool phoneGone = false;  // the last probe went unanswered, and nothing came since

    std::mutex queueMutex;  // guards jobs and queueClosed; taken after `mutex`, never before
    std::condition_variable queueChanged;
    std::deque<Job> jobs;
    bool queueClosed = false;
    std::vector<std::thread> workers;
    std::thread watchdog;             // probes the phone for reads that wait long
    std::condition_variable stopped;  // with `mutex`: wakes the watchdog at stop

    std::string path(const Content& c, bool complete) const {
        return folder + "/" + c.name + (complete ? kCompleteSuffix : kPartialSuffix);
    }

    // Queues a job for the store's threads; false once they have stopped.
    bool post(Job job) {
        std::lock_guard lock(queueMutex);
        if (queueClosed) return false;
        jobs.push_back(std::move(job));
        queueChanged.notify_one();
        return true;
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(queueMutex);
                queueChanged.wait(lock, [&] { return queueClosed || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    void start() {
        makeFolder(folder);
        makeFolder(temporary);
        scan();
        for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
            workers.emplace_back([this] { work(); });
        watchdog = std::thread([this] { watch(); });
    }

    // Every 50 ms while reads wait: when one has waited `quiet`, the phone
    // must answer a probe; if it cannot, the reads on the contents of those
    // readers fail with EHOSTDOWN and their transfers are cancelled, and the
    // phone counts as gone: reads that would wait fail at once, and a probe
    // every `quiet` looks for it until it answers (or a transfer ends well).
    // A phone that answers is slow, not gone: the next probe comes `quiet`
    // later at the earliest.
    void watch() {
        const ProviderCalls calls(extension, options.probe);
        auto nextProbe = Clock::time_point::min();
        std::unique_lock lock(mutex);
        for (;;) {
            stopped.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping; });
            if (stopping) return;
            const auto now = Clock::now();
            if (now < nextProbe) continue;
            std::vector<std::shared_ptr<Content>> due;
            for (const auto& [name, c] : contents)
                for (const auto& w : c->waiters)
                    if (now - w.since >= options.quiet) {
                        due.push_back(c);
                        break;
                    }
            if (due.empty() && !phoneGone) continue;
            lock.unlock();
            const bool answers = calls.currentAnchor(options.probe).has_value();
            lock.lock();
            nextProbe = Clock::now() + options.quiet;
            if (answers && phoneGone) log().info("the phone answers again");
            if (!answers && !phoneGone)
                log().info("the phone does not answer; failing the reads that wait for it");
            phoneGone = !answers;
            if (answers || stopping) continue;
            std::vector<std::shared_ptr<zk::Progress>> cancels;
            for (auto& c : due) {
                for (auto& w : c->waiters) answer(std::move(w.done), EHOSTDOWN, nullptr);
                c->waiters.clear();
                for (auto& [first, p] : c->transfers)
                    if (p) cancels.push_back(p);
            }
            lock.unlock();
            for (auto& p : cancels) p->cancel();
            lock.lock();
        }
    }

    // Drops partial files and leftovers of unfinished fetches; indexes the
    // complete contents, least recently used first by modification time.
    void scan() {
        removeFilesIn(temporary);
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            throw zk::PlatformError(zk::kCocoaErrorDomain, zk::CocoaError::fileWriteUnknown,
                                    {{zk::kLocalizedDescriptionKey,
                                      zk::Value("cannot read the cache folder " + folder)}});
        std::vector<std::pair<std::int64_t, std::shared_ptr<Content>>> found;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            std::string full = folder + "/" + name;
            if (name.ends_with(kPartialSuffix)) {
                ::unlink(full.c_str());
                continue;
            }
            if (!name.ends_with(kCompleteSuffix)) continue;
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto c = std::make_shared<Content>();
            c->name = name.substr(0, name.size() - std::strlen(kCompleteSuffix));
            auto dash = c->name.find('-');
            if (dash != std::string::npos) {
                auto id = unhex(std::string_view(c->name).substr(0, dash));
                auto version = unhex(std::string_view(c->name).substr(dash + 1));
                if (id && version) c->key = ContentKey{*id, *version, 0};
            }
            c->key.size = static_cast<std::uint64_t>(st.st_size);
            c->complete = true;
            c->presentBytes = c->key.size;
            found.emplace_back(st.st_mtim.tv_sec, c);
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [time, c] : found) {
            c->lastUse = ++tick;
            bytesUsed += c->presentBytes;
            contents.emplace(c->name, c);
        }
    }

    static void removeFilesIn(const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            ::unlink((path + "/" + e->d_name).c_str());
        }
        ::closedir(dir);
    }

    void stop() {
        std::vector<Waiter> failed;
        std::vector<std::shared_ptr<zk::Progress>> transfers;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& [name, c] : contents) {
                for (auto& w : c->waiters) failed.push_back(std::move(w));
                c->waiters.clear();
                for (auto& [first, p] : c->transfers)
                    if (p) transfers.push_back(p);
            }
        }
        stopped.notify_all();
        if (watchdog.joinable()) watchdog.join();
        for (auto& p : transfers) p->cancel();
        for (auto& w : failed) post([done = std::move(w.done)] { done(EINTR, -1); });
        {
            std::lock_guard lock(queueMutex);
            queueClosed = true;
            queueChanged.notify_all();
        }
        for (auto& t : workers) t.join();
        workers.clear();
    }

    std::uint64_t chunkCount(std::uint64_t size) const {
        return (size + options.chunkSize - 1) / options.chunkSize;
    }
    std::uint64_t chunkBytes(const Content& c, std::uint64_t i) const {
        return std::min(options.chunkSize, c.key.size - i * options.chunkSize);
    }

    // The content's cache file, created (empty, sparse) or opened when
    // missing. Called with `mutex` held; false when the file cannot be made.
    bool ensureFile(Content& c) {
        if (c.file) return true;
        if (c.detached) return false;
        int fd = c.complete
                     ? ::open(path(c, true).c_str(), O_RDONLY | O_CLOEXEC)
                     : ::open(path(c, false).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            log().error("cannot open a cache file: %{public}s", std::strerror(errno));
            return false;
        }
        c.file = std::make_shared<OwnedFile>(fd);
        if (!c.complete && c.key.size == 0) markComplete(c);
        return true;
    }

    // All bytes are present: the partial file becomes the complete one.
    void markComplete(Content& c) {
        c.complete = true;
        std::fill(c.chunks.begin(), c.chunks.end(), Chunk::present);
        if (!c.detached) ::rename(path(c, false).c_str(), path(c, true).c_str());
    }

    bool allPresent(const Content& c, std::uint64_t first, std::uint64_t end) const {
        if (c.complete) return true;
        for (auto i = first; i < end; ++i)
            if (c.chunks[i] != Chunk::present) return false;
        return true;
    }

    std::shared_ptr<Content> find(const ContentKey& key) const {
        auto it = contents.find(baseName(key.identifier, key.contentVersion));
        return it == contents.end() ? nullptr : it->second;
    }

    // Removes the content from the index and its file from the folder (an
    // open descriptor keeps the bytes readable). With `mutex` held.
    void drop(const std::shared_ptr<Content>& c) {
        if (c->detached) return;
        c->detached = true;
        ::unlink(path(*c, c->complete).c_str());
        bytesUsed -= std::min(bytesUsed, c->presentBytes);
        contents.erase(c->name);
    }

    // Least recently used first, never a pinned content or one still being
    // fetched. With `mutex` held.
    void evict() {
        while (bytesUsed > limit) {
            std::shared_ptr<Content> victim;
            for (auto& [name, c] : contents) {
                if (c->pins > 0 || !c->transfers.empty() || c->presentBytes == 0) continue;
                if (!victim || c->lastUse < victim->lastUse) victim = c;
            }
            if (!victim) return;
            log().info("evicting %{public}s bytes", std::to_string(victim->presentBytes));
            drop(victim);
        }
    }

    // The item's other versions go as soon as nobody reads them: the phone
    // holds one version of an item, and an older one may come back under
    // its old name (a version is the size and the whole second of a change).
    // With `mutex` held.
    void supersedeOthers(const Content& current) {
        std::vector<std::shared_ptr<Content>> others;
        for (auto& [n, other] : contents)
            if (other.get() != &current && other->key.identifier == current.key.identifier)
                others.push_back(other);
        for (auto& o : others) {
            o->superseded = true;
            if (o->pins == 0 && o->transfers.empty()) drop(o);
        }
    }

    std::shared_ptr<Handle> open(const ContentKey& key) {
        std::lock_guard lock(mutex);
        auto name = baseName(key.identifier, key.contentVersion);
        auto& slot = contents[name];
        if (slot && slot->complete && slot->key.size != key.size) {
            // The file does not match what the replica says of this version.
            auto wrong = slot;
            drop(wrong);
        }
        auto& c = contents[name];
        if (!c) {
            c = std::make_shared<Content>();
            c->key = key;
            c->name = name;
            c->chunks.assign(chunkCount(key.size), Chunk::absent);
        }
        if (c->key.identifier.empty()) c->key = key;  // indexed from a digest name
        if (c->complete && c->chunks.empty())
            c->chunks.assign(chunkCount(key.size), Chunk::present);
        supersedeOthers(*c);
        ++c->pins;
        c->lastUse = ++tick;
        return std::make_shared<Handle>(weak_from_this(), c);
    }

    void release(const std::shared_ptr<Content>& c) {
        std::lock_guard lock(mutex);
        --c->pins;
        c->lastUse = ++tick;
        if (c->pins > 0 || c->detached) return;
        if (c->superseded && c->transfers.empty()) {
            drop(c);
        } else if (c->complete && c->file) {
            // The modification time orders the next run's eviction.
            ::futimens(c->file->get(), nullptr);
        } else if (c->presentBytes == 0 && c->transfers.empty() && c->waiters.empty()) {
            drop(c);
        }
        evict();
    }

    void read(const std::shared_ptr<Handle>& handle, std::uint64_t offset, std::uint64_t length,
              std::function<void(int, int)> done, ReadAnswer when) {
        Starts starts;
        // Bytes already there, answered on the caller's thread once the lock
        // is released and the fetches planned here have started.
        std::shared_ptr<OwnedFile> now;
        {
            std::lock_guard lock(mutex);
            Content& c = *handle->content_;
            if (stopping) return answer(std::move(done), EINTR, nullptr);
            if (c.stale) return answer(std::move(done), c.stale, nullptr);
            if (!ensureFile(c)) return answer(std::move(done), c.detached ? ENOENT : EIO, nullptr);
            c.lastUse = ++tick;
            const bool inlineAnswer = when == ReadAnswer::inlineWhenPresent;
            const std::uint64_t end = std::min(c.key.size, offset + std::min(length, c.key.size));
            if (c.complete || offset >= end) {
                if (!inlineAnswer) return answer(std::move(done), 0, c.file);
                now = c.file;
            } else {
                const std::uint64_t first = offset / options.chunkSize;
                const std::uint64_t last = (end - 1) / options.chunkSize + 1;
                if (offset == handle->nextOffset_)
                    ++handle->sequentialReads_;
                else
                    handle->sequentialReads_ = 0;
                handle->nextOffset_ = end;
                // A reader going straight through gets chunks fetched ahead
                // of it.
                const std::uint64_t ahead =
                    handle->sequentialReads_ >= 2 ? options.readaheadChunks : 0;
                if (allPresent(c, first, last)) {
                    if (inlineAnswer)
                        now = c.file;
                    else
                        answer(std::move(done), 0, c.file);
                } else if (phoneGone) {
                    return answer(std::move(done), EHOSTDOWN, nullptr);
                } else {
                    c.waiters.push_back(
                        Waiter{first, last, std::move(done), std::chrono::steady_clock::now()});
                }
                schedule(handle->content_, first, last, ahead, starts);
            }
        }
        for (auto& s : starts) s();
        if (now) done(0, now->get());
    }

    // Answers a read from a store thread. With `mutex` held.
    void answer(std::function<void(int, int)> done, int error, std::shared_ptr<OwnedFile> file) {
        post([done = std::move(done), error, file = std::move(file)] {
            done(error, file ? file->get() : -1);
        });
    }

    // Plans the fetches that bring chunks [first, last) plus `ahead` more;
    // the fetches start from `starts`, after `mutex` is released.
    void schedule(const std::shared_ptr<Content>& c, std::uint64_t first, std::uint64_t last,
                  std::uint64_t ahead, Starts& starts) {
        if (c->complete || stopping) return;
        if (writing && ranges == Ranges::unsupported) {
            // The whole contents, written in place as they come: readers
            // are answered as their bytes land.
            if (c->transfers.empty()) {
                for (std::uint64_t i = 0; i < c->chunks.size();) {
                    if (c->chunks[i] != Chunk::absent) {
                        ++i;
                        continue;
                    }
                    auto j = i;
                    while (j < c->chunks.size() && c->chunks[j] == Chunk::absent) ++j;
                    startChunks(c, i, j, starts);
                    i = j;
                }
            }
            return;
        }
        if ((!partial && !writing) || ranges == Ranges::unsupported) {
            if (!c->transfers.contains(kWhole)) startWhole(c, starts);
            return;
        }
        if (c->transfers.contains(kWhole)) return;
        if (ranges == Ranges::unknown) {
            // One piece first: when the service cannot send pieces, the
            // answer is the whole file, and it must come only once.
            if (c->probing) return;
            for (auto i = first; i < last; ++i) {
                if (c->chunks[i] != Chunk::absent) continue;
                c->probing = true;
                startChunks(c, i, i + 1, starts);
                return;
            }
            return;
        }
        // What a reader waits for goes first, chunk by chunk: small pieces
        // come soonest. Ahead of it, pieces of several chunks, fewer requests:
        // a piece starts within the reader's window but runs a whole span
        // (up to a chunk already asked for, or the end), and only once the
        // chunks in flight leave room for all of it. A window that moves on
        // by a chunk thus never asks for that one chunk alone.
        for (auto i = first; i < last; ++i)
            if (c->chunks[i] == Chunk::absent) startChunks(c, i, i + 1, starts);
        const std::uint64_t count = c->chunks.size();
        const std::uint64_t end = std::min<std::uint64_t>(count, last + ahead);
        const std::uint64_t span = std::max(1u, options.readaheadSpan);
        for (auto i = last; i < end;) {
            if (c->chunks[i] != Chunk::absent) {
                ++i;
                continue;
            }
            auto j = i;
            while (j < count && j < i + span && c->chunks[j] == Chunk::absent) ++j;
            if (c->chunksInFlight + (j - i) >
                std::max<std::uint64_t>(options.readaheadChunks, span))
                break;
            startChunks(c, i, j, starts);
            i = j;
        }
    }

    // One request for chunks [first, end), all absent.
    void startChunks(const std::shared_ptr<Content>& c, std::uint64_t first, std::uint64_t end,
                     Starts& starts) {
        for (auto i = first; i < end; ++i) c->chunks[i] = Chunk::fetching;
        c->chunksInFlight += end - first;
        c->transfers.emplace(first, nullptr);
        const std::uint64_t from = first * options.chunkSize;
        const zk::fp::ByteRange range{from, std::min(c->key.size, end * options.chunkSize) - from};
        const std::uint64_t i = first;
        if (writing && c->file) {
            starts.push_back([self = shared_from_this(), c, file = c->file, i, end, range] {
                std::weak_ptr<Impl> weak = self;
                zk::fp::ContentsDestination destination;
                destination.fd = file->get();
                destination.written = [weak, c, i, end](zk::fp::ByteRange written) {
                    if (auto store = weak.lock()) store->landed(c, i, end, written);
                };
                auto progress = self->writing->fetchPartialContentsInto(
                    zk::fp::ItemIdentifier(c->key.identifier),
                    zk::fp::ItemVersion{c->key.contentVersion, {}}, zk::fp::Request{}, range,
                    self->options.chunkSize, std::move(destination),
                    [weak, c, i, end](std::shared_ptr<const zk::fp::Item> item,
                                      zk::fp::ByteRange retrieved,
                                      std::optional<zk::PlatformError> error) {
                        finishLater(weak, std::nullopt, [=](Impl& store) {
                            store.finishChunk(c, i, end, std::nullopt, item, retrieved, error,
                                              true);
                        });
                    });
                self->adopt(c, i, std::move(progress));
            });
            return;
        }
        starts.push_back([self = shared_from_this(), c, i, end, range] {
            std::weak_ptr<Impl> weak = self;
            auto progress = self->partial->fetchPartialContents(
                zk::fp::ItemIdentifier(c->key.identifier),
                zk::fp::ItemVersion{c->key.contentVersion, {}}, zk::fp::Request{}, range,
                self->options.chunkSize,
                [weak, c, i, end](
                    std::optional<std::string> location, std::shared_ptr<const zk::fp::Item> item,
                    zk::fp::ByteRange retrieved, std::optional<zk::PlatformError> error) {
                    finishLater(weak, location, [=](Impl& store) {
                        store.finishChunk(c, i, end, location, item, retrieved, error);
                    });
                });
            self->adopt(c, i, std::move(progress));
        });
    }

    void startWhole(const std::shared_ptr<Content>& c, Starts& starts) {
        c->transfers.emplace(kWhole, nullptr);
        starts.push_back([self = shared_from_this(), c] {
            std::weak_ptr<Impl> weak = self;
            auto progress = self->extension->fetchContents(
                zk::fp::ItemIdentifier(c->key.identifier),
                zk::fp::ItemVersion{c->key.contentVersion, {}}, zk::fp::Request{},
                [weak, c](std::optional<std::string> location,
                          std::shared_ptr<const zk::fp::Item> item,
                          std::optional<zk::PlatformError> error) {
                    finishLater(weak, location, [=](Impl& store) {
                        const zk::fp::ByteRange all{
                            0, item && item->documentSize() ? *item->documentSize() : 0};
                        store.finishChunk(c, kWhole, 0, location, item, all, error);
                    });
                });
            self->adopt(c, kWhole, std::move(progress));
        });
    }

    // Keeps the progress of a started transfer, so that forget and stop can
    // cancel it; cancels it at once when they came first.
    void adopt(const std::shared_ptr<Content>& c, std::uint64_t first,
               std::shared_ptr<zk::Progress> progress) {
        bool cancel = false;
        {
            std::lock_guard lock(mutex);
            auto it = c->transfers.find(first);
            if (it != c->transfers.end()) it->second = progress;
            cancel = c->detached || stopping;
        }
        if (cancel && progress) progress->cancel();
    }

    // Provider completions arrive on its threads: the work moves to the
    // store's. A store that is gone or stopping leaves only a file to remove.
    static void finishLater(const std::weak_ptr<Impl>& weak,
                            const std::optional<std::string>& location,
                            std::function<void(Impl&)> finish) {
        auto self = weak.lock();
        auto job = [self, finish = std::move(finish)] { finish(*self); };
        if (!self || !self->post(std::move(job))) {
            if (location) ::unlink(location->c_str());
        }
    }

    // A transfer of chunks [first, end) (or the whole file: kWhole) ended: its
    // bytes go into the cache file, the readers whose bytes are all present
    // are answered, the next fetches start.
    void finishChunk(const std::shared_ptr<Content>& c, std::uint64_t first, std::uint64_t end,
                     const std::optional<std::string>& location,
                     const std::shared_ptr<const zk::fp::Item>& item, zk::fp::ByteRange retrieved,
                     const std::optional<zk::PlatformError>& error, bool inPlace = false) {
        int failure = 0;
        bool whole = false;
        std::shared_ptr<OwnedFile> target;
        if (error || (!location && !inPlace) || !item) {
            failure = error ? errnoFor(*error) : EIO;
            if (failure != EINTR)
                log().error("fetch failed: %{public}s",
                            error ? error->localizedDescription() : std::string("no file"));
        } else {
            auto version = item->itemVersion();
            auto size = item->documentSize();
            if (!version || version->contentVersion != c->key.contentVersion || !size ||
                *size != c->key.size) {
                failure = ESTALE;
            } else if (retrieved.location == 0 && retrieved.length == c->key.size) {
                whole = true;
            }
        }
        // Cancelled by neither stop nor forget: the watchdog gave up on the
        // phone.
        if (failure == EINTR) {
            std::lock_guard lock(mutex);
            if (!stopping && !c->detached) failure = EHOSTDOWN;
        }
        if (!failure && !inPlace) {
            // The transfer's bytes are ours alone until marked present.
            int from = ::open(location->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (from < 0 || ::fstat(from, &st) != 0 ||
                static_cast<std::uint64_t>(st.st_size) != retrieved.length) {
                failure = EIO;
            } else if (whole) {
                // A forgotten content's readers still get the bytes, from a
                // file that is not kept.
                std::lock_guard lock(mutex);
                const bool keep = !c->detached && !stopping;
                if (!keep || ::rename(location->c_str(), path(*c, true).c_str()) == 0) {
                    if (keep && c->file && !c->complete) ::unlink(path(*c, false).c_str());
                    target = std::make_shared<OwnedFile>(from);
                    from = -1;
                }
            }
            if (!failure && !target) {
                std::shared_ptr<OwnedFile> file;
                {
                    std::lock_guard lock(mutex);
                    if (ensureFile(*c)) file = c->file;
                }
                if (!file ||
                    zk::copyRange(from, 0, file->get(), static_cast<off_t>(retrieved.location),
                                  retrieved.length) != 0)
                    failure = EIO;
            }
            if (from >= 0) ::close(from);
        }
        if (location) ::unlink(location->c_str());

        std::vector<std::pair<std::function<void(int, int)>, int>> answers;
        std::shared_ptr<OwnedFile> file;
        Starts starts;
        {
            std::lock_guard lock(mutex);
            c->transfers.erase(first);
            if (!failure) phoneGone = false;
            if (first != kWhole) c->chunksInFlight -= end - first;
            if (first != kWhole && c->probing) {
                c->probing = false;
                // A content of one chunk cannot tell.
                if (ranges == Ranges::unknown && !failure && c->chunks.size() > 1)
                    ranges = whole ? Ranges::unsupported : Ranges::supported;
            }
            if (failure == ESTALE) c->stale = ESTALE;
            if (target) {
                c->file = target;
                c->complete = true;
                bytesUsed += c->key.size - c->presentBytes;
                c->presentBytes = c->key.size;
                std::fill(c->chunks.begin(), c->chunks.end(), Chunk::present);
            } else if (!failure && !c->complete) {
                markPresent(*c, first, end, retrieved);
            }
            for (auto i = first; first != kWhole && i < end; ++i)
                if (c->chunks[i] == Chunk::fetching) c->chunks[i] = Chunk::absent;
            file = c->file;
            // Answer every reader whose chunks are all here; fail the ones
            // that needed what this transfer was to bring.
            std::vector<Waiter> still;
            for (auto& w : c->waiters) {
                const bool hit = first == kWhole || (first < w.end && end > w.first);
                if (file && allPresent(*c, w.first, w.end))
                    answers.emplace_back(std::move(w.done), 0);
                else if (failure && hit)
                    answers.emplace_back(std::move(w.done), failure);
                else
                    still.push_back(std::move(w));
            }
            c->waiters = std::move(still);
            for (const auto& w : c->waiters) schedule(c, w.first, w.end, 0, starts);
            if (c->superseded && c->pins == 0 && c->transfers.empty()) drop(c);
            evict();
        }
        for (auto& [done, err] : answers) done(err, err ? -1 : file->get());
        for (auto& s : starts) s();
    }

    // Bytes [written) of the transfer of chunks [first, end) are in the
    // cache file (written there by the provider, of the content's version):
    // the chunks they cover are present, and the readers they complete are
    // answered, while the transfer goes on.
    void landed(const std::shared_ptr<Content>& c, std::uint64_t first, std::uint64_t end,
                zk::fp::ByteRange written) {
        std::lock_guard lock(mutex);
        if (stopping || c->stale || c->complete || !c->file) return;
        markPresent(*c, first, end, written);
        std::vector<Waiter> still;
        for (auto& w : c->waiters) {
            if (allPresent(*c, w.first, w.end))
                answer(std::move(w.done), 0, c->file);
            else
                still.push_back(std::move(w));
        }
        c->waiters = std::move(still);
    }

    // The chunks that `retrieved` covers whole are present, but for those
    // another transfer than the one of chunks [first, end) is bringing. With
    // `mutex` held.
    void markPresent(Content& c, std::uint64_t first, std::uint64_t end,
                     zk::fp::ByteRange retrieved) {
        const std::uint64_t cs = options.chunkSize;
        for (auto i = retrieved.location / cs; i < c.chunks.size() && i * cs < retrieved.end();
             ++i) {
            if (i * cs < retrieved.location || i * cs + chunkBytes(c, i) > retrieved.end())
                continue;
            if (c.chunks[i] == Chunk::present) continue;
            if (c.chunks[i] == Chunk::fetching && (i < first || i >= end)) continue;
            c.chunks[i] = Chunk::present;
            c.presentBytes += chunkBytes(c, i);
            if (!c.detached) bytesUsed += chunkBytes(c, i);
        }
        if (c.presentBytes == c.key.size && !c.complete) markComplete(c);
    }

    bool isCached(const ContentKey& key) const {
        std::lock_guard lock(mutex);
        auto c = find(key);
        return c && c->complete && c->key.size == key.size;
    }

    void forget(const std::string& identifier) {
        std::vector<std::shared_ptr<zk::Progress>> cancels;
        {
            std::lock_guard lock(mutex);
            std::vector<std::shared_ptr<Content>> gone;
            for (auto& [name, c] : contents)
                if (c->key.identifier == identifier) gone.push_back(c);
            for (auto& c : gone) {
                for (auto& [first, p] : c->transfers)
                    if (p) cancels.push_back(p);
                drop(c);
            }
        }
        for (auto& p : cancels) p->cancel();
    }

    ContentStats stats() const {
        std::lock_guard lock(mutex);
        ContentStats s;
        s.bytesUsed = bytesUsed;
        s.limit = limit;
        for (const auto& [name, c] : contents) {
            if (c->transfers.empty()) continue;
            std::uint64_t done = c->presentBytes;
            auto whole = c->transfers.find(kWhole);
            if (whole != c->transfers.end() && whole->second)
                done = static_cast<std::uint64_t>(whole->second->fractionCompleted() *
                                                  static_cast<double>(c->key.size));
            s.transfers.push_back(TransferStatus{c->key.identifier, done, c->key.size});
        }
        return s;
    }
};

ContentStore::Handle::~Handle() {
    if (auto store = store_.lock()) store->release(content_);
}

ContentStore::ContentStore(std::shared_ptr<zk::fp::ReplicatedExtension> extension,
                           std::string folder, std::uint64_t limitBytes,
                           ContentStoreOptions options)
    : impl_(std::make_shared<Impl>(std::move(extension), std::move(folder), limitBytes, options)) {
    impl_->start();
}

ContentStore::~ContentStore() {
    impl_->stop();
}

const std::string& ContentStore::temporaryFolder() const {
    return impl_->temporary;
}

std::shared_ptr<ContentStore::Handle> ContentStore::open(const ContentKey& key) {
    return impl_->open(key);
}

void ContentStore::read(const std::shared_ptr<Handle>& handle, std::uint64_t offset,
                        std::uint64_t length, std::function<void(int error, int fd)> done,
                        ReadAnswer when) {
    impl_->read(handle, offset, length, std::move(done), when);
}

bool ContentStore::adopt(const ContentKey& key, const std::string& from) {
    auto& m = *impl_;
    std::string name = baseName(key.identifier, key.contentVersion);
    // Built in the store's temporary folder, then renamed into place.
    std::string temporary = m.temporary + "/" + name + ".adopt";
    ::unlink(temporary.c_str());
    if (::link(from.c_str(), temporary.c_str()) != 0) {
        int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool copied = out >= 0 && zk::copyRange(in, 0, out, 0, key.size) == 0;
        ::close(in);
        if (out >= 0) ::close(out);
        if (!copied) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    auto c = std::make_shared<Content>();
    c->key = key;
    c->name = name;
    c->complete = true;
    c->presentBytes = key.size;
    std::lock_guard lock(m.mutex);
    // A version names size and whole seconds only: two contents sent within
    // one second may share it, and the one just sent is the phone's.
    if (auto old = m.contents.find(name); old != m.contents.end()) {
        auto previous = old->second;
        for (auto& [first, p] : previous->transfers)
            if (p) p->cancel();
        m.drop(previous);
    }
    if (m.stopping || ::rename(temporary.c_str(), m.path(*c, true).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    c->lastUse = ++m.tick;
    m.bytesUsed += c->presentBytes;
    m.contents.emplace(name, c);
    m.supersedeOthers(*c);
    m.evict();
    return true;
}

bool ContentStore::isCached(const ContentKey& key) const {
    return impl_->isCached(key);
}

void ContentStore::forget(const std::string& identifier) {
    impl_->forget(identifier);
}

ContentStats ContentStore::stats() const {
    return impl_->stats();
}

}  // namespace zk::host
