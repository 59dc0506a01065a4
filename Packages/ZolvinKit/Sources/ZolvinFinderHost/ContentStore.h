#pragma once
// The host's cache of file contents: one file per content version under the
// cache folder, filled through the provider and read by the FUSE operations.
//
// A content is fetched in chunks when the provider can fetch pieces
// (zk::fp::PartialContentFetching), otherwise as a whole through
// fetchContents. Either way a read waits only until the bytes it covers are
// in the cache file, and one transfer serves every reader of the same bytes.
// Fetched pieces land in the cache's own temporary folder, on the same file
// system as the cache files.
//
// Thread-safe: every method may be called from any thread, at the same time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileProvider/ReplicatedExtension.h"

namespace zk::host {

struct ContentKey {
    std::string identifier;
    std::string contentVersion;
    std::uint64_t size = 0;
};

struct TransferStatus {
    std::string identifier;
    std::uint64_t done = 0, total = 0;
};

struct ContentStats {
    std::uint64_t bytesUsed = 0, limit = 0;
    std::vector<TransferStatus> transfers;
};

// Tuning of the chunked path; the defaults suit a service on loopback.
struct ContentStoreOptions {
    // The unit of the map of present bytes, and the size of the pieces a
    // waiting reader asks for; a power of two.
    std::uint64_t chunkSize = std::uint64_t{1} << 20;
    // Chunks kept in flight ahead of a reader that reads sequentially...
    unsigned readaheadChunks = 32;
    // ...asked for this many at a time.
    unsigned readaheadSpan = 16;
    // Threads that finish transfers and call the read completions.
    unsigned threads = 2;
    // A read still waiting after `quiet` asks the phone for its anchor, with
    // `probe` to answer; a phone that cannot fails the reads waiting since
    // before the probe with EHOSTDOWN and their transfers are cancelled (a
    // phone that accepts connections and answers nothing would otherwise
    // hold them until the transfer's idle limit).
    std::chrono::milliseconds quiet{400};
    std::chrono::milliseconds probe{400};
};

class ContentStore {
  public:
    // folder: $XDG_CACHE_HOME/zolvin-finder/DOMAIN, created 0700 when missing
    // (files 0600). Complete contents left there by an earlier run are kept
    // and served; partial ones are removed. Throws zk::PlatformError when the
    // folder cannot be made or read.
    ContentStore(std::shared_ptr<zk::fp::ReplicatedExtension> extension, std::string folder,
                 std::uint64_t limitBytes, ContentStoreOptions options = {});
    // Cancels the transfers and fails the reads still waiting (EINTR); every
    // completion has been called when it returns.
    ~ContentStore();
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // The folder the domain's manager must give as its temporary directory,
    // so that fetched files reach the cache by a rename.
    const std::string& temporaryFolder() const;

    // An open content: pinned (never evicted) while the handle lives.
    class Handle;
    // Never blocks on the network (nor on another reader).
    std::shared_ptr<Handle> open(const ContentKey& key);

    // Calls done exactly once, from a thread of the store (never inline, but
    // see ReadAnswer), with (0, fd) once bytes [offset, min(offset+length, size)) are in the
    // cache file `fd` (valid for the duration of the call; read them with
    // pread or splice at `offset`), or (errno, -1): EHOSTDOWN when the phone
    // cannot be reached, ENOENT when the item is gone, ESTALE when the phone
    // holds another version than the handle's, EINTR when cancelled, EIO
    // otherwise. A read past the end is answered at once with the fd.
    // With inlineWhenPresent, bytes that are all in the cache file already
    // are answered on the calling thread, before read returns (after the
    // fetches the read plans have started): a reader that follows the
    // read-ahead costs no hand-over to another thread.
    enum class ReadAnswer { later, inlineWhenPresent };
    void read(const std::shared_ptr<Handle>& handle, std::uint64_t offset, std::uint64_t length,
              std::function<void(int error, int fd)> done, ReadAnswer when = ReadAnswer::later);

    // The bytes of `path` are this version (a file the host just sent to the
    // phone): they join the cache as a complete content, copied or linked,
    // in place of what the cache held under that key. False when they could
    // not be taken.
    bool adopt(const ContentKey& key, const std::string& path);

    // The whole of this version is in the cache.
    bool isCached(const ContentKey& key) const;
    // The item is gone from the phone: its contents are dropped (files of
    // open handles once they close) and its transfers cancelled.
    void forget(const std::string& identifier);
    ContentStats stats() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zk::host
