// An upload whose file stops giving bytes: its source lies on a FUSE file
// system of the test's own whose reads wait until the test lets them go, as
// a hung network mount does. The session must go on with every other
// request meanwhile, and cancelling the upload, or its idle limit, must end
// it while the read is still stuck.

#define FUSE_USE_VERSION 314

#include <fuse.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ClientTestSupport.h"
#include "Tasks/Task.h"
#include "URLLoading/URLSession.h"

namespace zolvin::test {
namespace {

using namespace std::chrono_literals;

// One file, /slow, of kSize bytes; a read of it waits until release() (or
// the end of the file system). Mounted for the object's life; root and
// /dev/fuse only, mounted() says whether it is.
class StallingFileSystem {
  public:
    static constexpr off_t kSize = off_t{8} << 20;

    explicit StallingFileSystem(std::filesystem::path at) : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
        fuse_operations ops{};
        ops.getattr = &getattr;
        ops.open = &open;
        ops.read = &read;
        fuse_args args = FUSE_ARGS_INIT(0, nullptr);
        fuse_opt_add_arg(&args, "zk-stalling-fs");
        fuse_ = fuse_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        if (!fuse_) return;
        if (fuse_mount(fuse_, at_.c_str()) != 0) {
            fuse_destroy(std::exchange(fuse_, nullptr));
            return;
        }
        // One thread: a read that waits holds up only later requests, and
        // nothing but the upload's reads comes once it waits.
        loop_ = std::thread([this] { fuse_loop(fuse_); });
    }
    StallingFileSystem(const StallingFileSystem&) = delete;
    StallingFileSystem& operator=(const StallingFileSystem&) = delete;
    ~StallingFileSystem() {
        if (!fuse_) return;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        released_.notify_all();
        // Detaching the mount ends the loop (its read of /dev/fuse fails once
        // nothing uses the mount); the descriptor is closed only after.
        ::umount2(at_.c_str(), MNT_DETACH);
        loop_.join();
        fuse_unmount(fuse_);
        fuse_destroy(fuse_);
    }

    bool mounted() const { return fuse_ != nullptr; }
    std::string file() const { return (at_ / "slow").string(); }

    // Blocks until a read has come and waits, at most `limit`.
    bool waitForStuckRead(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return readArrived_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }
    // Lets the reads that wait, and every later one, go on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

  private:
    static StallingFileSystem& self() {
        return *static_cast<StallingFileSystem*>(fuse_get_context()->private_data);
    }
    static int getattr(const char* path, struct stat* st, fuse_file_info*) {
        std::memset(st, 0, sizeof *st);
        if (std::strcmp(path, "/") == 0) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        }
        if (std::strcmp(path, "/slow") != 0) return -ENOENT;
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = kSize;
        return 0;
    }
    static int open(const char* path, fuse_file_info*) {
        return std::strcmp(path, "/slow") == 0 ? 0 : -ENOENT;
    }
    static int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
        auto& fs = self();
        {
            std::unique_lock lock(fs.mutex_);
            ++fs.waiting_;
            fs.readArrived_.notify_all();
            fs.released_.wait(lock, [&] { return fs.open_ || fs.ending_; });
            --fs.waiting_;
        }
        if (offset >= kSize) return 0;
        size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), kSize - offset));
        std::memset(buffer, 'z', n);
        return static_cast<int>(n);
    }

    std::filesystem::path at_;
    fuse* fuse_ = nullptr;
    std::thread loop_;
    std::mutex mutex_;  // guards the three below
    std::condition_variable released_, readArrived_;
    int waiting_ = 0;
    bool open_ = false;
    bool ending_ = false;
};

zk::URLRequest request(const std::string& url, const char* method, double timeout) {
    zk::URLRequest r;
    r.url = url;
    r.httpMethod = method;
    r.timeoutInterval = timeout;
    return r;
}

TEST(StalledUpload, OtherRequestsGoOnAndCancellingOrTheIdleLimitEndsIt) {
    struct Case {
        const char* name;
        double idleLimit;
        bool cancel;
        zk::URLError::Code expected;
    } cases[] = {
        {"cancelled", 3600, true, zk::URLError::cancelled},
        {"idle limit", 2, false, zk::URLError::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        StallingFileSystem fs(scratch.path() / "mnt");
        if (!fs.mounted()) GTEST_SKIP() << "needs root and /dev/fuse";
        TestServer server;
        server.route("/u", Reply{.status = 201});
        server.route("/small", Reply{.body = "s"});

        auto done = std::make_shared<std::promise<std::optional<zk::URLError>>>();
        auto ending = done->get_future();
        auto upload = zk::URLSession::shared().uploadTask(
            request(server.url("/u"), "PUT", c.idleLimit), fs.file(),
            [done](std::optional<zk::Data>, std::optional<zk::HTTPURLResponse>,
                   std::optional<zk::URLError> error) { done->set_value(error); });
        upload->resume();
        ASSERT_TRUE(fs.waitForStuckRead(10s)) << "the upload never read its file";

        // Short requests with a short idle limit are answered one after the
        // other meanwhile (awaited on a pool of their own: a worker of the
        // shared pool is the one stuck in the read).
        zk::ThreadPool pool(1);
        auto shortOnes = std::async(std::launch::async, [&] {
            int answered = 0;
            for (int i = 0; i < 5; ++i)
                answered +=
                    zk::blockOn(
                        zk::URLSession::shared().data(request(server.url("/small"), "GET", 5)),
                        pool)
                        .first == "s";
            return answered;
        });
        bool inTime = shortOnes.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(inTime) << "short requests waited for the stalled upload";
        if (inTime) {
            try {
                EXPECT_EQ(shortOnes.get(), 5);
            } catch (const zk::URLError& e) {
                ADD_FAILURE() << "a short request failed: " << e.localizedDescription();
            }
        }
        // The upload ends while its read is still stuck: when cancelled,
        // not before.
        if (c.cancel) {
            EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout)
                << "the upload ended before it was cancelled";
            upload->cancel();
        }
        bool ended = ending.wait_for(20s) == std::future_status::ready;
        fs.release();
        if (!inTime) shortOnes.wait();
        ASSERT_TRUE(ended) << "the upload did not end while its read was stuck";
        auto error = ending.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.expected) << error->localizedDescription();
    }
}

}  // namespace
}  // namespace zolvin::test
