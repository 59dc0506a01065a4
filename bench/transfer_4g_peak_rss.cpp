// Peak resident memory during a 4 GiB download and a 4 GiB upload, above the
// process's idle size measured in the same run (after a small warm-up
// transfer each way). The bytes must stream: the goal is within 32 MiB.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "BenchSupport.h"
#include "FinderAPI.h"
#include "Foundation/Base64.h"
#include "TestServer.h"
#include "URLLoading/URLSession.h"

namespace {
namespace fs = std::filesystem;
// The shift is done in 64 bits because 4 GiB, 4294967296, does not fit in 32.
constexpr std::uint64_t kSize = std::uint64_t{4} << 30;

// Only sets the length, so on file systems with sparse files the 4 GiB take almost no disk space
// and read back as zeros.
void makeSparse(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot make source");
    ::close(fd);
}
}  // namespace

int main() {
    using namespace zolvin;
    fs::path work = bench::makeWorkFolder("zk-bench-rss");
    std::string big = (work / "big").string(), small = (work / "small").string();
    makeSparse(big, kSize);
    makeSparse(small, 1 << 20);
    std::string into = (work / "into").string();
    fs::create_directory(into);

    PhoneEntry entry{"42", "root", "movie.mov", false, false, kSize, 1700000000.0};
    test::TestServer server;
    // The server lives in this process, so any upload body it kept would count towards the
    // measured memory.
    server.setBodyKeepLimit(0);
    server.route("/fp/content", [&](const test::RecordedRequest& r) {
        if (r.method == "PUT") return test::Reply{.body = toJSON(entry)};
        return test::Reply{.headers = {{"X-Zolvin-Entry", zk::base64Encode(toJSON(entry))}},
                           .bodyFile = r.query == "id=small" ? small : big};
    });
    FinderClient client(server.port(), "bench", FinderClient::sharedSession());

    // The small transfers come before the idle reading, so what a first transfer sets up once
    // belongs to the idle size.
    fs::remove(zk::blockOn(client.download("small", into, nullptr)).location);
    zk::blockOn(client.upload(small, "7", "small", nullptr));
    const double mib = 1024.0 * 1024.0;

    long idle = bench::statusField("VmRSS");
    // Without the reset VmHWM would still hold the highest value since the process started.
    if (!bench::resetPeakResidentSize()) return 1;
    auto result = zk::blockOn(client.download("42", into, zk::Progress::make(100)));
    long downloadPeak = bench::statusField("VmHWM");
    if (fs::file_size(result.location) != kSize) throw std::runtime_error("short download");
    fs::remove(result.location);

    // A new base is taken, so memory still held after the download is not charged to the upload.
    long idleBeforeUpload = bench::statusField("VmRSS");
    if (!bench::resetPeakResidentSize()) return 1;
    zk::blockOn(client.upload(big, "7", "movie.mov", zk::Progress::make(100)));
    long uploadPeak = bench::statusField("VmHWM");
    if (server.requests().back().bodySize != kSize) throw std::runtime_error("short upload");

    bench::figure("transfer_idle_rss_mib", idle * 1024 / mib, "MiB");
    // The status fields are in KiB: a peak of 30720 over an idle size of 20480 gives 10240 x 1024
    // bytes, or 10 MiB.
    bench::figure("download_4g_peak_rss_mib", (downloadPeak - idle) * 1024 / mib, "MiB");
    bench::figure("upload_4g_peak_rss_mib", (uploadPeak - idleBeforeUpload) * 1024 / mib, "MiB");
    fs::remove_all(work);
    return 0;
}
