// Downloads and uploads through the client: what goes on the wire, what
// lands on disk, and that no failure leaves a file behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <future>

#include "ClientTestSupport.h"
#include "Foundation/Progress.h"

namespace zolvin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Accepts 36 characters in groups of 8, 4, 4, 4 and 12 with hyphens between them. The digits must
// be upper-case hexadecimal, so the same UUID in lower case is refused. The version and variant
// digits are not looked at.
bool isUUIDName(const std::string& name) {
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = name[i];
        // Catches both mistakes at once: another character where a hyphen belongs, and a hyphen
        // where a digit belongs.
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A small file system of its own, mounted for the test's life (root only).
class SmallDisk {
  public:
    // Without root the mount is not even tried. The constructor does not throw when mounting
    // fails, so a test must ask mounted() and skip itself, or it would run on the ordinary disk
    // below.
    explicit SmallDisk(fs::path at, const char* size = "size=256k") : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, size) == 0;
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree even while a file on it is still open, where
        // a plain unmount would fail as busy. A test's local disk is destroyed before the
        // fixture's scratch folder that holds the mount point.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return at_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// The scratch folder comes first among the members because the temporary folder's path is built
// from it, and so it is also destroyed last. The client needs the server's port and follows the
// server.
class Transfers : public ::testing::Test {
  protected:
    // The base folder is a parameter so that a derived fixture can put all its files on another
    // file system.
    explicit Transfers(const fs::path& base = fs::temp_directory_path()) : scratch(base) {}
    void SetUp() override {
        fs::create_directory(into());
        // The override of the temporary folder was given this path in the constructor, when the
        // folder did not exist yet. It is made here, before a test body runs.
        fs::create_directory(sessionTemporary());
    }
    std::string into() const { return scratch.file("into"); }
    std::string sessionTemporary() const { return scratch.file("session-tmp"); }
    // Nothing of a download may stay behind: not in the destination, not in
    // the session's own temporary folder.
    void expectNothingLeft() {
        // The session removes its file after the handler returns, on its own
        // thread; a request that ends after it is ordered behind that removal.
        syncWithSession(server);
        // Expects the destination to be empty altogether, so a test whose download succeeded must
        // remove the file before it calls this.
        EXPECT_TRUE(namesIn(into()).empty());
        EXPECT_TRUE(namesIn(sessionTemporary()).empty());
    }

    ScratchFolder scratch;
    TestServer server;
    TemporaryDirectoryOverride temporary{scratch.file("session-tmp")};
    FinderClient client{server.port(), "tok", FinderClient::sharedSession()};
    PhoneEntry entry = sampleEntry("42", "movie.mov");
};

TEST_F(Transfers, DownloadPlacesTheBodyUnderAFreshUUIDNameAndReturnsTheEntry) {
    // The size is 2^64 - 1, the largest an unsigned 64-bit number can hold. It would not survive a
    // detour through a signed integer or a double.
    PhoneEntry full{"42", "7", "x.bin", false, true, 18446744073709551615ull, 1.5};
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        PhoneEntry expected;
        int status;
    } cases[] = {
        {"zero-length file", "", {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, entry, 200},
        {"contents", "hello phone", {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, entry, 200},
        {"all seven keys", "x", {{"X-Zolvin-Entry", entryHeaderFor(full)}}, full, 200},
        {"header name in lower case", "y", {{"x-zolvin-entry", entryHeaderFor(entry)}}, entry, 200},
        {"another success status", "z", {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, entry, 206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/fp/content",
                     Reply{.status = c.status, .headers = c.headers, .body = c.body});
        // The id asked for is not the id in the served header. The entry that comes back must
        // therefore be the one decoded from the header, not one made up from the request.
        auto result = zk::blockOn(client.download("a b/42", into(), nullptr));
        EXPECT_EQ(result.entry, c.expected);
        fs::path location(result.location);
        EXPECT_EQ(location.parent_path(), fs::path(into()));
        EXPECT_TRUE(isUUIDName(location.filename().string())) << location;
        EXPECT_TRUE(readFile(result.location) == c.body);
        auto seen = server.requests("/fp/content").back();
        EXPECT_EQ(requestLine(seen), "GET /fp/content?id=a%20b%2F42");
        EXPECT_EQ(seen.header("X-Zolvin-Token"), "tok");
        // The finished file is alone in the folder, so no partial file lies beside it. This holds
        // only because each round removes its file at the end.
        EXPECT_EQ(namesIn(into()), std::vector<std::string>{location.filename().string()});
        fs::remove(location);
    }
    expectNothingLeft();
}

// The slash must not change where the file goes: its parent is the same folder as without one.
TEST_F(Transfers, DownloadIntoAFolderNameEndingInASlash) {
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = "b"});
    auto result = zk::blockOn(client.download(entry.id, into() + "/", nullptr));
    EXPECT_EQ(fs::path(result.location).parent_path(), fs::path(into()));
    EXPECT_EQ(readFile(result.location), "b");
}

// The entry header decides between two kinds of failure. If it is missing or is not base64, the
// error is server() with the reply's status and a fixed text. If it does decode from base64 but
// the bytes are no entry, the decoder's own error comes through; an empty header belongs here, as
// it decodes to no bytes.
TEST_F(Transfers, FailedDownloadLeavesNoFile) {
    const std::string header = entryHeaderFor(entry);
    // Good base64 around good JSON that lacks only the size, so the failure has to come from
    // decoding the entry.
    std::string withoutSize = zk::base64Encode(
        R"({"id":"1","parentID":"root","name":"n","isFolder":false,"isStorage":false})");
    ClosedPort closed;
    FinderClient nowhere(closed.port(), "t", FinderClient::sharedSession());
    // The padding case cuts the encoded text to one character less than a multiple of four. JSON
    // of 100 bytes gives 4 * 34 - 1 = 135 characters, which is no whole number of base64 groups
    // whatever the length of the entry.
    struct Case {
        const char* name;
        // A failed download does not use the body of the reply: a 409 carrying an entry gives a
        // collision without one, and a 500 gives an empty text. FailedUploads expects the opposite
        // of both.
        Reply reply;
        std::optional<FinderClientError> expected;  // none: the decoder's error
        // Null means the fixture's client; the case without a listener points to the client of the
        // closed port.
        const FinderClient* via = nullptr;
    } cases[] = {
        {"404 with a body",
         {.status = 404, .body = "no such entry"},
         FinderClientError::notFound()},
        {"409 is judged without its body",
         {.status = 409, .body = toJSON(entry)},
         FinderClientError::collision(std::nullopt)},
        {"409 not-empty",
         {.status = 409, .headers = {{"X-Zolvin-Reason", "not-empty"}}},
         FinderClientError::notEmpty()},
        {"500 has no message",
         {.status = 500, .body = "disk busy"},
         FinderClientError::server(500, "")},
        {"401",
         {.status = 401, .headers = {{"X-Zolvin-Entry", header}}},
         FinderClientError::unreachable()},
        {"no entry header",
         {.status = 200, .body = "data"},
         FinderClientError::server(200, "no entry header")},
        {"no entry header on 201",
         {.status = 201, .body = "data"},
         FinderClientError::server(201, "no entry header")},
        {"header broken by a line break",
         {.headers = {{"X-Zolvin-Entry", header.substr(0, 8) + "\r\n " + header.substr(8)}},
          .body = "d"},
         FinderClientError::server(200, "no entry header")},
        {"header not base64",
         {.headers = {{"X-Zolvin-Entry", "not base64!"}}, .body = "d"},
         FinderClientError::server(200, "no entry header")},
        {"header without its padding",
         {.headers = {{"X-Zolvin-Entry", zk::base64Encode(toJSON(entry) + "  ")
                                             .substr(0, 4 * ((toJSON(entry).size() + 2) / 3) - 1)}},
          .body = "d"},
         FinderClientError::server(200, "no entry header")},
        {"header empty", {.headers = {{"X-Zolvin-Entry", ""}}, .body = "d"}, std::nullopt},
        {"entry lacking size",
         {.headers = {{"X-Zolvin-Entry", withoutSize}}, .body = "d"},
         std::nullopt},
        {"body cut off",
         {.headers = {{"X-Zolvin-Entry", header}},
          .body = std::string(100000, 'x'),
          .cutAfter = 5000},
         FinderClientError::unreachable()},
        {"not HTTP", {.raw = "garbage\r\n\r\n"}, FinderClientError::unreachable()},
        {"nothing listening", {}, FinderClientError::unreachable(), &nowhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/fp/content", c.reply);
        const FinderClient& via = c.via ? *c.via : client;
        auto failure = failureOf(via.download(entry.id, into(), nullptr));
        // Stops here if the download succeeded, since there would be no exception to look into.
        ASSERT_TRUE(failure);
        expectFailure(failure, c.expected);
        // Checked after every case, so a file left behind is reported under the case that left it.
        // The case with the cut body matters most: 5000 of its 100000 bytes arrive before the
        // failure.
        expectNothingLeft();
    }
}

// The client does not create the destination. It reports the error and the folder is still missing
// afterwards.
TEST_F(Transfers, DownloadIntoAMissingFolderIsUnreachable) {
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = "b"});
    auto error = clientErrorOf(client.download(entry.id, scratch.file("missing"), nullptr));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FinderClientError::unreachable());
    EXPECT_FALSE(fs::exists(scratch.file("missing")));
    expectNothingLeft();
}

TEST_F(Transfers, DownloadOntoAFullDiskIsUnreachable) {
    // The destination on a small disk of its own, too small for the body.
    SmallDisk destination(scratch.file("into/small"));
    if (!destination.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    server.route("/fp/content", Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}},
                                      .body = std::string(1 << 20, 'b')});
    auto error = clientErrorOf(client.download(entry.id, destination.path(), nullptr));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FinderClientError::unreachable());
    // expectNothingLeft() cannot be used here, since the mount point itself stays in the
    // destination folder. The test waits for the session in the same way and then checks both
    // folders by hand.
    syncWithSession(server);
    EXPECT_TRUE(namesIn(destination.path()).empty());
    EXPECT_EQ(namesIn(into()), std::vector<std::string>{"small"});
}

TEST_F(Transfers, DownloadLandsOnTheDestinationsFileSystemWhateverTheTemporaryFolder) {
    // The system's temporary folder on a small disk of its own, far too small
    // for the body: the download never passes through it, and finishing it
    // is a rename within the destination's file system.
    SmallDisk smallTemporary(scratch.file("session-tmp/small"));
    if (!smallTemporary.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    // Replaces the fixture's override while this test runs. Being declared after the disk, it is
    // destroyed before the disk is unmounted.
    TemporaryDirectoryOverride full(smallTemporary.path());
    // 4 MiB against the 256 KiB of the temporary disk: if the body went through there, even in
    // part, the download would run out of space.
    std::string body(4 << 20, 'b');
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = body});
    auto result = zk::blockOn(client.download(entry.id, into(), nullptr));
    EXPECT_EQ(fs::path(result.location).parent_path(), fs::path(into()));
    EXPECT_TRUE(readFile(result.location) == body);
    syncWithSession(server);
    EXPECT_TRUE(namesIn(smallTemporary.path()).empty());
    // Only the finished file may remain, under its final name.
    EXPECT_EQ(namesIn(into()),
              std::vector<std::string>{fs::path(result.location).filename().string()});
}

TEST_F(Transfers, CancellingTheProgressEndsADownloadWithTheCancellationError) {
    // A sparse file far larger than what can move before the cancellation.
    std::string huge = scratch.file("huge");
    {
        int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // Sets the length to 64 GiB without writing data, so the file takes up hardly any disk.
        // The shift is done in off_t because 64 << 30 does not fit into an int.
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        Reply reply;
    } cases[] = {
        {"slow endless body",
         {.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}},
          .body = "begin",
          .dripBytes = 4096,
          .dripEvery = 5ms,
          .endless = true}},
        {"large file body",
         {.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .bodyFile = huge}},
    };
    std::size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/fp/content", c.reply);
        auto progress = zk::Progress::make(100);
        // The download runs on a thread of its own, which leaves this one free to cancel it.
        auto pending = std::async(std::launch::async, [&] {
            return failureOf(client.download(entry.id, into(), progress));
        });
        ASSERT_TRUE(server.waitForStarted(++started));
        // Cancels from a thread that has no other part in the transfer. The join makes sure that
        // cancel() has returned before the result is awaited.
        std::thread([progress] { progress->cancel(); }).join();
        EXPECT_THROW(std::rethrow_exception(pending.get()), zk::CancellationError);
        // A cancelled download must not show up as complete.
        EXPECT_LT(progress->fractionCompleted(), 1.0);
        expectNothingLeft();
    }
}

// Cancelling comes before the call here, so there is no running transfer for it to stop. The
// client has to notice the state of the progress by itself, for downloads and uploads alike.
TEST_F(Transfers, ACancellationBeforeTheTransferStartedIsNotLost) {
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = "b"});
    server.route("/fp/content-upload", Reply{.body = toJSON(entry)});
    auto progress = zk::Progress::make(100);
    progress->cancel();
    EXPECT_THROW(std::rethrow_exception(failureOf(client.download(entry.id, into(), progress))),
                 zk::CancellationError);
    std::string local = scratch.write("local", "bytes");
    EXPECT_THROW(std::rethrow_exception(failureOf(client.upload(local, "7", "n", progress))),
                 zk::CancellationError);
    expectNothingLeft();
    // The cancelled download did not even reach the server.
    EXPECT_TRUE(server.requests("/fp/content").empty());
    EXPECT_EQ(readFile(local), "bytes");
}

TEST_F(Transfers, ProgressGetsAChildCoveringAllItsUnits) {
    std::string body(3 << 20, 'p');
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = body});
    // Downloads and uploads share this path, so the handler tells them apart by the method: a PUT
    // is answered with the entry as the body, anything else with the contents and the entry in the
    // header.
    server.route("/fp/content", [&](const RecordedRequest& r) {
        if (r.method == "PUT") return Reply{.body = toJSON(entry)};
        return Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .body = body};
    });
    // The caller's total has nothing to do with the number of bytes. Whether 3 MiB are spread over
    // 1 unit or 7000, the transfer must end on exactly that total, with nothing lost to rounding.
    for (std::int64_t total : {100, 1, 7000}) {
        SCOPED_TRACE(total);
        auto down = zk::Progress::make(total);
        zk::blockOn(client.download(entry.id, into(), down));
        EXPECT_EQ(down->completedUnitCount(), total);
        EXPECT_EQ(down->fractionCompleted(), 1.0);

        auto up = zk::Progress::make(total);
        zk::blockOn(client.upload(scratch.write("up", body), "7", "n", up));
        EXPECT_EQ(up->completedUnitCount(), total);
        EXPECT_EQ(up->fractionCompleted(), 1.0);
    }
}

TEST_F(Transfers, ConcurrentDownloadsOfOneEntryMakeDifferentFiles) {
    // Holding the answer for 200 ms gives the two downloads time to overlap, so that neither finds
    // the other's work already finished.
    server.route("/fp/content", Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}},
                                      .body = "same",
                                      .holdFor = 200ms});
    auto a = std::async(std::launch::async,
                        [&] { return zk::blockOn(client.download(entry.id, into(), nullptr)); });
    auto b = std::async(std::launch::async,
                        [&] { return zk::blockOn(client.download(entry.id, into(), nullptr)); });
    auto ra = a.get(), rb = b.get();
    EXPECT_NE(ra.location, rb.location);
    EXPECT_EQ(readFile(ra.location), "same");
    EXPECT_EQ(readFile(rb.location), "same");
    // Two files and no more: neither download replaced the other's file or left a partial one.
    EXPECT_EQ(namesIn(into()).size(), 2u);
}

TEST_F(Transfers, UploadAndReplaceSendTheFileWithTheirOwnQueryKeys) {
    // Raises the limit to 4 MiB so that the server keeps the whole 3 MiB body for the comparison
    // below.
    server.setBodyKeepLimit(1 << 22);
    server.route("/fp/content", Reply{.status = 201, .body = toJSON(entry)});
    std::string big(3 << 20, '\0');
    // The pattern repeats every 249 bytes, which does not fit evenly into blocks of a power of
    // two. Dropping or repeating 4096 bytes shifts it by 4096 - 16 * 249 = 112 places, so the
    // comparison would notice.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 249);
    struct Case {
        const char* name;
        std::string contents;
        std::function<zk::Task<PhoneEntry>(const std::string&)> run;
        // Path and query as sent. A slash in a name is escaped, so "a b/c" stays one value,
        // "a%20b%2Fc", and upload and replace differ only in their query keys.
        const char* target;
    } cases[] = {
        {"upload, name with a blank and a slash", "hello",
         [&](const std::string& f) { return client.upload(f, "7", "a b/c", nullptr); },
         "/fp/content?name=a%20b%2Fc&parent=7"},
        {"upload of an empty file", "",
         [&](const std::string& f) { return client.upload(f, "root", "empty", nullptr); },
         "/fp/content?name=empty&parent=root"},
        {"upload of several megabytes", big,
         [&](const std::string& f) {
             return client.upload(f, "7", "\xC3\xA9t\xC3\xA9.bin", nullptr);
         },
         "/fp/content?name=%C3%A9t%C3%A9.bin&parent=7"},
        {"replace contents", "new contents",
         [&](const std::string& f) { return client.replaceContents("42", f, nullptr); },
         "/fp/content?id=42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = scratch.write("local", c.contents);
        // The server answers with 201, so a success status other than 200 must be accepted for
        // uploads as well.
        EXPECT_EQ(zk::blockOn(c.run(file)), entry);
        auto seen = server.requests("/fp/content").back();
        EXPECT_EQ(seen.method, "PUT");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("X-Zolvin-Token"), "tok");
        // The length is announced in advance for every file, and the empty one must say "0" rather
        // than leave the header out.
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.contents.size()));
        EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
        EXPECT_EQ(seen.bodySize, c.contents.size());
        EXPECT_TRUE(seen.body == c.contents);
        // The local file belongs to the caller: untouched.
        EXPECT_TRUE(readFile(file) == c.contents);
    }
}

// Here the body of an error reply counts: a 409 hands the existing entry to the caller, and a 500
// keeps its text. A success whose body is no entry ends in the decoder's error.
TEST_F(Transfers, FailedUploads) {
    ClosedPort closed;
    FinderClient nowhere(closed.port(), "t", FinderClient::sharedSession());
    PhoneEntry existing = sampleEntry("99", "taken.txt");
    struct Case {
        const char* name;
        Reply reply;
        std::optional<FinderClientError> expected;  // none: the decoder's error
        // When set, the path given to the client names a file that was never written.
        bool missingFile = false;
        const FinderClient* via = nullptr;
    } cases[] = {
        {"name taken: collision with the existing entry",
         {.status = 409, .body = toJSON(existing)},
         FinderClientError::collision(existing)},
        {"no space", {.status = 507}, FinderClientError::noSpace()},
        {"forbidden", {.status = 403}, FinderClientError::notAllowed()},
        {"server error keeps its text",
         {.status = 500, .body = "broken"},
         FinderClientError::server(500, "broken")},
        {"success that is not an entry", {.status = 200, .body = "ok"}, std::nullopt},
        {"local file missing", {.body = toJSON(entry)}, FinderClientError::unreachable(), true},
        {"nothing listening", {}, FinderClientError::unreachable(), false, &nowhere},
        {"connection closed without an answer", {.raw = ""}, FinderClientError::unreachable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/fp/content", c.reply);
        std::string file =
            c.missingFile ? scratch.file("missing") : scratch.write("local", "contents");
        const FinderClient& via = c.via ? *c.via : client;
        // Taken before the call, so the test can show that a missing local file fails without
        // anything being sent.
        auto before = server.requests().size();
        auto failure = failureOf(via.upload(file, "7", "taken.txt", nullptr));
        ASSERT_TRUE(failure);
        expectFailure(failure, c.expected);
        if (c.missingFile) {
            EXPECT_EQ(server.requests().size(), before);
        } else {
            EXPECT_EQ(readFile(file), "contents");
        }
    }
}

TEST_F(Transfers, CancellingTheProgressEndsAnUploadWithTheCancellationError) {
    // The answer is held for 30 seconds, so the upload is still unfinished when it is cancelled.
    server.route("/fp/content", Reply{.body = toJSON(entry), .holdFor = 30s});
    std::string file = scratch.write("local", std::string(1 << 20, 'u'));
    auto progress = zk::Progress::make(100);
    auto pending = std::async(std::launch::async, [&] {
        return failureOf(client.replaceContents("42", file, progress));
    });
    // Waits for the request to reach the server first; without this the cancellation could come
    // before the transfer, which ACancellationBeforeTheTransferStartedIsNotLost covers.
    ASSERT_TRUE(server.waitForRequests(1));
    progress->cancel();
    EXPECT_THROW(std::rethrow_exception(pending.get()), zk::CancellationError);
    EXPECT_EQ(readFile(file), std::string(1 << 20, 'u'));
}

// A sparse file above 4 GiB: the byte counts must not wrap at 32 bits.
class LargeTransfers : public Transfers {
  protected:
    // Gigabytes written to a disk run at the disk's pace; RAM-backed /dev/shm
    // keeps the test about the transfer.
    static fs::path base() {
        // With an error code, is_directory returns false for a missing folder or a failed lookup
        // instead of throwing, and the ordinary temporary folder is used.
        std::error_code ec;
        return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    }
    // base() has to be static, since it is called before the Transfers part of the object exists.
    LargeTransfers() : Transfers(base()) {}

    // 4294971392 bytes. Cut to 32 bits this would be 4096, so a wrapped count is far off and easy
    // to see. The shift is done in 64 bits because it would overflow an int.
    static constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 4096;
    std::string makeSparse(const std::string& name) {
        std::string p = scratch.file(name);
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // An expectation rather than an assertion, because gtest's fatal assertions can only be
        // used in functions that return void.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
        // Writing the last four bytes sets the file's length to exactly kSize. The gap before them
        // stays a hole that reads as zeros and takes up almost no space.
        EXPECT_EQ(::pwrite(fd, "TAIL", 4, static_cast<off_t>(kSize - 4)), 4);
        ::close(fd);
        return p;
    }
    // Reads four bytes at an absolute offset, so the end of the file can be checked without
    // reading the gigabytes before it.
    static std::string bytesAt(const std::string& path, std::uint64_t offset) {
        char b[4] = {};
        int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b, 4, static_cast<off_t>(offset)), 4);
        ::close(fd);
        return std::string(b, 4);
    }
};

TEST_F(LargeTransfers, DownloadAbove4GiB) {
    std::string source = makeSparse("sparse");
    server.route("/fp/content",
                 Reply{.headers = {{"X-Zolvin-Entry", entryHeaderFor(entry)}}, .bodyFile = source});
    auto progress = zk::Progress::make(100);
    auto result = zk::blockOn(client.download(entry.id, into(), progress));
    EXPECT_EQ(fs::file_size(result.location), kSize);
    EXPECT_EQ(bytesAt(result.location, 0), "HEAD");
    // The size alone would not show bytes written to the wrong place. Finding the mark at the end
    // proves that offsets above 4 GiB were right too.
    EXPECT_EQ(bytesAt(result.location, kSize - 4), "TAIL");
    EXPECT_EQ(progress->completedUnitCount(), 100);
    fs::remove(result.location);
}

TEST_F(LargeTransfers, UploadAbove4GiB) {
    std::string source = makeSparse("sparse");
    // The server still counts every byte in bodySize but keeps only the first four, so the test
    // does not hold 4 GiB in memory. That is why the body compared below is just "HEAD".
    server.setBodyKeepLimit(4);
    server.route("/fp/content", Reply{.body = toJSON(entry)});
    EXPECT_EQ(zk::blockOn(client.upload(source, "7", "big", nullptr)), entry);
    auto seen = server.requests("/fp/content").back();
    EXPECT_EQ(seen.bodySize, kSize);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(seen.body, "HEAD");
}

}  // namespace
}  // namespace zolvin::test
