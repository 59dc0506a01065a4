#pragma once
// What the phone service tests share: a scratch folder, the service running
// in this process on a free port, a synchronous HTTP client (libcurl) and a
// plain socket for requests that no well-behaved client sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PhoneRecords.h"
#include "PhoneService.h"
#include "TestSupport.h"

namespace zolvin::service::testing {

namespace fs = std::filesystem;

using ScratchDir = zk::testing::ScratchFolder;
using zk::testing::namesIn;
using zk::testing::readFile;
using zk::testing::writeFile;

struct Response {
    long status = 0;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
    std::optional<std::string> body;
    // Extra header lines, "Name: value".
    std::vector<std::string> headers;
    bool withToken = true;
};

// One request per call, on a connection of its own; safe to use from
// several threads at once.
class Http {
  public:
    Http(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
    Response request(const std::string& method, const std::string& path, const Params& query,
                     const RequestOptions& options = {}) const;
    Response get(const std::string& path, const Params& query = {}) const {
        return request("GET", path, query);
    }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The query part as the client sends it: keys unencoded, values
    // percent-encoded.
    static std::string encode(const Params& query);

  private:
    std::uint16_t port_;
    std::string token_;
};

// A connection driven step by step, for exchanges that curl would not make.
// Every read gives up after 20 seconds.
class Connection {
  public:
    explicit Connection(std::uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    // False when the service no longer takes bytes.
    bool send(const std::string& bytes);
    void stopSending();
    // Reads up to the end of one header block.
    std::string readHead();
    // Reads `size` bytes, fewer when the connection ends first.
    std::string read(std::size_t size);
    std::string readAll();
    // Whether the service has closed the connection, waiting for it up to
    // the read limit; what arrives meanwhile is dropped.
    bool closedByService();
    // The same without waiting.
    bool closedNow();
    // Whether the service closed the connection (within 20 seconds), telling
    // it from the connection's state without reading what waits unread.
    bool endedByServiceUnread();

  private:
    int fd_;
    bool connected_ = false;
};

// Sends `bytes` as they are, optionally stops sending, and reads the answer
// until the service closes the connection (or 20 seconds pass).
std::string rawExchange(std::uint16_t port, const std::string& bytes, bool closeSending = true);
// The status code in the first line of a raw answer; 0 when there is none.
int rawStatus(const std::string& answer);

std::string base64Decode(const std::string& text);

PhoneEntry entryOf(const Response& r);
PhoneListing listingOf(const Response& r);
PhoneChanges changesOf(const Response& r);
std::string anchorOf(const Response& r);

// A service over a scratch phone with the storages "Internal" and "SD",
// serving on its own thread, stopped in teardown.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void start(ServiceOptions options);
    void start() { start(options()); }
    void stop();
    ServiceOptions options() const;

    // The id of the entry at the relative path ("Internal/a.txt"), found by
    // listing from the root; fails the test when it is not there.
    std::string idOf(const std::string& relative) const;
    std::optional<PhoneEntry> findEntry(const std::string& relative) const;
    std::string currentAnchor() const;
    PhoneChanges changesSince(const std::string& anchor) const;
    // Uploads a new file; the answer as it comes.
    Response upload(const std::string& parentID, const std::string& name,
                    const std::string& contents) const;

    ScratchDir scratch;
    fs::path root;
    fs::path state;
    std::string token = "test-token-0123456789";
    std::unique_ptr<PhoneService> service;
    std::thread runner;
    std::unique_ptr<Http> http;
};

}  // namespace zolvin::service::testing
