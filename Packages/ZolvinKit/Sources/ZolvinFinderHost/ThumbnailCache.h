#pragma once
// Puts the phone's thumbnails of images and videos into the freedesktop
// thumbnail cache, so that file managers show previews of files in the mount
// without reading them.
//
// For a file at PATH (its path in the mount) the cache holds
// FOLDER/{normal,large}/MD5(URI).png, URI = g_filename_to_uri(PATH), with the
// text chunks Thumb::URI (the URI) and Thumb::MTime (the file's st_mtime in
// whole seconds): exactly what GLib compares before it trusts a thumbnail.
// Folders are made 0700, files 0600, each written under a temporary name and
// renamed into place.
//
// One thread of its own asks the provider in batches, at a bounded rate, and
// writes the files; request() only queues. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

struct ThumbnailRequest {
    std::string identifier;
    std::string localPath;  // the file's path in the mount
    std::int64_t mtimeSeconds = 0;
};

struct ThumbnailCacheOptions {
    // The thumbnail cache; empty means $XDG_CACHE_HOME/thumbnails (GLib's
    // user cache folder).
    std::string folder;
    // Identifiers per fetchThumbnails call.
    std::size_t batchSize = 16;
    // At most this many thumbnails asked for per second.
    double perSecond = 40;
    // Requests waiting beyond this many drop the oldest.
    std::size_t queueLimit = 10000;
};

class ThumbnailCache {
  public:
    explicit ThumbnailCache(std::shared_ptr<zk::fp::ThumbnailProviding> provider,
                            ThumbnailCacheOptions options = {});
    // Cancels the batch in flight and joins the thread.
    ~ThumbnailCache();
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    // Queues the files and returns at once. Files whose name does not say
    // image or video, and files whose thumbnail in the cache is already
    // current, are skipped (on the cache's thread).
    void request(std::vector<ThumbnailRequest> requests);

    // True once nothing is queued or being fetched; false when `timeout`
    // passes first. For tests and for leaving in order.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // The thumbnail of a path at a size ("normal" or "large") in a cache
    // folder.
    static std::string thumbnailPath(const std::string& folder, const std::string& size,
                                     const std::string& localPath);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zk::host
