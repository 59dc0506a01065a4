// Access checks, routing and query handling: what every request goes
// through before an endpoint sees it.

#include <algorithm>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using ProtocolTest = ServiceTest;

// Builds the request by hand so that a test can send a target, Host or token exactly as written.
// An empty token leaves its header out altogether, which differs from sending a wrong one.
std::string rawRequest(const std::string& method, const std::string& target,
                       const std::string& host, const std::string& token) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!token.empty()) request += "X-Zolvin-Token: " + token + "\r\n";
    return request + "Connection: close\r\n\r\n";
}

// The rows that break two rules at once fix the order of the checks. A foreign host without a
// token is 403, not 401, so the host comes before the token. An unknown path without a token is
// 401, not 404, so the token comes before routing, and a caller without it can't learn which paths
// exist.
TEST_F(ProtocolTest, TokenAndHostAreCheckedFirst) {
    // The Host header must carry the port the service really listens on; the right name with no
    // port, or with the next port up, is refused.
    const std::string port = std::to_string(http->port());
    struct Case {
        const char* what;
        std::string host;
        std::string token;
        std::string target;
        int status;
    } cases[] = {
        {"address host and token", "127.0.0.1:" + port, token, "/fp/anchor", 200},
        {"name host and token", "localhost:" + port, token, "/fp/anchor", 200},
        {"no token", "127.0.0.1:" + port, "", "/fp/anchor", 401},
        {"wrong token", "127.0.0.1:" + port, "nope", "/fp/anchor", 401},
        {"token prefix", "127.0.0.1:" + port, token.substr(0, token.size() - 1), "/fp/anchor", 401},
        {"token with more", "127.0.0.1:" + port, token + "x", "/fp/anchor", 401},
        {"token in upper case", "127.0.0.1:" + port, "TEST-TOKEN-0123456789", "/fp/anchor", 401},
        {"unknown path without token", "127.0.0.1:" + port, "", "/fp/nothing", 401},
        {"foreign host", "evil.example", token, "/fp/anchor", 403},
        {"foreign host with our port", "evil.example:" + port, token, "/fp/anchor", 403},
        {"host without port", "127.0.0.1", token, "/fp/anchor", 403},
        {"localhost without port", "localhost", token, "/fp/anchor", 403},
        {"other port", "127.0.0.1:" + std::to_string(http->port() + 1), token, "/fp/anchor", 403},
        {"foreign host without token", "evil.example", "", "/fp/anchor", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer =
            rawExchange(http->port(), rawRequest("GET", c.target, c.host, c.token));
        EXPECT_EQ(rawStatus(answer), c.status) << answer;
        // The search starts at the blank line that ends the headers, so it covers the body. It
        // looks for the right token, whatever token the case sent.
        EXPECT_EQ(answer.find(token, answer.find("\r\n\r\n")), std::string::npos)
            << "the token must never be echoed";
    }
}

// A header that may appear once is refused when it appears twice, even if both copies are the same
// and correct. For uploads, a single "chunked" is the one transfer coding accepted here. The first
// row shows that the same pieces, each given once, pass.
TEST_F(ProtocolTest, AmbiguousRequestsAre400AndChangeNothing) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http->port()) + "\r\n";
    const std::string tokenLine = "X-Zolvin-Token: " + token + "\r\n";
    const std::string get = "GET /fp/anchor HTTP/1.1\r\n";
    // Accepted, this creates the file "f" in Internal, which the loop looks for.
    const std::string put = "PUT /fp/content?parent=" + idOf("Internal") + "&name=f HTTP/1.1\r\n";
    // One chunk of two bytes, "hi", then the chunk of length zero that ends the body.
    const std::string chunks = "2\r\nhi\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        // The loop adds "Connection: close" and the blank line, so each row must end with a
        // complete header line.
        std::string head;  // up to the header block's end, left out
        std::string body;
        int status;
    } cases[] = {
        {"one of each", get + host + tokenLine, "", 200},
        {"two Host headers", get + host + host + tokenLine, "", 400},
        {"a second, foreign Host", get + host + "Host: evil.example\r\n" + tokenLine, "", 400},
        {"two token headers", get + host + tokenLine + tokenLine, "", 400},
        {"a wrong token beside the right one", get + host + tokenLine + "X-Zolvin-Token: x\r\n", "",
         400},
        {"chunked upload", put + host + tokenLine + "Transfer-Encoding: chunked\r\n", chunks, 201},
        {"gzip upload", put + host + tokenLine + "Transfer-Encoding: gzip\r\n", "xx", 400},
        {"gzip then chunked", put + host + tokenLine + "Transfer-Encoding: gzip, chunked\r\n",
         chunks, 400},
        {"two coding headers",
         put + host + tokenLine + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunks, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer =
            rawExchange(http->port(), c.head + "Connection: close\r\n\r\n" + c.body);
        EXPECT_EQ(rawStatus(answer), c.status) << answer;
        // The stored file must hold the two bytes without the chunk framing around them. It is
        // removed again so that the check below can expect an empty folder after every case.
        if (c.status == 201) {
            EXPECT_EQ(readFile(root / "Internal" / "f"), "hi");
            fs::remove(root / "Internal" / "f");
        }
        // Internal starts out empty, so a name found here after a refused upload means the request
        // took effect before it was turned down.
        EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
    }
}

// Without CORS headers a browser doesn't let a page from another origin read the answers. A
// preflight gets no special treatment: OPTIONS is 401 without the token and 405 with it, like any
// other method the path doesn't have.
TEST_F(ProtocolTest, NoAnswerCarriesCorsHeaders) {
    struct Case {
        const char* method;
        const char* path;
        bool withToken;
        long status;
    } cases[] = {
        {"OPTIONS", "item", false, 401}, {"OPTIONS", "item", true, 405},
        {"GET", "anchor", true, 200},    {"GET", "anchor", false, 401},
        {"GET", "nothing", true, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        RequestOptions o;
        o.withToken = c.withToken;
        // What a browser would send in a preflight for a GET from a foreign page.
        o.headers = {"Origin: http://evil.example", "Access-Control-Request-Method: GET"};
        Response r = http->request(c.method, c.path, {{"id", "root"}}, o);
        EXPECT_EQ(r.status, c.status);
        // The prefix takes in the whole family, such as Access-Control-Allow-Origin. It matches
        // only names held in lower case.
        for (const auto& [name, value] : r.headers)
            EXPECT_FALSE(name.starts_with("access-control-")) << name << ": " << value;
    }
}

// Paths match exactly: another case, a plural or a slash at the end makes them unknown. A known
// path with a wrong method is 405 and lists its methods in Allow. HEAD is not taken as a GET, so
// it is 405 too.
TEST_F(ProtocolTest, UnknownPathsAre404AndWrongMethods405) {
    struct Case {
        const char* method;
        const char* path;
        long status;
        // Compared as a whole string, so the order of the methods counts; empty for the 404 rows.
        const char* allow;
    } cases[] = {
        {"GET", "nothing", 404, ""},
        {"GET", "", 404, ""},
        {"GET", "Item", 404, ""},
        {"GET", "items", 404, ""},
        {"GET", "item/", 404, ""},
        {"POST", "item", 405, "GET, DELETE"},
        {"PUT", "item", 405, "GET, DELETE"},
        {"PATCH", "item", 405, "GET, DELETE"},
        {"PUT", "list", 405, "GET"},
        {"DELETE", "workingset", 405, "GET"},
        {"POST", "anchor", 405, "GET"},
        {"DELETE", "changes", 405, "GET"},
        {"DELETE", "content", 405, "GET, PUT"},
        {"POST", "content", 405, "GET, PUT"},
        {"GET", "folder", 405, "POST"},
        {"PUT", "folder", 405, "POST"},
        {"GET", "move", 405, "POST"},
        {"POST", "thumb", 405, "GET"},
        {"HEAD", "anchor", 405, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Response r = http->request(c.method, c.path, {{"id", "root"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("allow"), c.allow);
    }
    // Sent raw because these targets leave out, change or double part of the "/fp/" prefix. They
    // carry the right host and token, so the 404 comes from routing and not from the access
    // checks.
    for (const char* target :
         {"/item?id=root", "/", "/fp", "/FP/item?id=root", "/fp//item?id=root"}) {
        SCOPED_TRACE(target);
        std::string answer = rawExchange(
            http->port(),
            rawRequest("GET", target, "127.0.0.1:" + std::to_string(http->port()), token));
        EXPECT_EQ(rawStatus(answer), 404);
    }
}

// Each row leaves out at least one key the endpoint needs. Keys are case-sensitive, so "ID"
// doesn't stand in for "id". When both "name" and "parent" are missing from an upload, "name" is
// the one reported. DELETE insists on "recursive" instead of assuming a value.
TEST_F(ProtocolTest, MissingQueryKeysAre400) {
    const std::string internal = idOf("Internal");
    writeFile(root / "Internal" / "a.txt", "a");
    // The id of a real file, so that a move or delete let through by mistake would have something
    // to act on and the checks after the loop would notice.
    const std::string file = idOf("Internal/a.txt");
    struct Case {
        const char* method;
        const char* path;
        Params query;
        const char* missing;
    } cases[] = {
        {"GET", "item", {}, "id"},
        {"GET", "item", {{"ID", file}}, "id"},
        {"GET", "list", {}, "id"},
        {"GET", "changes", {}, "anchor"},
        {"GET", "content", {}, "id"},
        {"GET", "thumb", {}, "id"},
        {"PUT", "content", {{"parent", internal}}, "name"},
        {"PUT", "content", {{"name", "x.txt"}}, "parent"},
        {"PUT", "content", {}, "name"},
        {"POST", "folder", {{"parent", internal}}, "name"},
        {"POST", "folder", {{"name", "x"}}, "parent"},
        {"POST", "move", {{"name", "b.txt"}, {"parent", internal}}, "id"},
        {"POST", "move", {{"id", file}, {"parent", internal}}, "name"},
        {"POST", "move", {{"id", file}, {"name", "b.txt"}}, "parent"},
        {"DELETE", "item", {{"recursive", "0"}}, "id"},
        {"DELETE", "item", {{"id", file}}, "recursive"},
    };
    const auto before = namesIn(root / "Internal");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " without " + c.missing);
        Response r = http->request(c.method, c.path, c.query);
        EXPECT_EQ(r.status, 400);
        // The quotes are part of the search; a bare "id" would also be found inside a word such as
        // "invalid".
        EXPECT_NE(r.body.find(std::string("\"") + c.missing + "\""), std::string::npos) << r.body;
    }
    // No row may have created, renamed or removed anything, and the file's contents must be as
    // they were.
    EXPECT_EQ(namesIn(root / "Internal"), before);
    EXPECT_EQ(readFile(root / "Internal" / "a.txt"), "a");
}

// A query that can't be decoded is 400, while a well-formed one whose id matches nothing is 404,
// as the "plus" row shows. "%69" is "i", so "%69d" is read as the key "id" and the request
// succeeds.
TEST_F(ProtocolTest, MalformedQueriesAre400) {
    const std::string host = "127.0.0.1:" + std::to_string(http->port());
    struct Case {
        const char* what;
        const char* target;
        int status;
    } cases[] = {
        {"bad escape", "/fp/item?id=%zz", 400},
        {"cut escape", "/fp/item?id=%4", 400},
        {"lone percent", "/fp/item?id=%", 400},
        {"key given twice", "/fp/item?id=root&id=root", 400},
        {"empty key", "/fp/item?=root", 400},
        {"escaped key", "/fp/item?%69d=root", 200},
        {"empty pieces are skipped", "/fp/item?&id=root&", 200},
        {"unknown keys are ignored", "/fp/item?id=root&extra=1", 200},
        {"plus is not a space", "/fp/item?id=ro+ot", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sent raw so that the broken escapes and repeated keys reach the service exactly as
        // written in the table.
        std::string answer = rawExchange(http->port(), rawRequest("GET", c.target, host, token));
        EXPECT_EQ(rawStatus(answer), c.status) << answer;
    }
}

// Four kinds of input: a line that isn't HTTP, an unknown HTTP version, a header value of 20000
// bytes and binary data. The binary one is given its length, 11, because it contains NUL bytes
// that would otherwise cut it short.
TEST_F(ProtocolTest, GarbageIsRefusedAndTheServiceGoesOn) {
    for (const std::string& garbage :
         {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET /fp/anchor HTTP/9.9\r\n\r\n"),
          std::string("GET /fp/anchor HTTP/1.1\r\nX-Zolvin-Token: ") + std::string(20000, 'a') +
              "\r\n\r\n",
          std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
        SCOPED_TRACE(garbage.substr(0, 20));
        std::string answer = rawExchange(http->port(), garbage);
        int status = rawStatus(answer);
        // A status of 0 passes as well as any 4xx. A success or a 5xx fails the test.
        EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << answer;
    }
    // An ordinary request must still succeed afterwards, which shows that none of the garbage
    // stopped the service.
    EXPECT_EQ(http->get("anchor").status, 200);
}

}  // namespace
}  // namespace zolvin::service::testing
