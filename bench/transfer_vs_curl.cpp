// A 1 GiB download through download() and upload through upload(), each as a
// ratio to the curl command line doing the same transfer against the same
// sendfile-based server in the same run (best of three each).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "BenchSupport.h"
#include "FinderAPI.h"
#include "Foundation/Base64.h"
#include "TestServer.h"
#include "URLLoading/URLSession.h"

// POSIX leaves it to the program to declare this; it is passed on so that curl runs with this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr int kRounds = 3;

// The token travels in a header file, never on a command line.
void runCurl(std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is a copy of its own and stays alive until
    // curl has ended. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // Searches PATH for curl, and reports failure through its return value, not through errno.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A curl killed by a signal counts as failed too. With --fail, an HTTP error status also ends
    // in a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

// Writes whole 1 MiB blocks, so size should be a multiple of that; 1 GiB takes exactly 1024 of
// them. Any other size would be rounded up.
void writeFile(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::vector<char> block(1 << 20);
    // Gives a pattern that repeats after 251 bytes: 0, 131, 11, 142 and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::uint64_t done = 0; done < size; done += block.size())
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("cannot write the source file");
    ::close(fd);
}

}  // namespace

int main() {
    using namespace zolvin;
    fs::path work = bench::makeWorkFolder("zk-bench");
    std::string source = (work / "source").string();
    writeFile(source, kSize);
    std::string headers = (work / "headers").string();
    {
        std::FILE* f = std::fopen(headers.c_str(), "w");
        // Expect is dropped as the client's session does: the server ignores it.
        std::fputs("X-Zolvin-Token: bench\nExpect:\n", f);
        std::fclose(f);
    }

    PhoneEntry entry{"42", "root", "movie.mov", false, false, kSize, 1700000000.0};
    test::TestServer server;
    // Otherwise the server could hold on to the 1 GiB upload bodies; their sizes are still
    // recorded for the check after the rounds.
    server.setBodyKeepLimit(0);
    // PUT is the upload and gets the entry as its body. For a download the body is the file
    // itself, so the entry goes into a header as base64.
    server.route("/fp/content", [&](const test::RecordedRequest& r) {
        if (r.method == "PUT") return test::Reply{.body = toJSON(entry)};
        return test::Reply{.headers = {{"X-Zolvin-Entry", zk::base64Encode(toJSON(entry))}},
                           .bodyFile = source};
    });
    FinderClient client(server.port(), "bench", FinderClient::sharedSession());
    std::string downloadURL = server.url("/fp/content?id=42");
    std::string uploadURL = server.url("/fp/content?name=movie.mov&parent=7");
    std::string into = (work / "into").string();
    fs::create_directory(into);
    std::string curlOut = (work / "curl-out").string();

    double clientDown = 1e9, curlDown = 1e9, clientUp = 1e9, curlUp = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        // Declared outside the timed lambda because the check and the removal below still need the
        // location.
        DownloadResult result;
        clientDown = std::min(clientDown, bench::timed([&] {
                                  result = zk::blockOn(client.download("42", into, nullptr));
                              }));
        if (fs::file_size(result.location) != kSize) throw std::runtime_error("short download");
        // Each output is removed, so every download writes a new file and only one copy lies
        // beside the source.
        fs::remove(result.location);
        // The time covers starting the curl process and waiting for its exit, not the transfer
        // alone.
        curlDown = std::min(
            curlDown, bench::timed([&] {
                runCurl({"curl", "-sS", "--fail", "-H", "@" + headers, "-o", curlOut, downloadURL});
            }));
        if (fs::file_size(curlOut) != kSize) throw std::runtime_error("short curl download");
        fs::remove(curlOut);

        clientUp = std::min(clientUp, bench::timed([&] {
                                zk::blockOn(client.upload(source, "7", "movie.mov", nullptr));
                            }));
        curlUp = std::min(curlUp, bench::timed([&] {
                              // With an HTTP address -T sends a PUT, so curl takes the same branch
                              // of the route as the client's upload.
                              runCurl({"curl", "-sS", "--fail", "-H", "@" + headers, "-T", source,
                                       "-o", "/dev/null", uploadURL});
                          }));
    }
    // Covers the uploads of both sides, three rounds of two, once all the timing is done.
    for (const auto& r : server.requests())
        if (r.method == "PUT" && r.bodySize != kSize) throw std::runtime_error("short upload");

    double gib = static_cast<double>(kSize) / (1 << 30);
    bench::figure("download_client_gib_per_s", gib / clientDown, "GiB/s");
    bench::figure("download_curl_gib_per_s", gib / curlDown, "GiB/s");
    // Time of curl over time of the client, so above 1 the client is faster: 0.5 s against 0.4 s
    // gives 1.25.
    bench::figure("download_vs_curl", curlDown / clientDown, "ratio");
    bench::figure("upload_client_gib_per_s", gib / clientUp, "GiB/s");
    bench::figure("upload_curl_gib_per_s", gib / curlUp, "GiB/s");
    bench::figure("upload_vs_curl", curlUp / clientUp, "ratio");
    fs::remove_all(work);
    return 0;
}
