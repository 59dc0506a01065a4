// "content": downloads streamed from disk, uploads that appear only whole.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "Harness.h"
#include "RecordCoding.h"

namespace zolvin::service::testing {
namespace {

using ContentTest = ServiceTest;

// The seed is fixed per call, so every run gets the same bytes and a failure can be repeated. The
// low eight bits of each number are kept, so the result may hold NUL, CR and LF like any binary
// file.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Builds a request head up to and including the blank line, so a caller appends the body directly.
// `extra` must be whole header lines, each with its own CRLF: "Content-Length: 4\r\n" gives
// "...4\r\n" followed by the closing "\r\n". Without that CRLF the head would not end. `query`
// must already be encoded.
std::string putHead(std::uint16_t port, const std::string& token, const std::string& query,
                    const std::string& extra) {
    return "PUT /fp/content?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Zolvin-Token: " + token + "\r\n" + extra + "\r\n";
}

TEST_F(ContentTest, DownloadSendsTheBytesTheLengthAndTheEntry) {
    // The contents with NUL bytes need the explicit length 5, because a plain literal would be cut
    // at the first NUL to just "a". The two random files have sizes far apart, the larger with 7
    // bytes beyond a whole number of MiB, so its last piece is a partial one.
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"hello.txt", "hello"},
        {"nul bytes", std::string("a\0b\0c", 5)},
        {"binary.bin", randomBytes(300 * 1024, 1)},
        {"big.bin", randomBytes(6 * 1024 * 1024 + 7, 2)},
        {"n\xC3\xA4me with space", "accented"},
    };
    for (const auto& c : cases) writeFile(root / "SD" / c.name, c.contents);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = idOf(std::string("SD/") + c.name);
        Response r = http->get("content", {{"id", id}});
        ASSERT_EQ(r.status, 200);
        // Compared with EXPECT_TRUE and not EXPECT_EQ, so that a failure does not print megabytes
        // of binary data.
        EXPECT_TRUE(r.body == c.contents) << "the bytes differ";
        EXPECT_EQ(r.header("content-length"), std::to_string(c.contents.size()));
        // The entry travels in a header as base64 of its JSON, which keeps names like the accented
        // one within plain ASCII. It must equal what "item" answers for the same id, so both
        // routes have to describe a file alike.
        PhoneEntry entry =
            JSONDecoder::shared().decode<PhoneEntry>(base64Decode(r.header("x-zolvin-entry")));
        EXPECT_EQ(entry, entryOf(http->get("item", {{"id", id}})));
        EXPECT_EQ(entry.size, c.contents.size());
        EXPECT_EQ(entry.name, c.name);
    }
}

// An id that exists but does not name a file gives 400, and an id nobody knows gives 404. In both
// cases the entry header must be absent or empty, so that a client cannot take the refusal for a
// file.
TEST_F(ContentTest, DownloadRefusals) {
    fs::create_directory(root / "SD" / "folder");
    struct Case {
        const char* what;
        std::string id;
        long status;
    } cases[] = {
        {"folder", idOf("SD/folder"), 400},
        {"storage", idOf("SD"), 400},
        {"root", "root", 400},
        {"unknown", "unknown", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = http->get("content", {{"id", c.id}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("x-zolvin-entry"), "");
    }
}

TEST_F(ContentTest, FilesBeyondFourGiBAreAnnouncedWithTheirFullLength) {
    // The braces make the shift a 64-bit one, as 5 << 30 does not fit an int. The size is
    // 5368709123. Cut to 32 bits it would read 1073741827, so a narrow integer anywhere on the way
    // shows up as a wrong length.
    const std::uint64_t size = (std::uint64_t{5} << 30) + 3;
    {
        int fd = ::open((root / "SD" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
        // Writes the last four bytes in place, from size - 4 up to size, so the length set by
        // ftruncate stays as it is.
        ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
        ::close(fd);
    }
    const std::string id = idOf("SD/huge.bin");
    EXPECT_EQ(entryOf(http->get("item", {{"id", id}})).size, size);
    // A raw connection is used because libcurl would fetch the whole 5 GiB body. readHead() stops
    // after the blank line, and the connection is closed when `c` goes out of scope.
    Connection c(http->port());
    ASSERT_TRUE(c.connected());
    // Http::encode() writes "x=" followed by the encoded id, and substr(2) drops that "x=",
    // leaving just the percent-encoded value.
    c.send("GET /fp/content?id=" + Http::encode({{"x", id}}).substr(2) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
           "\r\nX-Zolvin-Token: " + token + "\r\n\r\n");
    std::string head = c.readHead();
    EXPECT_EQ(rawStatus(head), 200) << head;
    // The CRLF belongs to the text searched for: without it a longer number that starts with the
    // same digits would match too.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
        << head;
    // Leaving in the middle of the body must not disturb the service.
}

TEST_F(ContentTest, RangesSendThePartAskedFor) {
    const std::string contents = randomBytes(1000, 4);
    writeFile(root / "SD" / "file.bin", contents);
    writeFile(root / "SD" / "empty", "");
    const std::string id = idOf("SD/file.bin");
    // Three outcomes are told apart. A range that touches the file gives 206 with its end clamped
    // to the last byte: "990-5000" of 1000 bytes becomes 990-999, ten bytes, and the suffix "-7"
    // starts at 1000 - 7 = 993. A well-formed range with no byte inside the file gives 416. A
    // header that is malformed, names several ranges or another unit, or comes with If-Range is
    // ignored, and the whole file is sent with 200. The "huge end" value does not fit in 64 bits
    // and must still be clamped.
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        long status;
        const char* contentRange;  // "" when there is none
        std::size_t from, length;  // the bytes expected in the body
    } cases[] = {
        {"closed range", {"Range: bytes=10-19"}, 206, "bytes 10-19/1000", 10, 10},
        {"one byte", {"Range: bytes=0-0"}, 206, "bytes 0-0/1000", 0, 1},
        {"last byte", {"Range: bytes=999-999"}, 206, "bytes 999-999/1000", 999, 1},
        {"end past the size", {"Range: bytes=990-5000"}, 206, "bytes 990-999/1000", 990, 10},
        {"open end", {"Range: bytes=900-"}, 206, "bytes 900-999/1000", 900, 100},
        {"suffix", {"Range: bytes=-7"}, 206, "bytes 993-999/1000", 993, 7},
        {"suffix beyond the size", {"Range: bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000},
        {"unit in capitals, spaces", {"Range: BYTES= 5-6 "}, 206, "bytes 5-6/1000", 5, 2},
        {"huge end", {"Range: bytes=1-99999999999999999999999"}, 206, "bytes 1-999/1000", 1, 999},
        {"start at the size", {"Range: bytes=1000-"}, 416, "bytes */1000", 0, 0},
        {"start past the size", {"Range: bytes=5000-6000"}, 416, "bytes */1000", 0, 0},
        {"empty suffix", {"Range: bytes=-0"}, 416, "bytes */1000", 0, 0},
        {"no header", {}, 200, "", 0, 1000},
        {"two ranges", {"Range: bytes=0-1,5-6"}, 200, "", 0, 1000},
        {"end before start", {"Range: bytes=20-10"}, 200, "", 0, 1000},
        {"other unit", {"Range: items=0-1"}, 200, "", 0, 1000},
        {"no dash", {"Range: bytes=10"}, 200, "", 0, 1000},
        {"not a number", {"Range: bytes=a-b"}, 200, "", 0, 1000},
        {"negative start", {"Range: bytes=--5"}, 200, "", 0, 1000},
        {"If-Range cannot be checked", {"Range: bytes=0-1", "If-Range: \"x\""}, 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RequestOptions o;
        o.headers = c.headers;
        Response r = http->request("GET", "content", {{"id", id}}, o);
        ASSERT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.header("content-range"), c.contentRange);
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        // A 416 answer has no part of the file to compare, so `from` and `length` are placeholders
        // in those rows.
        if (c.status == 416) continue;
        EXPECT_TRUE(r.body == contents.substr(c.from, c.length)) << "the bytes differ";
        EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
        // The entry describes the whole file, whatever part is sent.
        EXPECT_EQ(
            JSONDecoder::shared().decode<PhoneEntry>(base64Decode(r.header("x-zolvin-entry"))),
            entryOf(http->get("item", {{"id", id}})));
    }
    {
        // An empty file has no first or last byte that a Content-Range could name, so even a
        // suffix range, which would otherwise give 206, is answered with 200 and an empty body.
        SCOPED_TRACE("empty file");
        RequestOptions o;
        o.headers = {"Range: bytes=-5"};
        Response r = http->request("GET", "content", {{"id", idOf("SD/empty")}}, o);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(ContentTest, APartLeavesTheConnectionReadyForTheNextRequest) {
    writeFile(root / "SD" / "file.bin", "0123456789");
    const std::string id = idOf("SD/file.bin");
    // The blank line is left out on purpose: each use adds its own last headers and then closes
    // the head.
    const std::string request = "GET /fp/content?id=" + Http::encode({{"x", id}}).substr(2) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
                                "\r\nX-Zolvin-Token: " + token + "\r\n";
    Connection c(http->port());
    ASSERT_TRUE(c.connected());
    // A part, then a refusal, then the whole file, all on one connection: a
    // byte too many or too few shifts what follows.
    c.send(request + "Range: bytes=2-4\r\n\r\n" + request + "Range: bytes=10-\r\n\r\n" + request +
           "Connection: close\r\n\r\n");
    // "Connection: close" on the third request makes the service end the connection, so readAll()
    // returns at the end of the stream instead of waiting for its receive timeout.
    const std::string all = c.readAll();
    const auto first = all.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_EQ(rawStatus(all), 206) << all;
    EXPECT_EQ(all.substr(first + 4, 3), "234");
    // The first head ends 4 bytes after `first`, and its body "234" takes 3 more, so the second
    // answer must begin exactly at first + 7. If the service sent one byte more or less,
    // rawStatus() would find no "HTTP/" there and return 0.
    const std::string rest = all.substr(first + 7);
    EXPECT_EQ(rawStatus(rest), 416) << rest;
    // The 416 answer may have a body of its own, so the third answer is searched for and not
    // expected at a fixed place.
    const auto third = rest.find("HTTP/1.1 200");
    ASSERT_NE(third, std::string::npos) << rest;
    EXPECT_EQ(all.substr(all.size() - 10), "0123456789");
    // `third` counts from the start of `rest`, so first + 7 is added to get a position in `all`.
    // From there the next blank line ends the third head, and after its 4 bytes exactly the 10
    // bytes of the file must remain.
    EXPECT_EQ(all.size() - all.find("\r\n\r\n", first + 7 + third) - 4, 10u);
}

TEST_F(ContentTest, UploadCreatesTheFileWhole) {
    const std::string internal = idOf("Internal");
    // The names are sent through Http::encode(), so "&", "=" and "+" must come back as part of the
    // name and not split the query or turn into spaces. A leading dot alone is no reason for
    // refusal.
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty.txt", ""},
        {"small.txt", "small"},
        {"a b&c=d+e.txt", "odd characters travel encoded"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "non-ASCII name"},
        {".hidden", "dot file"},
        {"big.bin", randomBytes(5 * 1024 * 1024 + 11, 3)},  // curl asks "Expect: 100-continue"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = upload(internal, c.name, c.contents);
        // ASSERT, since entryOf() decodes the body as an entry and a refusal need not hold one.
        ASSERT_EQ(r.status, 201) << r.body;
        PhoneEntry entry = entryOf(r);
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.parentID, internal);
        EXPECT_EQ(entry.size, c.contents.size());
        EXPECT_FALSE(entry.isFolder);
        // Read straight from the disk, past the service, so that the answer and the stored file
        // are checked independently.
        EXPECT_TRUE(readFile(root / "Internal" / c.name) == c.contents);
        EXPECT_EQ(entryOf(http->get("item", {{"id", entry.id}})), entry);
    }
    // Nothing else is left in the folder: no partial files.
    EXPECT_EQ(namesIn(root / "Internal").size(), std::size(cases));
}

// The conflict answer has the existing entry as its body, so a client learns what is in the way
// without asking again. A folder blocks the name just as a file does, and the reason header stays
// empty.
TEST_F(ContentTest, UploadOntoATakenNameIs409WithTheEntryThere) {
    writeFile(root / "Internal" / "taken.txt", "original");
    fs::create_directory(root / "Internal" / "folder");
    const std::string internal = idOf("Internal");
    for (const char* name : {"taken.txt", "folder"}) {
        SCOPED_TRACE(name);
        Response r = upload(internal, name, "intruder");
        ASSERT_EQ(r.status, 409);
        EXPECT_EQ(r.header("x-zolvin-reason"), "");
        EXPECT_EQ(entryOf(r),
                  entryOf(http->get("item", {{"id", idOf(std::string("Internal/") + name)}})));
    }
    EXPECT_EQ(readFile(root / "Internal" / "taken.txt"), "original");
    // The exact list also shows that the refused uploads left no partial file behind.
    EXPECT_EQ(namesIn(root / "Internal"), (std::vector<std::string>{"folder", "taken.txt"}));
}

TEST_F(ContentTest, UploadRefusalsChangeNothing) {
    writeFile(root / "Internal" / "file.txt", "f");
    const std::string internal = idOf("Internal");
    const std::string file = idOf("Internal/file.txt");
    // The status says which part of the request is wrong: 403 for creating something beside the
    // storages, 404 for an unknown parent, 400 for a parent that is no folder or for a name that
    // cannot be used. The NUL case needs its explicit length 3 or the name would shrink to "a", a
    // valid one. 256 bytes is one more than the 255 Linux file systems commonly allow for a name.
    struct Case {
        const char* what;
        std::string parent;
        std::string name;
        long status;
    } cases[] = {
        {"into the root", "root", "x.txt", 403},
        {"unknown parent", "unknown", "x.txt", 404},
        {"parent is a file", file, "x.txt", 400},
        {"empty name", internal, "", 400},
        {"dot", internal, ".", 400},
        {"dot dot", internal, "..", 400},
        {"slash", internal, "a/b", 400},
        {"climbing", internal, "../../escape.txt", 400},
        {"absolute", internal, "/tmp/escape.txt", 400},
        {"NUL", internal, std::string("a\0b", 3), 400},
        {"ill-formed UTF-8", internal, "\xFF\xFE.txt", 400},
        {"too long", internal, std::string(256, 'n'), 400},
        {"service's own prefix", internal, ".zolvin-partial-x", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload(c.parent, c.name, "payload").status, c.status);
    }
    // Checked after the whole table has run, so anything created by any of the cases shows up
    // here.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"Internal", "SD"}));
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(namesIn(root / "SD"), std::vector<std::string>{});
    // This is where "../../escape.txt" would land: two levels above Internal is the scratch
    // folder, since the root is "phone" inside it.
    EXPECT_FALSE(fs::exists(scratch.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
}

// A PUT with an `id` replaces the contents of that file, where one with `name` and `parent`
// creates a new one. Success is therefore 200 here and 201 there. Putting a new file in place of
// the old one could lose both the identity and the permissions, so both are checked.
TEST_F(ContentTest, ReplacementKeepsTheIdAndTheMode) {
    writeFile(root / "Internal" / "doc.txt", "first version");
    ::chmod((root / "Internal" / "doc.txt").c_str(), 0640);
    const std::string id = idOf("Internal/doc.txt");
    RequestOptions o;
    o.body = "second, longer version";
    Response r = http->request("PUT", "content", {{"id", id}}, o);
    ASSERT_EQ(r.status, 200) << r.body;
    PhoneEntry entry = entryOf(r);
    EXPECT_EQ(entry.id, id);
    EXPECT_EQ(entry.name, "doc.txt");
    EXPECT_EQ(entry.size, o.body->size());
    EXPECT_EQ(readFile(root / "Internal" / "doc.txt"), *o.body);
    // These three bits are the 0640 set above. It differs from the 0644 that new files usually
    // get, so a mode that was not copied would show.
    EXPECT_EQ(fs::status(root / "Internal" / "doc.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Looked up again through the listings, which must agree with the id in the answer to the PUT.
    EXPECT_EQ(idOf("Internal/doc.txt"), id);
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"doc.txt"});
}

// Storages and the root refuse replacement with 403, although a download of them gives 400. An
// ordinary folder gives 400 both ways.
TEST_F(ContentTest, ReplacementRefusals) {
    fs::create_directory(root / "Internal" / "folder");
    struct Case {
        const char* what;
        std::string id;
        long status;
    } cases[] = {
        {"unknown", "unknown", 404},
        {"folder", idOf("Internal/folder"), 400},
        {"storage", idOf("Internal"), 403},
        {"root", "root", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RequestOptions o;
        o.body = "x";
        EXPECT_EQ(http->request("PUT", "content", {{"id", c.id}}, o).status, c.status);
    }
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"folder"});
}

TEST_F(ContentTest, ExpectContinueIsAnswered) {
    const std::string query =
        Http::encode({{"name", "continued.txt"}, {"parent", idOf("Internal")}});
    Connection c(http->port());
    ASSERT_TRUE(c.connected());
    // Just the head is sent. The body waits until the interim answer has been read, so a service
    // that stayed silent until it had the body would fail the next check once the receive timeout
    // ends the wait.
    c.send(putHead(http->port(), token, query, "Content-Length: 4\r\nExpect: 100-continue\r\n"));
    std::string interim = c.readHead();
    // rfind() with position 0 can match only at the very start, which makes it a "starts with"
    // test.
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    c.send("body");
    std::string final = c.readHead();
    EXPECT_EQ(rawStatus(final), 201) << final;
    EXPECT_EQ(readFile(root / "Internal" / "continued.txt"), "body");

    // A request that is refused gets its final answer instead, and no body
    // has to be sent.
    Connection refused(http->port());
    // The query is the same as before, but "continued.txt" now exists, so the name is taken and
    // the answer is 409.
    refused.send(
        putHead(http->port(), token, query, "Content-Length: 4\r\nExpect: 100-continue\r\n"));
    std::string answer = refused.readHead();
    EXPECT_EQ(rawStatus(answer), 409) << answer;
    // rawStatus() skips interim answers, so the line above would pass even if a "100 Continue"
    // came first. This check rules that out.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
}

TEST_F(ContentTest, BodiesCutShortAre400AndChangeNothing) {
    writeFile(root / "Internal" / "keep.txt", "keep me");
    const std::string newFile = Http::encode({{"name", "cut.txt"}, {"parent", idOf("Internal")}});
    const std::string replace = Http::encode({{"id", idOf("Internal/keep.txt")}});
    // Every body stops before its announced end. In the first chunked case "a" announces 10 bytes,
    // which arrive, then "64" announces 100 (hexadecimal) and 3 arrive. In the last one the only
    // chunk is complete, but the closing "0" chunk is missing, so the end of the data alone must
    // not count as success.
    struct Case {
        const char* what;
        std::string query;
        std::string headers;
        std::string body;
    } cases[] = {
        {"new file, length", newFile, "Content-Length: 1000\r\n", "only ten b"},
        {"new file, nothing sent", newFile, "Content-Length: 5\r\n", ""},
        {"new file, chunked", newFile, "Transfer-Encoding: chunked\r\n",
         "a\r\n0123456789\r\n64\r\nabc"},
        {"replacement, length", replace, "Content-Length: 1000\r\n", "only ten b"},
        {"replacement, chunked", replace, "Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer =
            rawExchange(http->port(), putHead(http->port(), token, c.query, c.headers) + c.body);
        EXPECT_EQ(rawStatus(answer), 400) << answer;
        // Looked at after each case, as a partial file left by one of them must not be hidden by a
        // later one.
        EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(readFile(root / "Internal" / "keep.txt"), "keep me");
    }
    // 7 is the length of "keep me": the service must not have recorded a size from the failed
    // replacements either.
    EXPECT_EQ(entryOf(http->get("item", {{"id", idOf("Internal/keep.txt")}})).size, 7u);
}

TEST_F(ContentTest, UploadsLeaveTheConnectionReadyForTheNextRequest) {
    // Bodies of announced length, small (all of it arrives with the header)
    // and large (most of it is read later), each sent together with the
    // request after it: the body must take exactly its own bytes.
    const std::string internal = idOf("Internal");
    // Left without its blank line, so the first use below can end the head at once and the second
    // can add "Connection: close" before ending it.
    const std::string next = "GET /fp/item?id=" + Http::encode({{"x", internal}}).substr(2) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
                             "\r\nX-Zolvin-Token: " + token + "\r\n";
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"small.bin", "twelve bytes"},
        {"large.bin", randomBytes(3 * 1024 * 1024 + 5, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string query = Http::encode({{"name", c.name}, {"parent", internal}});
        Connection conn(http->port());
        ASSERT_TRUE(conn.connected());
        // The upload and two further requests go out in one piece. If the service took too few
        // bytes as the body, the rest would be read as a request; if it took too many, the start
        // of the next request would be lost.
        conn.send(putHead(http->port(), token, query,
                          "Content-Length: " + std::to_string(c.contents.size()) + "\r\n") +
                  c.contents + next + "\r\n" + next + "Connection: close\r\n\r\n");
        const std::string all = conn.readAll();
        EXPECT_EQ(rawStatus(all), 201) << all.substr(0, 300);
        // The upload itself answers 201, so just the two "item" requests count here.
        std::size_t answers = 0;
        for (auto at = all.find("HTTP/1.1 200 OK"); at != std::string::npos;
             at = all.find("HTTP/1.1 200 OK", at + 1))
            ++answers;
        EXPECT_EQ(answers, 2u) << all;
        EXPECT_TRUE(readFile(root / "Internal" / c.name) == c.contents);
    }
    EXPECT_EQ(namesIn(root / "Internal"), (std::vector<std::string>{"large.bin", "small.bin"}));
}

TEST_F(ContentTest, StoppingDuringAnUploadLeavesTheOldContents) {
    writeFile(root / "Internal" / "doc.txt", "original");
    const std::string query = Http::encode({{"id", idOf("Internal/doc.txt")}});
    Connection c(http->port());
    ASSERT_TRUE(c.connected());
    c.send(
        putHead(http->port(), token, query, "Content-Length: 100000\r\nExpect: 100-continue\r\n"));
    // The service makes its partial file before it asks for the body.
    ASSERT_EQ(c.readHead().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    // The two names are doc.txt and the partial file. This shows that the upload really is under
    // way, without which the checks after stop() would prove nothing.
    EXPECT_EQ(namesIn(root / "Internal").size(), 2u);
    // 5000 of the announced 100000 bytes, so the service is still waiting for more when it is
    // stopped.
    c.send(std::string(5000, 'n'));
    // stop() returns after the service's thread has ended and the service is destroyed, so the
    // folder can be read without racing against its clean-up.
    stop();
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(readFile(root / "Internal" / "doc.txt"), "original");
}

// A check of the name at the start of the upload is not enough. The name has to be claimed again
// when the file is put in place, in a way that fails if something is there.
TEST_F(ContentTest, ANameTakenWhileTheBodyArrivesIsNeverOverwritten) {
    const std::string query = Http::encode({{"name", "race.txt"}, {"parent", idOf("Internal")}});
    Connection c(http->port());
    ASSERT_TRUE(c.connected());
    c.send(putHead(http->port(), token, query, "Content-Length: 6\r\nExpect: 100-continue\r\n"));
    // The name was free when the upload began...
    ASSERT_EQ(c.readHead().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    // ...and someone else takes it before the body is complete.
    writeFile(root / "Internal" / "race.txt", "theirs");
    c.send("ours!!");
    std::string head = c.readHead();
    EXPECT_EQ(rawStatus(head), 409) << head;
    EXPECT_EQ(readFile(root / "Internal" / "race.txt"), "theirs");
    // The partial file has to go as well when the name is lost at the last moment.
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"race.txt"});
}

TEST_F(ContentTest, AnnouncedBodyLargerThanTheFreeSpaceIs507) {
    const std::string query = Http::encode({{"name", "huge.bin"}, {"parent", idOf("Internal")}});
    // The length is 10^18, which still fits a signed 64-bit integer, so it is a valid number and
    // simply more than the disk has free. The body is cut short too, but the answer must be 507
    // and not the 400 for an incomplete body: the space is judged from the announced length.
    std::string answer = rawExchange(
        http->port(),
        putHead(http->port(), token, query, "Content-Length: 1000000000000000000\r\n") + "start");
    EXPECT_EQ(rawStatus(answer), 507) << answer;
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

// A storage that is a small file system of its own fills up while the body
// arrives: a chunked body (no length announced, so nothing can be known in
// advance), and a body of announced length that fitted when the upload
// began but no longer does when it arrives (another file took the room).
TEST_F(ContentTest, DiskFullWhileWritingIs507AndLeavesNothing) {
    // The service is stopped while the new storage is made and mounted, so that the next start()
    // finds it in place.
    stop();
    fs::path card = root / "Card";
    fs::create_directory(card);
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // Unmounts on every way out of the test, including a failed ASSERT. MNT_DETACH lets that work
    // while the service still has files open there.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{card};
    start();
    {
        SCOPED_TRACE("chunked");
        const std::string query = Http::encode({{"name", "too-big.bin"}, {"parent", idOf("Card")}});
        std::string chunk(64 * 1024, 'x');
        std::string body;
        // "10000" is hexadecimal for 65536, the size of `chunk`. Eight of them make 512 KiB, twice
        // what the 256 KiB file system can hold.
        for (int i = 0; i < 8; ++i) body += "10000\r\n" + chunk + "\r\n";
        // The closing chunk makes the body complete, so the failure can come just from the lack of
        // room.
        body += "0\r\n\r\n";
        std::string answer = rawExchange(
            http->port(),
            putHead(http->port(), token, query, "Transfer-Encoding: chunked\r\n") + body);
        EXPECT_EQ(rawStatus(answer), 507) << answer.substr(0, 200);
        EXPECT_EQ(namesIn(card), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("announced length");
        const std::string query = Http::encode({{"name", "late.bin"}, {"parent", idOf("Card")}});
        const std::string body(160 * 1024, 'y');
        Connection c(http->port());
        ASSERT_TRUE(c.connected());
        c.send(putHead(
            http->port(), token, query,
            "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n"));
        // Once the interim answer is here, the upload has been accepted with its 160 KiB against
        // 256 KiB of room. The other file must not be written before this point, or the request
        // would be refused at the start and the later failure not reached.
        ASSERT_EQ(c.readHead().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
        // 160 KiB taken plus 160 KiB to come is 320 KiB, more than the 256 KiB there are.
        writeFile(card / "taker.bin", std::string(160 * 1024, 't'));
        c.send(body);
        std::string answer = c.readHead();
        EXPECT_EQ(rawStatus(answer), 507) << answer;
        EXPECT_EQ(namesIn(card), std::vector<std::string>{"taker.bin"});
        // Makes room again for the small upload below, which shows that the service goes on
        // working after a full disk.
        fs::remove(card / "taker.bin");
    }
    EXPECT_EQ(upload(idOf("Card"), "fits.txt", "small").status, 201);
    // Ends the service before `unmount` goes out of scope and takes the file system away from
    // under it.
    stop();
}

}  // namespace
}  // namespace zolvin::service::testing
