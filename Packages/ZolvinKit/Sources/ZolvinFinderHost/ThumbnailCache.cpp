/*
 * Fills a freedesktop thumbnail folder with PNG files made from images a provider sends. request()
 * puts files on a bounded queue, and one worker thread takes them off in batches, at a limited
 * rate. The worker drops files that are neither image nor video by name or whose thumbnail is
 * current, fetches the rest, and has libvips scale each image to two sizes. Each PNG is tagged
 * with the file's URI and modification time, which a later request compares. One mutex and
 * condition variable join callers, worker and destructor, which cancels a running fetch and joins
 * the thread.
 */
#include "ThumbnailCache.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "Logging/Logger.h"
#include "UniformTypes/UTType.h"

namespace zk::host {

namespace {

const zk::Logger& log() {
    static const zk::Logger logger(std::string(zk::subsystemIdentifier()), "thumbnails");
    return logger;
}

// Longest side of each size of the freedesktop cache.
struct SizeFolder {
    const char* name;
    int side;
};
// The order matters: write() goes through the sizes from first to last and current() looks only at
// "large". If the work stops between the two, the old or absent large file makes the next request
// do both again.
constexpr SizeFolder kSizes[] = {{"normal", 128}, {"large", 256}};

constexpr double kBatchDeadlineSeconds = 30;

std::string uriOf(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string out = uri;
    g_free(uri);
    return out;
}

std::string md5(const std::string& text) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(),
                                                  static_cast<gssize>(text.size()));
    std::string out = digest;
    g_free(digest);
    return out;
}

// The names say image or video.
bool wanted(const std::string& path) {
    auto slash = path.rfind('/');
    auto name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    auto extension = zk::pathExtension(name);
    // Only the name is looked at, so a file without an extension or with an unknown one is refused
    // without being opened.
    if (extension.empty()) return false;
    auto type = zk::UTType::fromFilenameExtension(extension);
    if (!type) return false;
    const auto& mime = type->identifier();
    return mime.starts_with("image/") || mime.starts_with("video/");
}

// The CRC-32 that PNG chunks carry, with a table built on the first call. Because the value is
// inverted on entry and on return, an earlier result can be passed as crc to go on with further
// bytes.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void putBigEndian(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The caller makes sure that in holds at least four bytes.
std::uint32_t getBigEndian(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    return v;
}

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// One PNG chunk: length, type, data, CRC of type and data.
std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    putBigEndian(out, crc32(body));
    return out;
}

// The tEXt chunks of a PNG, key to text; none when it is not a PNG.
std::optional<std::unordered_map<std::string, std::string>> textChunks(std::string_view png) {
    if (!png.starts_with(kSignature)) return std::nullopt;
    std::unordered_map<std::string, std::string> texts;
    std::size_t at = kSignature.size();
    while (at + 12 <= png.size()) {
        const std::uint32_t length = getBigEndian(png.substr(at));
        // The 12 bytes are the length, type and CRC fields around the data. The loop condition
        // keeps the subtraction from going below zero, and subtracting avoids a sum that could
        // overflow: at offset 8 of a 100 byte file, a length above 80 is refused.
        if (length > png.size() - at - 12) return std::nullopt;
        const auto type = png.substr(at + 4, 4);
        const auto data = png.substr(at + 8, length);
        if (type == "tEXt") {
            auto nul = data.find('\0');
            if (nul != std::string_view::npos)
                texts.emplace(std::string(data.substr(0, nul)), std::string(data.substr(nul + 1)));
        }
        // Only a file that reaches its end chunk counts. One cut short falls out of the loop and
        // gives none, so its thumbnail is made again.
        if (type == "IEND") return texts;
        at += 12 + length;
    }
    return std::nullopt;
}

// The PNG with tEXt chunks placed right after IHDR (the first chunk).
std::optional<std::string> withText(std::string_view png,
                                    const std::vector<std::pair<std::string, std::string>>& texts) {
    // The signature takes 8 bytes, the fields around a chunk 12 and the IHDR data 13, so the new
    // chunks go in at offset 33. The "Software" tag, for example, has 8 + 1 + 13 = 22 data bytes
    // and makes a chunk of 34.
    constexpr std::size_t ihdrEnd = 8 + 12 + 13;
    if (!png.starts_with(kSignature) || png.size() < ihdrEnd || png.substr(12, 4) != "IHDR")
        return std::nullopt;
    std::string out(png.substr(0, ihdrEnd));
    for (const auto& [key, text] : texts) out += chunk("tEXt", key + '\0' + text);
    out += png.substr(ihdrEnd);
    return out;
}

bool startVips() {
    // Initialised once, even when several threads arrive together; a failure is remembered and
    // pngOf() then gives none each time.
    static const bool started = VIPS_INIT("zolvin-finder") == 0;
    return started;
}

// Owns one GObject reference.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (image) g_object_unref(image);
    }
};

// The image scaled down to fit `side`, as PNG.
std::optional<std::string> pngOf(const zk::Data& image, int side) {
    if (!startVips()) return std::nullopt;
    ImageRef scaled, srgb;
    // An image is never enlarged: for side 128, 256x192 becomes 128x96 while 100x80 stays as it
    // is. libvips computes pixels only when the save asks for them, so the bytes of image must
    // stay in place until then.
    if (vips_thumbnail_buffer(const_cast<char*>(image.data()), image.size(), &scaled.image, side,
                              "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0 ||
        vips_colourspace(scaled.image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(srgb.image, &buffer, &length, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    ssize_t n;
    // Reading stops at about 8 MiB without an error, so a larger file comes back cut off;
    // textChunks() refuses it unless its end chunk was already reached.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && out.size() < (8u << 20))
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
}

// Writes under a temporary name in the same folder, then renames: a reader
// sees the old file or the new one, never a part.
bool writeAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    // The calls stand to the left of && ok so that they run even after a failed write; otherwise
    // the descriptor would stay open. An error from close counts too, since some file systems
    // report a failed write only there.
    ok = ::fchmod(fd, 0600) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

// Missing folders on the way are made 0700 too; existing ones are left as
// they are.
void makeFolder(const std::string& path) {
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0)
        log().error("cannot make %{public}s: %{public}s", path, std::strerror(errno));
}

std::string defaultFolder() {
    return std::string(g_get_user_cache_dir()) + "/thumbnails";
}

}  // namespace

struct ThumbnailCache::Impl {
    Impl(std::shared_ptr<zk::fp::ThumbnailProviding> p, ThumbnailCacheOptions o)
        : provider(std::move(p)), options(std::move(o)) {
        // The corrected values keep the worker going: with a batch size of 0 run() would take
        // nothing off the queue and spin, and a rate of 0 would mean dividing by zero in
        // process().
        if (options.folder.empty()) options.folder = defaultFolder();
        if (options.batchSize == 0) options.batchSize = 1;
        if (options.perSecond <= 0) options.perSecond = 1;
    }

    const std::shared_ptr<zk::fp::ThumbnailProviding> provider;
    ThumbnailCacheOptions options;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::deque<ThumbnailRequest> queue;
    // Set under the same lock that empties the queue, so waitUntilIdle() cannot take a batch still
    // in work for idleness.
    bool busy = false;  // a batch is being checked, fetched or written
    bool stopping = false;
    std::shared_ptr<zk::Progress> inFlight;
    std::thread worker;

    // The thumbnail in the cache is current for this file.
    bool current(const ThumbnailRequest& r, const std::string& uri) const {
        auto png = readSmallFile(thumbnailPath(options.folder, "large", r.localPath));
        if (!png) return false;
        auto texts = textChunks(*png);
        if (!texts) return false;
        auto u = texts->find("Thumb::URI");
        auto m = texts->find("Thumb::MTime");
        return u != texts->end() && m != texts->end() && u->second == uri &&
               m->second == std::to_string(r.mtimeSeconds);
    }

    // Held by a shared pointer in fetch() and in both callbacks, because a provider may still
    // answer after fetch() has given up waiting.
    struct Batch {
        std::mutex mutex;  // guards images and done
        std::condition_variable changed;
        std::vector<std::pair<std::string, zk::Data>> images;
        bool done = false;
    };

    // Asks the provider for one batch; the images that came within the
    // deadline.
    std::vector<std::pair<std::string, zk::Data>> fetch(std::vector<zk::fp::ItemIdentifier> ids) {
        auto batch = std::make_shared<Batch>();
        auto progress = provider->fetchThumbnails(
            std::move(ids), zk::fp::Size{256, 256},
            [batch](zk::fp::ItemIdentifier id, std::optional<zk::Data> image,
                    std::optional<zk::PlatformError>) {
                if (!image) return;
                std::lock_guard lock(batch->mutex);
                batch->images.emplace_back(id.rawValue, std::move(*image));
            },
            [batch](std::optional<zk::PlatformError>) {
                std::lock_guard lock(batch->mutex);
                batch->done = true;
                batch->changed.notify_all();
            });
        {
            std::lock_guard lock(mutex);
            inFlight = progress;
            // The destructor may have set stopping before inFlight was filled and so found nothing
            // to cancel. As both sides hold mutex, either it sees the progress or this line sees
            // stopping.
            if (stopping) progress->cancel();
        }
        std::unique_lock lock(batch->mutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(kBatchDeadlineSeconds);
        if (!batch->changed.wait_until(lock, deadline, [&] { return batch->done; })) {
            // Cancelling may run the completion handler on this very thread, and that handler
            // locks batch->mutex. The provider then has 5 more seconds to finish; after that the
            // images already here are used.
            lock.unlock();
            progress->cancel();
            lock.lock();
            batch->changed.wait_for(lock, std::chrono::seconds(5), [&] { return batch->done; });
        }
        {
            std::lock_guard guard(mutex);
            inFlight.reset();
        }
        return std::move(batch->images);
    }

    void write(const ThumbnailRequest& r, const std::string& uri, const zk::Data& image) {
        const std::vector<std::pair<std::string, std::string>> texts{
            {"Thumb::URI", uri},
            {"Thumb::MTime", std::to_string(r.mtimeSeconds)},
            {"Software", "zolvin-finder"},
        };
        for (const auto& size : kSizes) {
            auto png = pngOf(image, size.side);
            auto tagged = png ? withText(*png, texts) : std::nullopt;
            if (!tagged) {
                // Nothing is written for this size or those after it, so the large thumbnail does
                // not become current and a later request tries again.
                log().info("a thumbnail could not be converted");
                return;
            }
            const std::string folder = options.folder + "/" + size.name;
            makeFolder(folder);
            if (!writeAtomically(thumbnailPath(options.folder, size.name, r.localPath), *tagged))
                log().error("cannot write a thumbnail: %{public}s", std::strerror(errno));
        }
    }

    void run() {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            // The rate bound: a batch of n waits n / perSecond after the last.
            if (changed.wait_until(lock, next, [&] { return stopping; })) return;
            // Only stopping ends the wait for the rate early, so requests that arrive meanwhile
            // can still join this batch.
            std::vector<ThumbnailRequest> batch;
            while (!queue.empty() && batch.size() < options.batchSize) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            busy = true;
            lock.unlock();
            process(std::move(batch), next);
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    void process(std::vector<ThumbnailRequest> batch, std::chrono::steady_clock::time_point& next) {
        makeFolder(options.folder);
        std::unordered_map<std::string, std::pair<ThumbnailRequest, std::string>> byId;
        std::vector<zk::fp::ItemIdentifier> ids;
        for (auto& r : batch) {
            if (!wanted(r.localPath)) continue;
            std::string uri = uriOf(r.localPath);
            // Of several requests with one identifier in a batch, the first that needs a thumbnail
            // is kept.
            if (uri.empty() || current(r, uri) || byId.contains(r.identifier)) continue;
            ids.emplace_back(r.identifier);
            std::string key = r.identifier;
            byId.emplace(std::move(key), std::make_pair(std::move(r), std::move(uri)));
        }
        if (ids.empty()) return;
        // A batch that asks for nothing leaves next alone and costs no waiting. Otherwise 20
        // identifiers at 10 per second put the next batch 2 seconds from now; the time the fetch
        // takes counts towards that.
        next =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(ids.size()) / options.perSecond));
        for (const auto& [id, image] : fetch(std::move(ids))) {
            auto it = byId.find(id);
            if (it != byId.end()) write(it->second.first, it->second.second, image);
        }
    }
};

ThumbnailCache::ThumbnailCache(std::shared_ptr<zk::fp::ThumbnailProviding> provider,
                               ThumbnailCacheOptions options)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(options))) {
    // Started once Impl is complete. The thread may use a plain pointer because the destructor
    // joins it before impl_ is released.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

ThumbnailCache::~ThumbnailCache() {
    std::shared_ptr<zk::Progress> inFlight;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        inFlight = impl_->inFlight;
        impl_->changed.notify_all();
    }
    // Cancelled without the lock, which the worker needs to finish fetch(). Requests still queued
    // are dropped.
    if (inFlight) inFlight->cancel();
    impl_->worker.join();
}

void ThumbnailCache::request(std::vector<ThumbnailRequest> requests) {
    std::lock_guard lock(impl_->mutex);
    // The oldest requests give way: with a limit of 3, adding d to a, b, c leaves b, c, d.
    for (auto& r : requests) impl_->queue.push_back(std::move(r));
    while (impl_->queue.size() > impl_->options.queueLimit) impl_->queue.pop_front();
    impl_->changed.notify_all();
}

bool ThumbnailCache::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->queue.empty() && !impl_->busy; });
}

std::string ThumbnailCache::thumbnailPath(const std::string& folder, const std::string& size,
                                          const std::string& localPath) {
    // The name is the MD5 of the URI, not of the path, so the same file reached by another path
    // has another thumbnail.
    return folder + "/" + size + "/" + md5(uriOf(localPath)) + ".png";
}

}  // namespace zk::host
