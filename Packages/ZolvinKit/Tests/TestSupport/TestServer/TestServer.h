#pragma once
// A scriptable HTTP/1.1 server for tests and benchmarks.
//
// It listens on 127.0.0.1 at an ephemeral port and is ready when the
// constructor returns. One io thread serves every connection, event-driven,
// so hundreds of requests can be held open at once. Connections are kept
// alive between requests unless a reply says otherwise.
//
// Script it per path (the target without its query) with a fixed Reply or
// with a Handler that builds one from the request; unscripted paths answer
// 404 with an empty body. Every request is recorded once its body has been
// read: method, raw target, path, raw query, headers, body size and the
// first bytes of the body (uploads are counted, never buffered whole).
//
//     zolvin::test::TestServer server;
//     server.route("/fp/item", {.status = 200, .body = R"({"id":"1",...})"});
//     ... client on server.port() ...
//     auto seen = server.requests("/fp/item");
//     EXPECT_EQ(seen.at(0).query, "id=1");
//
// Routes may be changed while the server runs; requests already being
// answered keep the reply they got. Constructing a server makes the process
// ignore SIGPIPE (a file body sent to a client that went away must not end
// the test).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvin::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // exactly as sent: the path, then "?" and the query
    std::string path;
    std::optional<std::string> query;  // raw (still percent-encoded); none without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t bodySize = 0;
    std::string body;  // the first bodyKeepLimit() bytes of the body

    // First header of that name, looked up without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, the body is this file's contents, sent with sendfile.
    std::string bodyFile{};
    // Nothing at all is sent until this much time has passed.
    std::chrono::milliseconds holdFor{0};
    // A slow body: sent in pieces of dripBytes, with dripEvery between them.
    std::size_t dripBytes = 0;
    std::chrono::milliseconds dripEvery{0};
    // After the body, dripBytes (at least one) keep coming every dripEvery
    // until the client goes away. No Content-Length: the connection frames it.
    bool endless = false;
    // The full length is announced, only this many body bytes are sent, then
    // the connection is closed.
    std::optional<std::uint64_t> cutAfter{};
    // Written as is instead of an answer, then the connection is closed.
    std::optional<std::string> raw{};
    // Close the connection after this answer.
    bool close = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
  public:
    TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    // Stops the io thread and drops every connection.
    ~TestServer();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by the target.
    std::string url(std::string_view target = "/") const;

    // Answers every request for the path (any method).
    void route(std::string path, Reply reply);
    void route(std::string path, Handler handler);
    // Bytes of each request body kept in RecordedRequest::body (default 1 MiB).
    void setBodyKeepLimit(std::size_t bytes);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until this many requests (for the path, or for any path) have been
    // recorded, or until the timeout. True when they have.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForRequests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until this many requests have had their headers read (their body
    // may still be arriving).
    bool waitForStarted(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until no connection is open any more.
    bool waitForNoConnections(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::size_t connectionsAccepted() const;
    std::size_t openConnections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens: bound (so nobody else gets
// it) but not listening, for as long as the object lives. Connecting to it is
// refused at once.
class ClosedPort {
  public:
    ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort();
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zolvin::test
