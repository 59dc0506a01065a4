#include "URLLoading/URLSession.h"

#include "Foundation/FileDescriptor.h"
#include "Foundation/UUID.h"
#include "Tasks/Futex.h"
#include "Tasks/SerialQueue.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zk {

namespace {

// Large buffers: libcurl's defaults (16 KiB down, 64 KiB up) cost a large
// share of loopback throughput.
constexpr long kDownloadBufferSize = 512 * 1024;
constexpr long kUploadBufferSize = 2 * 1024 * 1024;
// Room left past the end of a body kept in memory whose length was
// announced: a JSON parser that reads in place (simdjson) needs 64 bytes.
constexpr std::size_t kBodyPadding = 64;
// Upper bound of one wait of the session thread while no transfer runs.
constexpr int kPollMilliseconds = 1000;
// How often idle limits are checked while transfers run: the precision of a
// timeout.
constexpr auto kIdleCheckInterval = std::chrono::milliseconds(50);
using Clock = std::chrono::steady_clock;

class HeaderList {
  public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    HeaderList& operator=(HeaderList&& other) noexcept {
        if (this != &other) {
            clear();
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    ~HeaderList() { clear(); }
    bool append(const std::string& line) {
        auto next = curl_slist_append(list_, line.c_str());
        if (!next) return false;
        list_ = next;
        return true;
    }
    void clear() {
        if (list_) curl_slist_free_all(std::exchange(list_, nullptr));
    }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// The options of a request that configure() last set on a handle: a kept
// handle keeps its options, so only those that differ are set again.
struct AppliedOptions {
    std::string url;
    std::string method;  // of a request without a body; empty: none set yet
    void* context = nullptr;
    curl_slist* headers = nullptr;
    long noProgress = -1;
    long connectMilliseconds = -1;
    curl_off_t maximumFileSize = -1;
};

// A curl easy handle, its error buffer, and the request headers it was last
// given with the list built from them: a handle kept for the next data task
// keeps all three, so that a request with the same headers (the client's
// token) builds no list, and the options it was last given. Its state is
// held in one place of its own: moving the handle moves a pointer.
class EasyHandle {
  public:
    struct State {
        explicit State(CURL* h) : handle(h) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() { curl_easy_cleanup(handle); }

        CURL* const handle;
        // curl's text of the handle's last failure (its error buffer, set
        // with the fixed options).
        char errorText[CURL_ERROR_SIZE] = {};
        // The request's own headers `headers` was built from (plus the
        // platform's); empty with no list.
        std::vector<std::pair<std::string, std::string>> headerFields;
        HeaderList headers;
        // The options every task sets alike are in place.
        bool hasFixedOptions = false;
        AppliedOptions applied;
    };

    EasyHandle() = default;
    explicit EasyHandle(CURL* handle) {
        if (handle) state_ = std::make_unique<State>(handle);
    }
    CURL* get() const { return state_ ? state_->handle : nullptr; }
    // Only on a handle that get() shows is there.
    State* operator->() const { return state_.get(); }

  private:
    std::unique_ptr<State> state_;
};

// Handles of finished data tasks kept for the next ones: making a handle
// costs allocations that a short request notices.
constexpr std::size_t kIdleHandlesKept = 64;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool carriesLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool startsWithHTTPScheme(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    return url.size() >= scheme.size() && headerNameEquals(url.substr(0, scheme.size()), scheme);
}

URLError::Code codeFor(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            return URLError::cannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError::cannotFindHost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::timedOut;
        // The scheme was checked before; this is an HTTP/0.9 or other
        // answer that is not HTTP/1.x.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::badServerResponse;
        case CURLE_URL_MALFORMAT:
            return URLError::badURL;
        case CURLE_WRITE_ERROR:
            return URLError::cannotWriteToFile;
        case CURLE_READ_ERROR:
            return URLError::cannotOpenFile;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return URLError::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return URLError::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::cancelled;
        default:
            return URLError::unknown;
    }
}

URLError::Code codeForOpen(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return URLError::fileDoesNotExist;
        case EACCES:
        case EPERM:
            return URLError::noPermissionsToReadFile;
        case EISDIR:
            return URLError::fileIsDirectory;
        default:
            return URLError::cannotOpenFile;
    }
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

enum class Kind { data, download, upload };
class FileRelay;

// What is made ready on the pool before a transfer starts: the upload's
// opened source, or the download's file.
struct Prepared {
    FileDescriptor file;
    // The download file's name while it has one (made where the file system
    // cannot make an unnamed file); removed with this object unless taken.
    std::string namedPath;
    std::string folder;    // where a download's unnamed file is to be named
    curl_off_t size = -1;  // the upload's length
    std::optional<URLError> failure;

    Prepared() = default;
    Prepared(Prepared&& other) noexcept { *this = std::move(other); }
    Prepared& operator=(Prepared&& other) noexcept {
        if (this == &other) return *this;
        removeName();
        file = std::move(other.file);
        namedPath = std::exchange(other.namedPath, std::string());
        folder = std::move(other.folder);
        size = other.size;
        failure = std::move(other.failure);
        return *this;
    }
    ~Prepared() { removeName(); }
    void removeName() {
        if (!namedPath.empty()) ::unlink(std::exchange(namedPath, std::string()).c_str());
    }
};

// A data() task as the awaiting coroutine's frame holds it: the request,
// taken by the network thread when it starts the task, and where the outcome
// goes (the request comes back with it, to be freed where it was made). The
// network thread fills it in and posts the coroutine to its pool, and
// touches neither afterwards.
struct HandOver {
    URLRequest request;
    std::coroutine_handle<> handle;
    ThreadPool* pool = nullptr;
    std::optional<Data> body;
    std::optional<HTTPURLResponse> response;
    std::optional<URLError> error;
};

// One task's state. The kind, request, paths and progress are fixed at
// creation (the request's URL moves to the response when the task ends).
// Every other member is touched only on the network thread until the task
// has ended (phase ended), then only by its delivery.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(SessionEngine& owner, Kind k, URLRequest r, HandOver* to = nullptr)
        : engine(owner),
          kind(k),
          request(std::move(r)),
          handOver(to),
          progress(to ? nullptr : Progress::make(-1)) {}

    SessionEngine& engine;
    const Kind kind;
    URLRequest request;
    std::string uploadPath;
    std::string downloadFolder;  // empty: the system's temporary folder
    // A placed download: the caller's file (until the task starts), where its
    // body goes, what is told as it lands, and where it went.
    bool placed = false;
    FileDescriptor placedFile;
    PlaceBody place;
    BodyWritten written;
    std::optional<BodyPlacement> placement;
    // A data() task's: its outcome is handed over to the awaiting coroutine
    // on the network thread (it only posts the coroutine), and there is no
    // handler, no URLSessionTask and no progress (nobody could see it).
    HandOver* handOver = nullptr;
    DataTaskHandler dataHandler;
    DownloadTaskHandler downloadHandler;
    const std::shared_ptr<Progress> progress;  // none for a hand-over
    std::atomic<bool> resumed{false};

    enum class Phase { created, running, ended };
    Phase phase = Phase::created;
    std::size_t runningIndex = 0;  // its place in the engine's running_
    EasyHandle easy;
    HTTPURLResponse response;
    bool sawStatusLine = false;
    std::size_t headerBytes = 0;
    std::size_t maximumBody = 0;
    Data body;
    Prepared prepared;  // the download's file, or the upload's source
    // Moves the file's bytes on the pool while the transfer runs.
    std::shared_ptr<FileRelay> relay;
    curl_off_t readSoFar = 0;                    // bytes of the upload's source read
    std::optional<URLError::Code> localFailure;  // a failure of our own
    std::string localDetail;
    curl_off_t reportedTotal = -1;
    curl_off_t reportedCompleted = -1;
    curl_off_t sentSoFar = -1;
    // The idle limit: the task times out when nothing moved for this long.
    Clock::duration idleLimit{};
    Clock::time_point lastActivity{};
};

namespace {

// Opens the upload's source without blocking: O_NONBLOCK keeps a FIFO's open
// from waiting for a writer, and anything but a regular file is refused.
Prepared openSource(const std::string& path) {
    Prepared p;
    p.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (p.file.get() < 0 || ::fstat(p.file.get(), &st) != 0) {
        p.failure = URLError(codeForOpen(errno));
    } else if (S_ISDIR(st.st_mode)) {
        p.failure = URLError(URLError::fileIsDirectory);
    } else if (!S_ISREG(st.st_mode)) {
        p.failure = URLError(URLError::cannotOpenFile, "not a regular file");
    } else {
        p.size = st.st_size;
        int flags = ::fcntl(p.file.get(), F_GETFL);
        if (flags >= 0) ::fcntl(p.file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return p;
}

// Makes the download's file in the folder: unnamed (O_TMPFILE) where the file
// system can, so that nothing is left behind if the process dies; else a
// hidden named file.
Prepared makeDownloadFile(std::string folder) {
    Prepared p;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec).string();
        if (ec) folder = "/tmp";
    }
    p.file.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (p.file.get() >= 0) {
        p.folder = std::move(folder);
        return p;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        p.failure = URLError(URLError::cannotCreateFile);
        return p;
    }
    std::string pattern = (std::filesystem::path(folder) / ".zk-download-XXXXXX").string();
    // mkstemp creates the file with mode 0600 and O_EXCL.
    p.file.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (p.file.get() < 0)
        p.failure = URLError(URLError::cannotCreateFile);
    else
        p.namedPath = std::move(pattern);
    return p;
}

// Gives the unnamed file a fresh hidden name in its folder and returns it.
std::optional<std::string> nameUnnamedFile(int fd, const std::string& folder) {
    std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name =
            (std::filesystem::path(folder) / (".zk-download-" + randomUUIDString())).string();
        if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return name;
        // Without /proc, only a process allowed to open files by handle may
        // name them from the descriptor itself.
        if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
            return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Moves a transfer's file bytes on the shared pool, so that a disk that
// stalls holds up only its own transfer, never the network thread. A
// download's bytes are queued here by the network thread and written in
// order by one piece of pool work at a time; an upload's are read ahead by
// the pool and taken by the network thread. At most kRelayLimit bytes wait
// in memory (plus what one callback of curl hands over); beyond that, or with
// nothing read yet, the transfer pauses, and the relay has the session resume
// it once the pool has caught up. An upload's relay owns the file's
// descriptor, so pool work that is stuck in a read (a stalled disk or mount)
// never holds up the end of an upload that no longer needs it. A download's
// relay writes through the transfer's descriptor, which the transfer closes
// before its handler once no pool work writes any more: when the handler
// runs, nothing of the session's holds the file open (the file system
// holding it can be unmounted).
class FileRelay : public std::enable_shared_from_this<FileRelay> {
  public:
    static constexpr std::size_t kChunk = 512 << 10;
    static constexpr std::size_t kRelayLimit = 4 << 20;

    // `resume` is called on the pool, with no lock held, to have the paused
    // transfer resumed (never once the transfer has ended). An upload reads
    // `toRead` bytes from the file it hands over (`owned`, `fd` its
    // descriptor); a download has -1 and no `owned`, and is written through
    // `fd` from `start` on, `written` (when given) told after each write how
    // many bytes from `start` are in the file.
    FileRelay(FileDescriptor owned, int fd, curl_off_t toRead, std::function<void()> resume,
              off_t start = 0, BodyWritten written = nullptr)
        : file_(std::move(owned)),
          fd_(fd),
          writing_(toRead < 0),
          readLeft_(std::max<curl_off_t>(toRead, 0)),
          resume_(std::move(resume)),
          start_(start),
          written_(std::move(written)),
          offset_(start) {}

    // Network thread, download: takes all n bytes or none.
    enum class Offer { taken, full, failed };
    Offer offer(const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        if (error_ != 0) return Offer::failed;
        if (pending_ >= kRelayLimit) {
            paused_ = true;
            return Offer::full;
        }
        pending_ += n;
        while (n > 0) {
            if (filling_.capacity() == 0) filling_ = spareBuffer();
            std::size_t part = std::min(n, kChunk - filling_.size());
            filling_.insert(filling_.end(), data, data + part);
            data += part;
            n -= part;
            if (filling_.size() == kChunk) queue_.push_back(std::exchange(filling_, {}));
        }
        startWork();
        return Offer::taken;
    }

    // Network thread, upload: copies up to `size` bytes read ahead and
    // returns the count, or 0 when nothing is ready yet (the transfer is to
    // pause). After a read error, or a file that ended before its length, -1
    // with `error` set (0 for the short file).
    ssize_t take(char* out, std::size_t size, int& error) {
        std::lock_guard lock(mutex_);
        std::size_t copied = 0;
        while (copied < size && !queue_.empty()) {
            auto& front = queue_.front();
            std::size_t n = std::min(size - copied, front.size() - frontTaken_);
            std::memcpy(out + copied, front.data() + frontTaken_, n);
            copied += n;
            frontTaken_ += n;
            if (frontTaken_ == front.size()) {
                recycle(std::move(front));
                queue_.pop_front();
                frontTaken_ = 0;
            }
        }
        pending_ -= copied;
        if (copied == 0 && queue_.empty() && !working_ && readMore()) {
            // Nothing read ahead and no pool work: bytes already in the page
            // cache are read here, straight into curl's buffer, without
            // waiting (RWF_NOWAIT fails rather than wait for the disk); only
            // the rest goes through the pool.
            std::size_t want = static_cast<std::size_t>(
                std::min<curl_off_t>(readLeft_, static_cast<curl_off_t>(size)));
            if (auto r = readCached(out, want); r > 0) return r;
        }
        if (copied == 0 && (error_ != 0 || endedEarly_)) {
            error = error_;
            return -1;
        }
        if (copied == 0) paused_ = true;
        startWork();
        return static_cast<ssize_t>(copied);
    }

    // Network thread, once the transfer has ended: `done` gets the first
    // write or read error (0 for none), on the pool or here at once. A
    // download's queued bytes are written first, unless `discard` (they are
    // dropped), and `done` waits until no pool work writes to its file any
    // more. An upload's `done` is called at once, even while pool work is
    // still stuck in a read (the relay owns the upload's file).
    void finish(bool discard, std::function<void(int error)> done) {
        int error = 0;
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            if (discard || !writing_) {
                queue_.clear();
                filling_ = {};
            } else if (!filling_.empty()) {
                queue_.push_back(std::exchange(filling_, {}));
            }
            startWork();
            if (working_ && writing_) {
                done_ = std::move(done);
                return;
            }
            error = error_;
        }
        done(error);
    }

    // Network thread, upload: starts reading before curl asks.
    void readAhead() {
        std::lock_guard lock(mutex_);
        startWork();
    }

  private:
    // Buffers a relay let go, for the next relays: a fresh buffer costs a
    // mapping and a fault per page, and a download in pieces makes a relay
    // per piece. Holds as many as two relays fill.
    struct SharedSpares {
        std::mutex mutex;
        std::vector<std::vector<char>> buffers;
        static constexpr std::size_t kLimit = 2 * kRelayLimit / kChunk;
    };
    static SharedSpares& sharedSpares() {
        static auto* spares = new SharedSpares;  // used by relays until exit
        return *spares;
    }

  public:
    ~FileRelay() {
        if (filling_.capacity() == kChunk) spare_.push_back(std::move(filling_));
        for (auto& b : queue_)
            if (b.capacity() == kChunk) spare_.push_back(std::move(b));
        auto& shared = sharedSpares();
        std::lock_guard lock(shared.mutex);
        for (auto& b : spare_) {
            if (shared.buffers.size() >= SharedSpares::kLimit) break;
            shared.buffers.push_back(std::move(b));
        }
    }

  private:
    std::vector<char> spareBuffer() {
        std::vector<char> buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        } else {
            auto& shared = sharedSpares();
            std::lock_guard lock(shared.mutex);
            if (!shared.buffers.empty()) {
                buffer = std::move(shared.buffers.back());
                shared.buffers.pop_back();
            }
        }
        buffer.clear();
        buffer.reserve(kChunk);
        return buffer;
    }
    // A buffer of `size` bytes to read into: a recycled chunk keeps its
    // length, so only what it grows by is zeroed (not 512 KiB per read).
    std::vector<char> readBuffer(std::size_t size) {
        std::vector<char> buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        buffer.resize(size);
        return buffer;
    }
    void recycle(std::vector<char> buffer) {
        // As many as the limit lets wait: a fresh buffer costs a mapping and
        // a fault per page.
        if (spare_.size() < kRelayLimit / kChunk) spare_.push_back(std::move(buffer));
    }

    // Under mutex_, network thread: reads what the page cache holds at the
    // upload's offset without waiting for the disk. 0 when that would wait
    // (or the file system cannot tell); the file's end or an error is
    // recorded for take() to report.
    ssize_t readCached(char* out, std::size_t size) {
        if (!readCachedWorks_ || size == 0) return 0;
        iovec vector{out, size};
        ssize_t r;
        do {
            r = ::preadv2(fd_, &vector, 1, offset_, RWF_NOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            offset_ += r;
            readLeft_ -= r;
            return r;
        }
        if (r == 0) {
            endedEarly_ = true;
        } else if (errno == EOPNOTSUPP || errno == EINVAL) {
            readCachedWorks_ = false;
        } else if (errno != EAGAIN) {
            error_ = errno;
        }
        return 0;
    }

    // Under mutex_: whether the upload has more to read and room for a chunk.
    // Reading on as soon as a chunk fits keeps curl, which takes up to its
    // whole upload buffer at once, from finding the relay empty.
    bool readMore() const {
        return !finishing_ && readLeft_ > 0 && error_ == 0 && !endedEarly_ &&
               pending_ + kChunk <= kRelayLimit;
    }

    // Under mutex_: posts the pool work when it has something to do and none
    // runs.
    void startWork() {
        if (working_) return;
        bool needed = writing_ ? !queue_.empty() && error_ == 0 : readMore();
        if (!needed) return;
        working_ = true;
        ThreadPool::shared().post([relay = shared_from_this()] { relay->work(); });
    }

    // One step of pool work: writes or reads one chunk. Under mutex_, which
    // it releases around the system call. False when there is no more to do.
    bool step(std::unique_lock<std::mutex>& lock) {
        if (writing_) {
            if (queue_.empty() || error_ != 0) return false;
            std::vector<char> chunk = std::move(queue_.front());
            queue_.pop_front();
            // Only this work changes the offset, and only one runs at a time.
            const off_t at = offset_;
            lock.unlock();
            int error = pwriteFull(fd_, chunk.data(), chunk.size(), at) < 0 ? errno : 0;
            if (error == 0 && written_)
                written_(static_cast<std::uint64_t>(start_),
                         static_cast<std::uint64_t>(at - start_) + chunk.size());
            lock.lock();
            offset_ += static_cast<off_t>(chunk.size());
            pending_ -= chunk.size();
            recycle(std::move(chunk));
            if (error != 0) {
                error_ = error;
                queue_.clear();
                pending_ = filling_.size();
            }
            return true;
        }
        if (!readMore()) return false;
        std::vector<char> chunk = readBuffer(static_cast<std::size_t>(
            std::min<curl_off_t>(readLeft_, static_cast<curl_off_t>(kChunk))));
        lock.unlock();
        ssize_t r = preadFull(fd_, chunk.data(), chunk.size(), offset_);
        int error = r < 0 ? errno : 0;
        lock.lock();
        if (r < 0) {
            error_ = error != 0 ? error : EIO;
        } else if (static_cast<std::size_t>(r) < chunk.size()) {
            endedEarly_ = true;
        }
        if (r > 0 && !finishing_) {
            chunk.resize(static_cast<std::size_t>(r));
            offset_ += r;
            readLeft_ -= r;
            pending_ += static_cast<std::size_t>(r);
            queue_.push_back(std::move(chunk));
        }
        return true;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            bool more = step(lock);
            // A paused transfer goes on once there is room (download) or
            // something to send (upload), or to see a failure.
            bool ready = error_ != 0 || endedEarly_ ||
                         (writing_ ? pending_ <= kRelayLimit / 2 : !queue_.empty());
            if (paused_ && ready && !finishing_) {
                paused_ = false;
                lock.unlock();
                resume_();
                lock.lock();
            }
            if (!more) break;
        }
        working_ = false;
        auto done = std::exchange(done_, nullptr);
        int error = error_;
        lock.unlock();
        if (done) done(error);
    }

    std::mutex mutex_;           // guards everything below but the constants
    const FileDescriptor file_;  // an upload's file; a download's is the transfer's
    const int fd_;
    const bool writing_;   // a download's file; else an upload's
    curl_off_t readLeft_;  // bytes of the upload still to read
    const std::function<void()> resume_;
    const off_t start_;
    const BodyWritten written_;
    off_t offset_ = 0;
    std::deque<std::vector<char>> queue_;  // to write, or read and not yet sent
    std::size_t frontTaken_ = 0;           // bytes of queue_'s front already sent
    std::vector<char> filling_;            // the download's chunk being filled
    std::vector<std::vector<char>> spare_;
    std::size_t pending_ = 0;  // bytes held in queue_ and filling_
    bool working_ = false;     // pool work runs
    bool paused_ = false;      // the transfer waits for this relay
    bool finishing_ = false;
    bool endedEarly_ = false;      // the upload's file ended before its length
    bool readCachedWorks_ = true;  // RWF_NOWAIT reads are supported
    int error_ = 0;
    std::function<void(int)> done_;
};

class SessionEngine {
  public:
    explicit SessionEngine(URLSessionConfiguration configuration) : configuration_(configuration) {
        initCurlOnce();
        multi_ = curl_multi_init();
        wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wakeFd_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { run(); });
    }
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;
    ~SessionEngine() {
        post(Command::stop, nullptr);
        thread_.join();
        curl_multi_cleanup(multi_);
        // Every task has ended; their files are let go and their handlers
        // run before the engine goes.
        {
            std::unique_lock lock(mutex_);
            relaysFinished_.wait(lock, [this] { return finishingRelays_ == 0; });
        }
        callbacks_.waitUntilIdle();
    }

    enum class Command { start, startHandOver, cancel, cancelAll, stop, unpause };
    void post(Command command, std::shared_ptr<Transfer> transfer) {
        post({command, std::move(transfer), nullptr, nullptr});
    }
    void post(Command command, std::shared_ptr<Transfer> transfer, Prepared prepared) {
        post({command, std::move(transfer), std::make_unique<Prepared>(std::move(prepared)),
              nullptr});
    }
    // Starts a data() task. Its state is made, and let go, on the network
    // thread: only the request and the outcome cross between threads.
    void startHandOver(HandOver& to) { post({Command::startHandOver, nullptr, nullptr, &to}); }

    // Starts the task once: a task with a file has it made ready on the pool
    // first.
    void resume(const std::shared_ptr<Transfer>& t) {
        if (t->resumed.exchange(true)) return;
        if (t->kind == Kind::data) return post(Command::start, t);
        if (t->placed) {
            // The caller's file is open already: nothing to prepare.
            Prepared p;
            p.file = std::move(t->placedFile);
            if (p.file.get() < 0) p.failure = URLError(URLError::cannotOpenFile);
            return post(Command::start, t, std::move(p));
        }
        ThreadPool::shared().post([t] {
            Prepared p = t->kind == Kind::upload ? openSource(t->uploadPath)
                                                 : makeDownloadFile(t->downloadFolder);
            t->engine.post(Command::start, t, std::move(p));
        });
    }

  private:
    struct Order {
        Command command;
        std::shared_ptr<Transfer> transfer;
        std::unique_ptr<Prepared> prepared;  // a start's, for a task with a file
        HandOver* handOver;                  // a startHandOver's
    };
    void post(Order order) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(order));
            hasCommands_.store(true, std::memory_order_seq_cst);
        }
        wakeThread();
    }

    void run();
    void wakeThread();
    void start(const std::shared_ptr<Transfer>& t, std::unique_ptr<Prepared> prepared);
    void addRunning(const std::shared_ptr<Transfer>& t);
    std::shared_ptr<Transfer> removeRunning(Transfer& t);
    bool configure(Transfer& t);
    void end(const std::shared_ptr<Transfer>& t, CURLcode rc);
    void detach(Transfer& t);
    void endWith(const std::shared_ptr<Transfer>& t, URLError error);
    void deliver(const std::shared_ptr<Transfer>& t, std::optional<URLError> error);
    void postHandler(const std::shared_ptr<Transfer>& t, std::optional<URLError> error);
    void endIdleTransfers();
    EasyHandle acquireHandle(Kind kind);
    void recycle(Transfer& t);

    static size_t onHeader(char* data, size_t size, size_t count, void* context);
    static void placeBody(Transfer& t);
    static size_t onWrite(char* data, size_t size, size_t count, void* context);
    static size_t onRead(char* data, size_t size, size_t count, void* context);
    static int onProgress(void* context, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);

    const URLSessionConfiguration configuration_;
    CURLM* multi_ = nullptr;
    // Readable when a command was posted while the thread polled the
    // sockets: cheaper than curl_multi_wakeup's socket pair (one write, one
    // read).
    FileDescriptor wakeFd_;
    std::mutex mutex_;  // guards commands_ and finishingRelays_
    // Ended transfers whose file relay has not finished yet (under mutex_).
    std::size_t finishingRelays_ = 0;
    std::condition_variable relaysFinished_;
    // Set with commands_ under mutex_; read without it only as a hint.
    std::atomic<bool> hasCommands_{false};
    // Where the session thread sleeps, or is about to: kAwake, kWaiting (on
    // this word, a futex, while no transfer runs) or kPolling (in
    // curl_multi_poll, woken through wakeFd_). With hasCommands_ it forms a
    // handshake (both sides store theirs, then read the other's,
    // sequentially consistent): either a post sees the thread asleep and
    // wakes it, or the thread sees the command and does not sleep.
    static constexpr std::uint32_t kAwake = 0, kWaiting = 1, kPolling = 2;
    std::atomic<std::uint32_t> sleep_{kAwake};
    std::vector<Order> commands_;
    // Session thread only: the tasks whose easy handle is in the multi
    // handle, in no order (each knows its index).
    std::vector<std::shared_ptr<Transfer>> running_;
    Clock::time_point lastIdleCheck_{};
    // Session thread only: the time curl's callbacks take as the moment
    // bytes moved: read before the commands and before curl_multi_perform.
    Clock::time_point now_{};
    // Session thread only: reset handles ready for data tasks.
    std::vector<EasyHandle> idleHandles_;
    // Where handlers run. Declared before the thread: it outlives it.
    SerialQueue callbacks_;
    std::thread thread_;
};

void SessionEngine::run() {
    // Taken from commands_ each round; its storage goes back for the next
    // commands, so that posting allocates nothing once the thread runs.
    std::vector<Order> commands;
    for (;;) {
        // Callbacks may run within the commands too (curl_easy_pause).
        now_ = Clock::now();
        if (hasCommands_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
            hasCommands_.store(false, std::memory_order_relaxed);
        }
        bool stopping = false;
        for (auto& [command, transfer, prepared, handOver] : commands) {
            switch (command) {
                case Command::start:
                    start(transfer, std::move(prepared));
                    break;
                case Command::startHandOver:
                    transfer = std::make_shared<Transfer>(*this, Kind::data,
                                                          std::move(handOver->request), handOver);
                    transfer->resumed.store(true, std::memory_order_relaxed);
                    start(transfer, nullptr);
                    break;
                case Command::unpause:
                    if (transfer->phase == Transfer::Phase::running)
                        curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
                    break;
                case Command::cancel:
                    if (transfer->phase != Transfer::Phase::ended)
                        endWith(transfer, URLError(URLError::cancelled));
                    break;
                case Command::stop:
                    stopping = true;
                    [[fallthrough]];
                case Command::cancelAll: {
                    std::vector<std::shared_ptr<Transfer>> all = running_;
                    for (auto& t : all) endWith(t, URLError(URLError::cancelled));
                    break;
                }
            }
        }
        // Let go now, not when the next command wakes the thread: a hand-over
        // task's state then goes as soon as it ends, off the next request's
        // way.
        commands.clear();
        if (stopping) return;
        int stillRunning = 0;
        // What moves within this call counts as moving now: one clock read
        // for all of curl's callbacks.
        now_ = Clock::now();
        curl_multi_perform(multi_, &stillRunning);
        // Judged right after the sockets were read: bytes that waited while
        // this thread was busy count as activity.
        endIdleTransfers();
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* context = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &context);
            CURLcode result = message->data.result;
            // Taken out of running_: this thread's last hold on the task goes
            // with this local.
            auto transfer =
                context ? removeRunning(*reinterpret_cast<Transfer*>(context)) : nullptr;
            if (transfer) end(transfer, result);
        }
        if (running_.empty()) {
            // Nothing for curl to watch: the thread waits for a command only,
            // on a futex (a command costs one wake-up, and the thread wakes
            // into no mutex).
            sleep_.store(kWaiting, std::memory_order_seq_cst);
            if (!hasCommands_.load(std::memory_order_seq_cst))
                futex::wait(sleep_, kWaiting, std::chrono::milliseconds(kPollMilliseconds));
            sleep_.store(kAwake, std::memory_order_relaxed);
            continue;
        }
        sleep_.store(kPolling, std::memory_order_seq_cst);
        if (!hasCommands_.load(std::memory_order_seq_cst)) {
            curl_waitfd wake{wakeFd_.get(), CURL_WAIT_POLLIN, 0};
            curl_multi_poll(multi_, &wake, 1, static_cast<int>(kIdleCheckInterval.count()),
                            nullptr);
            if (wake.revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFd_.get(), &count, sizeof count);
            }
        }
        sleep_.store(kAwake, std::memory_order_relaxed);
    }
}

// Only a sleeping thread needs waking: on its futex word while no transfer
// runs, through the eventfd while it polls the sockets. One that is awake
// sees hasCommands_ before it sleeps.
void SessionEngine::wakeThread() {
    switch (sleep_.exchange(kAwake, std::memory_order_seq_cst)) {
        case kWaiting:
            futex::wake(sleep_);
            break;
        case kPolling: {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
            break;
        }
        default:
            break;
    }
}

// A request's timeout is an idle limit: no byte sent or received for that
// long ends it. (libcurl's low-speed limit averages over its own window and
// can fire while bytes still trickle in, so the limit is kept here.)
void SessionEngine::endIdleTransfers() {
    auto now = Clock::now();
    if (now - lastIdleCheck_ < kIdleCheckInterval) return;
    lastIdleCheck_ = now;
    std::vector<std::shared_ptr<Transfer>> idle;
    for (auto& t : running_)
        if (now - t->lastActivity >= t->idleLimit) idle.push_back(t);
    for (auto& t : idle) endWith(t, URLError(URLError::timedOut, "no data within the timeout"));
}

void SessionEngine::start(const std::shared_ptr<Transfer>& t, std::unique_ptr<Prepared> prepared) {
    if (t->phase != Transfer::Phase::created) return;
    if (prepared) {
        if (prepared->failure) return endWith(t, std::move(*prepared->failure));
        t->prepared = std::move(*prepared);
    }
    if (t->kind == Kind::upload) {
        t->reportedTotal = t->prepared.size;
        t->progress->setTotalUnitCount(t->prepared.size);
    }
    t->maximumBody = configuration_.maximumBodyInMemory;
    // Only plain HTTP is spoken. The scheme is judged here so that curl's
    // "unsupported protocol" can only mean an answer that is not HTTP.
    if (!startsWithHTTPScheme(t->request.url))
        return endWith(t, URLError(URLError::unsupportedURL));
    t->easy = acquireHandle(t->kind);
    if (!configure(*t)) return endWith(t, URLError(URLError::unknown, "request cannot be sent"));
    if (t->kind != Kind::data && !t->placed) {
        std::weak_ptr<Transfer> weak = t;
        // The relay takes the upload's descriptor; the download's stays here
        // (its handler names the file through it, and it is closed before
        // the handler). The upload's relay is let go on the pool: closing a
        // file on a mount that stopped answering waits as long as a read
        // there.
        const int fd = t->prepared.file.get();
        FileDescriptor own;
        if (t->kind == Kind::upload) own = std::move(t->prepared.file);
        t->relay = std::make_shared<FileRelay>(
            std::move(own), fd, t->kind == Kind::upload ? t->prepared.size : -1, [weak] {
                if (auto paused = weak.lock()) paused->engine.post(Command::unpause, paused);
            });
        // An upload's first bytes are read before curl asks for them.
        if (t->kind == Kind::upload) t->relay->readAhead();
    }
    if (curl_multi_add_handle(multi_, t->easy.get()) != CURLM_OK)
        return endWith(t, URLError(URLError::unknown));
    t->phase = Transfer::Phase::running;
    t->lastActivity = Clock::now();
    addRunning(t);
}

void SessionEngine::addRunning(const std::shared_ptr<Transfer>& t) {
    t->runningIndex = running_.size();
    running_.push_back(t);
}

// Takes the task out of running_ (null when it is not there).
std::shared_ptr<Transfer> SessionEngine::removeRunning(Transfer& t) {
    const std::size_t i = t.runningIndex;
    if (i >= running_.size() || running_[i].get() != &t) return nullptr;
    std::shared_ptr<Transfer> removed = std::move(running_[i]);
    if (i + 1 != running_.size()) {
        running_[i] = std::move(running_.back());
        running_[i]->runningIndex = i;
    }
    running_.pop_back();
    return removed;
}

bool SessionEngine::configure(Transfer& t) {
    CURL* e = t.easy.get();
    if (!e) return false;
    const URLRequest& r = t.request;
    // A handle kept from an earlier data task has the same headers' list
    // when the request's headers are the same (checked when first built).
    if (!t.easy->headers.get() || t.easy->headerFields != r.headers) {
        t.easy->headers.clear();
        t.easy->headerFields.clear();
        // A header that carries a line break would smuggle further headers
        // (or a second request) onto the wire; such a request is refused.
        HeaderList list;
        for (const auto& [name, value] : r.headers) {
            if (name.empty() || carriesLineBreakOrNul(name) || carriesLineBreakOrNul(value) ||
                name.find(':') != std::string::npos)
                return false;
            if (!list.append(value.empty() ? name + ";" : name + ": " + value)) return false;
        }
        // The platform's own headers: no "Expect: 100-continue" (a server
        // that ignores it stalls every large upload for a second).
        if (!list.append("Expect:")) return false;
        t.easy->headers = std::move(list);
        t.easy->headerFields = r.headers;
    }
    if (!t.easy->hasFixedOptions) {
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &SessionEngine::onHeader);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &SessionEngine::onWrite);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &SessionEngine::onProgress);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.easy->errorText);
        t.easy->hasFixedOptions = true;
    }
    t.easy->errorText[0] = '\0';
    AppliedOptions& applied = t.easy->applied;
    // Nobody sees a hand-over task's progress (data() keeps no task), and
    // its answer's bytes count as activity in onHeader and onWrite.
    if (long noProgress = t.handOver ? 1L : 0L; noProgress != applied.noProgress) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, noProgress);
        applied.noProgress = noProgress;
    }

    double seconds = r.timeoutInterval > 0 ? r.timeoutInterval : 60.0;  // NaN too
    long connectMilliseconds = std::numeric_limits<int>::max();
    if (seconds > URLSession::kNoIdleLimitAbove) {
        t.idleLimit = Clock::duration::max();
    } else {
        t.idleLimit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        connectMilliseconds = static_cast<long>(
            std::clamp(std::ceil(seconds * 1000), 1.0, static_cast<double>(connectMilliseconds)));
    }
    if (r.url != applied.url) {
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        applied.url = r.url;
    }
    // The large buffers only where bodies are large: libcurl allocates them
    // with every handle, and a small answer would pay for mapping them.
    if (t.kind == Kind::download) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    if (t.kind == Kind::upload) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // A body kept in memory: an announced length above the limit fails at
    // once (the limit is also kept as bytes arrive, see onWrite).
    if (auto limit = static_cast<curl_off_t>(t.maximumBody);
        t.kind != Kind::download && limit != applied.maximumFileSize) {
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, limit);
        applied.maximumFileSize = limit;
    }
    if (connectMilliseconds != applied.connectMilliseconds) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMilliseconds);
        applied.connectMilliseconds = connectMilliseconds;
    }
    if (t.easy->headers.get() != applied.headers) {
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.easy->headers.get());
        applied.headers = t.easy->headers.get();
    }
    // The callbacks' context: a new task's state is often where the last
    // one's was.
    if (&t != applied.context) {
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        applied.context = &t;
    }

    if (t.kind == Kind::upload) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.reportedTotal));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &SessionEngine::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        if (r.httpMethod != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.httpMethod.c_str());
    } else if (r.httpMethod != applied.method) {
        // A kept handle may carry an earlier task's method: GET first (which
        // also clears NOBODY), then this one's.
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
        applied.method = "GET";
        if (r.httpMethod == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.httpMethod != "GET") {
            if (r.httpMethod.empty() || carriesLineBreakOrNul(r.httpMethod) ||
                r.httpMethod.find(' ') != std::string::npos)
                return false;
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.httpMethod.c_str());
        }
        applied.method = r.httpMethod;
    }
    return true;
}

size_t SessionEngine::onHeader(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    size_t n = size * count;
    t.lastActivity = t.engine.now_;
    t.headerBytes += n;
    if (t.headerBytes > URLSession::kMaximumHeaderBytes) {
        t.localFailure = URLError::badServerResponse;
        t.localDetail = "the answer's headers exceed the limit";
        return 0;  // makes curl end the transfer
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new response: an interim 1xx answer's
        // headers are forgotten.
        t.response.headers.clear();
        t.sawStatusLine = true;
    } else if (line.empty()) {
        if (t.placed && !t.placement) placeBody(t);
        return n;
    } else if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation line belongs to the previous header; it is
        // joined with one space, as HTTP allows a recipient to do.
        if (!t.response.headers.empty()) {
            auto& value = t.response.headers.back().second;
            value += ' ';
            value += trim(line);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

// The final answer's headers are in: its body's place is decided once.
void SessionEngine::placeBody(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;  // an interim answer; the final one follows
    t.response.statusCode = status;
    t.response.url = t.request.url;
    BodyPlacement placement;
    try {
        placement = t.place(t.response);
    } catch (...) {
        placement.kind = BodyPlacement::Kind::refuse;
    }
    t.placement = placement;
    if (placement.kind != BodyPlacement::Kind::file) return;
    std::weak_ptr<Transfer> weak = t.shared_from_this();
    // The relay writes through the transfer's copy of the caller's
    // descriptor, closed before the handler: nothing else writes through it.
    t.relay = std::make_shared<FileRelay>(
        FileDescriptor(), t.prepared.file.get(), -1,
        [weak] {
            if (auto paused = weak.lock()) paused->engine.post(Command::unpause, paused);
        },
        static_cast<off_t>(placement.offset), t.written);
}

size_t SessionEngine::onWrite(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    size_t n = size * count;
    t.lastActivity = t.engine.now_;
    if (t.placed && t.placement && t.placement->kind == BodyPlacement::Kind::refuse) {
        t.localFailure = URLError::cancelled;
        t.localDetail = "the body was refused";
        return 0;  // makes curl end the transfer
    }
    // A data task's body, or a placed one kept in memory.
    if (t.kind != Kind::download || !t.relay) {
        if (n > t.maximumBody - t.body.size()) {
            t.localFailure = URLError::badServerResponse;
            t.localDetail = "the answer's body exceeds " + std::to_string(t.maximumBody) + " bytes";
            return 0;  // makes curl end the transfer with a write error
        }
        if (t.body.empty()) {
            // The announced length (within the limit) is made room for at
            // once, with room for a parser's padding past the end: one
            // allocation for the whole body, none when it is decoded in place.
            curl_off_t announced = -1;
            curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0 && static_cast<std::uint64_t>(announced) <= t.maximumBody)
                t.body.reserve(static_cast<std::size_t>(announced) + kBodyPadding);
        }
        t.body.append(data, n);
        return n;
    }
    switch (t.relay->offer(data, n)) {
        case FileRelay::Offer::taken:
            return n;
        case FileRelay::Offer::full:
            return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once resumed
        case FileRelay::Offer::failed:
            break;
    }
    t.localFailure = URLError::cannotWriteToFile;
    return 0;  // makes curl end the transfer with a write error
}

size_t SessionEngine::onRead(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    // Never more than announced: a file that grew is sent as it was.
    curl_off_t left = t.reportedTotal - t.readSoFar;
    if (left <= 0) return 0;
    size_t wanted = static_cast<size_t>(std::min<curl_off_t>(left, size * count));
    int error = 0;
    ssize_t r = t.relay->take(data, wanted, error);
    if (r > 0) {
        t.readSoFar += r;
        return static_cast<size_t>(r);
    }
    if (r == 0) return CURL_READFUNC_PAUSE;  // resumed once the pool has read on
    t.localFailure = URLError::cannotOpenFile;
    // At the end of the file: the server waits for the announced length and
    // nothing else will come, so the task ends now, not at the idle limit.
    if (error == 0) t.localDetail = "the file became shorter while it was sent";
    return CURL_READFUNC_ABORT;
}

int SessionEngine::onProgress(void* context, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                              curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(context);
    curl_off_t total = t.kind == Kind::upload ? t.reportedTotal : (dltotal > 0 ? dltotal : -1);
    curl_off_t now = t.kind == Kind::upload ? ulnow : dlnow;
    if (dlnow + ulnow != t.sentSoFar) {
        t.sentSoFar = dlnow + ulnow;
        t.lastActivity = t.engine.now_;
    }
    if (total != t.reportedTotal) {
        t.reportedTotal = total;
        t.progress->setTotalUnitCount(total);
    }
    if (now != t.reportedCompleted) {
        t.reportedCompleted = now;
        t.progress->setCompletedUnitCount(now);
    }
    return 0;
}

void SessionEngine::end(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_off_t received = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    std::string errorText = rc == CURLE_OK ? std::string() : std::string(t->easy->errorText);
    // A hand-over's coroutine is posted before its handle leaves the multi
    // handle (curl walks its connection table then): the pool goes on with
    // the answer meanwhile. Any other task's handler may run at once, on
    // the callback queue, so its handle goes first.
    const bool handOver = t->handOver != nullptr;
    if (!handOver) detach(*t);
    t->phase = Transfer::Phase::ended;
    std::optional<URLError> error;
    if (rc == CURLE_OK) {
        t->response.statusCode = status;
        t->response.url = std::move(t->request.url);
        // The bytes moved are all there is: mark the progress complete, and
        // give an empty body one unit so that it too reads as finished.
        curl_off_t moved = t->kind == Kind::upload ? t->reportedTotal : received;
        if (t->progress) {
            t->progress->setTotalUnitCount(std::max<curl_off_t>(moved, 1));
            t->progress->setCompletedUnitCount(std::max<curl_off_t>(moved, 1));
        }
    } else {
        URLError::Code code = t->localFailure ? *t->localFailure : codeFor(rc);
        if (t->sawStatusLine) {
            t->response.statusCode = status;
            t->response.url = std::move(t->request.url);
        }
        error =
            URLError(code, t->localFailure && !t->localDetail.empty() ? t->localDetail : errorText);
    }
    deliver(t, std::move(error));
    if (handOver) detach(*t);
}

// Takes the ended task's handle out of the multi handle and keeps it.
void SessionEngine::detach(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy.get());
    removeRunning(t);
    recycle(t);
}

EasyHandle SessionEngine::acquireHandle(Kind kind) {
    if (kind == Kind::data && !idleHandles_.empty()) {
        EasyHandle handle = std::move(idleHandles_.back());
        idleHandles_.pop_back();
        return handle;
    }
    return EasyHandle(curl_easy_init());
}

// Takes the handle of a task that is out of the multi handle. Only data
// tasks' handles are kept: transfers enlarge their buffers.
void SessionEngine::recycle(Transfer& t) {
    EasyHandle handle = std::move(t.easy);
    if (!handle.get() || t.kind != Kind::data || idleHandles_.size() >= kIdleHandlesKept) return;
    // Not reset: every option a data task sets differently is set again by
    // configure(), the others stay as they are.
    idleHandles_.push_back(std::move(handle));
}

void SessionEngine::endWith(const std::shared_ptr<Transfer>& t, URLError error) {
    if (t->phase == Transfer::Phase::running) {
        curl_multi_remove_handle(multi_, t->easy.get());
        removeRunning(*t);
    }
    recycle(*t);
    t->phase = Transfer::Phase::ended;
    deliver(t, std::move(error));
}

namespace {

// Calls the handler of an ended task on the callback queue, or hands a
// data() task's outcome over to its coroutine (on the network thread).
void callHandler(Transfer& t, std::optional<URLError> error) {
    if (t.handOver) {
        HandOver& to = *std::exchange(t.handOver, nullptr);
        to.request = std::move(t.request);
        if (t.sawStatusLine) to.response = std::move(t.response);
        if (!error) to.body = std::move(t.body);
        to.error = std::move(error);
        // The coroutine may run, and its frame go, from here on.
        to.pool->postAfterCurrentWork(to.handle);
        return;
    }
    std::optional<HTTPURLResponse> response;
    if (t.sawStatusLine) response = std::move(t.response);
    if (t.kind == Kind::download && !t.placed) {
        auto handler = std::exchange(t.downloadHandler, nullptr);
        std::optional<std::string> location;
        if (!error && t.prepared.file.get() >= 0) {
            if (!t.prepared.namedPath.empty()) {
                location = t.prepared.namedPath;
            } else if (auto name = nameUnnamedFile(t.prepared.file.get(), t.prepared.folder)) {
                location = std::move(name);
                t.prepared.namedPath = *location;  // removed after the handler
            } else {
                error = URLError(URLError::cannotCreateFile, "the downloaded file has no name");
            }
        }
        // Closed before the handler runs, so that the handler may move the
        // file; the name, when still there, goes with `prepared` afterwards.
        t.prepared.file.reset();
        if (handler) handler(std::move(location), std::move(response), std::move(error));
        return;
    }
    // A placed download's copy of the caller's descriptor is closed before
    // the handler; an upload's file, when still here, after it.
    if (t.kind == Kind::download) t.prepared.file.reset();
    auto handler = std::exchange(t.dataHandler, nullptr);
    std::optional<Data> body;
    if (!error) body = std::move(t.body);
    if (handler) handler(std::move(body), std::move(response), std::move(error));
}

}  // namespace

void SessionEngine::deliver(const std::shared_ptr<Transfer>& t, std::optional<URLError> error) {
    if (t->handOver) return callHandler(*t, std::move(error));
    if (t->relay) {
        // A download's handler runs once no pool work writes to its file
        // (the last queued bytes written, unless it failed); an upload's at
        // once, even while pool work is stuck reading its file (a mount that
        // stopped answering).
        {
            std::lock_guard lock(mutex_);
            ++finishingRelays_;
        }
        auto relay = std::move(t->relay);
        bool failed = error.has_value();
        relay->finish(failed, [this, t, error = std::move(error)](int ioError) mutable {
            if (!error && ioError != 0 && t->kind == Kind::download)
                error = URLError(URLError::cannotWriteToFile, std::strerror(ioError));
            postHandler(t, std::move(error));
            // Notified under the lock: the destructor may free the engine as
            // soon as it sees the count at zero.
            std::lock_guard lock(mutex_);
            --finishingRelays_;
            relaysFinished_.notify_all();
        });
        // Let go on the pool: whichever holds the relay last, this piece of
        // work or the relay's own, closes an upload's file there, never here.
        ThreadPool::shared().post([relay = std::move(relay)]() mutable { relay.reset(); });
        return;
    }
    postHandler(t, std::move(error));
}

void SessionEngine::postHandler(const std::shared_ptr<Transfer>& t, std::optional<URLError> error) {
    // The shared pointer keeps the task's state alive for the delivery; the
    // network thread does not touch it again.
    callbacks_.post([t, error = std::move(error)]() mutable {
        try {
            callHandler(*t, std::move(error));
        } catch (...) {
            reportEscapedFailure("a URL session task handler", std::current_exception());
        }
        // The download's file, when the handler left it, goes now.
        t->prepared = Prepared();
    });
}

}  // namespace detail

URLSessionTask::URLSessionTask(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {
    std::weak_ptr<detail::Transfer> weak = transfer_;
    transfer_->progress->setCancellationHandler([weak] {
        if (auto t = weak.lock()) t->engine.post(detail::SessionEngine::Command::cancel, t);
    });
}

URLSessionTask::~URLSessionTask() = default;

void URLSessionTask::resume() {
    transfer_->engine.resume(transfer_);
}

void URLSessionTask::cancel() {
    transfer_->engine.post(detail::SessionEngine::Command::cancel, transfer_);
}

const std::shared_ptr<Progress>& URLSessionTask::progress() const {
    return transfer_->progress;
}

URLSession::URLSession(URLSessionConfiguration configuration)
    : engine_(std::make_unique<detail::SessionEngine>(configuration)) {}

URLSession::~URLSession() = default;

URLSession& URLSession::shared() {
    // Never destroyed: tasks may still be running when the process exits.
    static URLSession* session = new URLSession();
    return *session;
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request, DataTaskHandler handler) {
    auto t = std::make_shared<detail::Transfer>(*engine_, detail::Kind::data, std::move(request));
    t->dataHandler = std::move(handler);
    return std::shared_ptr<URLSessionTask>(new URLSessionTask(std::move(t)));
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(URLRequest request,
                                                         DownloadTaskHandler handler) {
    return downloadTask(std::move(request), std::string(), std::move(handler));
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(URLRequest request, std::string folder,
                                                         DownloadTaskHandler handler) {
    auto t =
        std::make_shared<detail::Transfer>(*engine_, detail::Kind::download, std::move(request));
    t->downloadFolder = std::move(folder);
    t->downloadHandler = std::move(handler);
    return std::shared_ptr<URLSessionTask>(new URLSessionTask(std::move(t)));
}

std::shared_ptr<URLSessionTask> URLSession::placedDownloadTask(URLRequest request, int fd,
                                                               PlaceBody place, BodyWritten written,
                                                               DataTaskHandler handler) {
    auto t =
        std::make_shared<detail::Transfer>(*engine_, detail::Kind::download, std::move(request));
    t->placed = true;
    t->placedFile.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    t->place = std::move(place);
    t->written = std::move(written);
    t->dataHandler = std::move(handler);
    return std::shared_ptr<URLSessionTask>(new URLSessionTask(std::move(t)));
}

std::shared_ptr<URLSessionTask> URLSession::uploadTask(URLRequest request, std::string fromFile,
                                                       DataTaskHandler handler) {
    auto t = std::make_shared<detail::Transfer>(*engine_, detail::Kind::upload, std::move(request));
    t->uploadPath = std::move(fromFile);
    t->dataHandler = std::move(handler);
    return std::shared_ptr<URLSessionTask>(new URLSessionTask(std::move(t)));
}

void URLSession::cancelAllTasks() {
    engine_->post(detail::SessionEngine::Command::cancelAll, nullptr);
}

namespace detail {

// Awaited by data(), as a named local of its frame: when the coroutine
// suspends, starts a hand-over data task whose outcome lands here. The
// error is thrown on the coroutine's own thread, so that no exception object
// is shared between threads (its reference count is invisible to
// ThreadSanitizer, which would see a race on its release).
struct DataTaskAwaiter : HandOver {
    DataTaskAwaiter(SessionEngine& e, URLRequest r) : engine(e) { request = std::move(r); }
    SessionEngine& engine;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        handle = h;
        pool = ThreadPool::current() ? ThreadPool::current() : &ThreadPool::shared();
        // Once posted, the task may end and resume the coroutine on another
        // thread at any moment: nothing of this frame is touched afterwards.
        engine.startHandOver(*this);
    }
    void await_resume() const noexcept {}
};

}  // namespace detail

Task<std::pair<Data, HTTPURLResponse>> URLSession::data(URLRequest request) {
    // The awaiter is a named local of the frame: g++ 12 mishandles a prvalue
    // awaiter that owns non-trivial members when it is the operand itself.
    detail::DataTaskAwaiter ending(*engine_, std::move(request));
    co_await ending;
    if (ending.error) throw std::move(*ending.error);
    co_return std::pair<Data, HTTPURLResponse>(
        std::move(ending.body).value_or(Data()),
        std::move(ending.response).value_or(HTTPURLResponse()));
}

}  // namespace zk
