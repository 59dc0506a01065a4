// The thumbnail cache against the reference service, judged by GLib itself:
// the `gio` tool, run with the test's cache folder, must find each thumbnail
// and call it valid.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <fstream>
#include <sstream>

#include "PhoneFixture.h"
#include "ThumbnailCache.h"

// Runs ThumbnailCache on real images and lets the gio tool judge what it wrote. Each case is put
// on the phone, given a local file of the same name and time, and requested through a provider
// that counts identifiers before forwarding them. Once the cache is idle, the test checks the PNG
// files and gio's answer, then repeats requests for current and changed files and compares the
// running count. The cache writes under cacheHome/thumbnails and gio gets cacheHome as
// XDG_CACHE_HOME, so both must keep pointing at the same place.
extern char** environ;

namespace hosttest {
namespace {

using zk::host::ThumbnailCache;
using zk::host::ThumbnailRequest;

// Counts the identifiers asked for and forwards to the real extension.
class CountingThumbnails : public zk::fp::ThumbnailProviding {
  public:
    explicit CountingThumbnails(std::shared_ptr<zolvin::PhoneFileProvider> inner)
        : inner_(std::move(inner)) {}
    // Atomic, so the test may read it whichever thread the cache fetches from.
    std::atomic<int> asked{0};
    std::shared_ptr<zk::Progress> fetchThumbnails(std::vector<zk::fp::ItemIdentifier> ids,
                                                  zk::fp::Size size,
                                                  zk::fp::PerThumbnailCompletion each,
                                                  zk::fp::ErrorCompletion done) override {
        // Adds identifiers rather than calls, so the total does not depend on how requests are
        // split into batches. It has to come before the next line, which moves ids away.
        asked += static_cast<int>(ids.size());
        return inner_->fetchThumbnails(std::move(ids), size, std::move(each), std::move(done));
    }

  private:
    std::shared_ptr<zolvin::PhoneFileProvider> inner_;
};

// An image of the given format made with libvips.
std::string image(const char* suffix) {
    EXPECT_EQ(VIPS_INIT("HostTests"), 0);
    VipsImage* black = nullptr;
    VipsImage* grey = nullptr;
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_black(&black, 640, 480, "bands", 3, nullptr), 0);
    // Each black sample becomes 0 * 1.0 + 90 = 90; "uchar" keeps the result at 8 bits, where this
    // operation would otherwise give floats.
    EXPECT_EQ(vips_linear1(black, &grey, 1.0, 90.0, "uchar", TRUE, nullptr), 0);
    EXPECT_EQ(vips_image_write_to_buffer(grey, suffix, &buffer, &length, nullptr), 0);
    // The length is passed because encoded images contain zero bytes, and the copy is made before
    // the buffer is freed.
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    // libvips computes lazily: the pixels are made during the write above, so both images have to
    // live until then.
    g_object_unref(grey);
    g_object_unref(black);
    return out;
}

// What `gio info` says of the file's thumbnail attributes, with
// XDG_CACHE_HOME set to `cacheHome`; "" when gio cannot be run.
std::string gioThumbnailInfo(const fs::path& file, const fs::path& cacheHome) {
    int out[2];
    if (::pipe(out) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The child gets these two variables and nothing else, so the user's own cache folder cannot
    // influence the answer.
    std::vector<std::string> env{"XDG_CACHE_HOME=" + cacheHome.string(), "HOME=/nonexistent"};
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change between here and the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = file.string();
    const char* argv[] = {"gio",        "info", "-a", "thumbnail::path,thumbnail::is-valid",
                          path.c_str(), nullptr};
    pid_t pid = 0;
    int spawned =
        posix_spawnp(&pid, "gio", &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // read() returns 0 only once every write end is closed, which is why the parent closed its own
    // copy first. Reading comes before waitpid so that a child with more output than the pipe
    // holds cannot block forever.
    while (spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    // A child ended by a signal or with a non-zero status gives "" as well, even if it had printed
    // something.
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

bool gioAvailable() {
    return ::access("/usr/bin/gio", X_OK) == 0;
}

class ThumbnailCacheTest : public PhoneTest {
  protected:
    // A file standing in for the item in the mount, with the item's time.
    ThumbnailRequest standIn(const zolvin::PhoneEntry& e) {
        fs::create_directories(mount);
        fs::path local = mount / e.name;
        writeFile(local, "stand-in");
        // An entry without a time counts as 0. The file gets whole seconds with no nanoseconds, so
        // its time is exactly the mtimeSeconds of the request, and that is the value GLib compares
        // with the time stored in the thumbnail.
        const auto seconds = static_cast<std::int64_t>(e.modified.value_or(0));
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
        return ThumbnailRequest{e.id, local.string(), seconds};
    }

    fs::path cacheHome = scratch.path() / "xdg-cache";
    fs::path mount = scratch.path() / "mnt";
};

// The running count tells the story: 3 after the first round, still 3 after asking again for two
// current thumbnails, 4 after one file has changed.
TEST_F(ThumbnailCacheTest, GLibFindsAndTrustsTheThumbnailsOfImages) {
    if (!gioAvailable()) GTEST_SKIP() << "no /usr/bin/gio (libglib2.0-bin) to judge thumbnails";
    struct Case {
        const char* name;
        std::string bytes;
        bool thumbnail;
    };
    const Case cases[] = {
        {"photo.jpg", image(".jpg"), true},
        {"drawing.png", image(".png"), true},
        {"notes.txt", "just text", false},
        // An image the phone cannot preview gets nothing, and no error.
        {"broken.jpg", "not really a jpeg", false},
    };
    std::vector<ThumbnailRequest> requests;
    for (const auto& c : cases) requests.push_back(standIn(put(c.name, c.bytes)));

    auto provider = std::make_shared<CountingThumbnails>(extension);
    zk::host::ThumbnailCacheOptions options;
    options.folder = (cacheHome / "thumbnails").string();
    // Smaller than the three image names, so one batch cannot hold them all.
    options.batchSize = 2;
    ThumbnailCache cache(provider, options);
    cache.request(requests);
    ASSERT_TRUE(cache.waitUntilIdle(std::chrono::seconds(30)));
    // Only the names that say image were asked for.
    EXPECT_EQ(provider->asked, 3);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& local = requests[i].localPath;
        // Both sizes must exist although each identifier was asked for once: the count above is 3,
        // not 6.
        for (const char* size : {"normal", "large"}) {
            const auto png = ThumbnailCache::thumbnailPath(options.folder, size, local);
            EXPECT_EQ(fs::exists(png), cases[i].thumbnail) << png;
            if (!cases[i].thumbnail) continue;
            struct stat st {};
            ASSERT_EQ(::stat(png.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        const std::string info = gioThumbnailInfo(local, cacheHome);
        // Without this check a gio that failed would pass the case below that expects no thumbnail
        // path.
        ASSERT_FALSE(info.empty()) << "gio info failed";
        if (cases[i].thumbnail) {
            EXPECT_NE(info.find("thumbnail::is-valid: TRUE"), std::string::npos) << info;
            EXPECT_NE(info.find("thumbnail::path: " + options.folder), std::string::npos) << info;
        } else {
            EXPECT_EQ(info.find("thumbnail::path"), std::string::npos) << info;
        }
    }

    // Current thumbnails are not asked for again; a file changed since is.
    cache.request({requests[0], requests[1]});
    ASSERT_TRUE(cache.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(provider->asked, 3);
    // A whole minute later, so the time differs in full seconds, the unit the request carries.
    const auto changedAt = requests[1].mtimeSeconds + 60;
    timespec times[2] = {{changedAt, 0}, {changedAt, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, requests[1].localPath.c_str(), times, 0), 0);
    // The PNG on disk still carries the old time, so GLib must now reject it; this shows that the
    // later TRUE comes from a thumbnail made anew.
    EXPECT_NE(gioThumbnailInfo(requests[1].localPath, cacheHome).find("is-valid: FALSE"),
              std::string::npos);
    // Same identifier and path, and only the time differs, so the time alone has to make the cache
    // ask again.
    auto changed = requests[1];
    changed.mtimeSeconds = changedAt;
    cache.request({changed});
    ASSERT_TRUE(cache.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(provider->asked, 4);
    EXPECT_NE(gioThumbnailInfo(changed.localPath, cacheHome).find("is-valid: TRUE"),
              std::string::npos);
}

}  // namespace
}  // namespace hosttest
