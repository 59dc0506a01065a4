#pragma once
// A provider whose client talks to a scriptable test server, with a
// recording host, captured log lines and a temporary directory of its own.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "FileProviderExtension.h"
#include "ProviderFixtures.h"
#include "RecordCoding.h"
#include "RecordingHost.h"
#include "TestServer.h"

namespace providertest {

inline constexpr const char* kFP = "NSFileProviderErrorDomain";
inline constexpr const char* kCocoa = "NSCocoaErrorDomain";
// The token of the test domain; no log line may ever contain it.
inline constexpr const char* kToken = "tok-3f9a-secret";

inline zolvin::PhoneEntry entry(std::string id, std::string parent, std::string name,
                                bool folder = false, std::uint64_t size = 0,
                                std::optional<double> modified = std::nullopt,
                                bool storage = false) {
    return zolvin::PhoneEntry{std::move(id), std::move(parent), std::move(name), folder, storage,
                              size,          modified};
}

inline zolvin::test::Reply json(std::string body, int status = 200) {
    return zolvin::test::Reply{.status = status,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = std::move(body)};
}

template <typename Record>
requires(!std::is_convertible_v<const Record&, std::string>) zolvin::test::Reply
    json(const Record& record, int status = 200) {
    return json(zolvin::toJSON(record), status);
}

inline zolvin::test::Reply status(int code,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}) {
    return zolvin::test::Reply{
        .status = code, .headers = std::move(headers), .body = std::move(body)};
}

// A row of a failure table: what the service answers, the error the host
// gets for it (domain and code) and, where the test checks it, the
// provider's log line.
struct FailureCase {
    const char* what;
    zolvin::test::Reply reply;
    const char* domain;
    std::int64_t code;
    const char* line = nullptr;
};

// A signal a server handler waits for (for at most ten seconds), so that it
// answers only once the test says so, e.g. once a host call has returned.
class Gate {
  public:
    void open() { promise_.set_value(); }
    bool wait() const {
        return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

  private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest();
    ~ServiceTest() override;

    // Method and target (path and query) of every request the server saw,
    // in order, from the one numbered from on.
    std::vector<std::string> targets(std::size_t from = 0) const;
    // Every provider log line must be free of the token.
    void expectNoTokenInLogs() const;
    // The answer events of a label other than the `returned` marker.
    std::vector<zktest::HostEvent> reports(const std::string& label) const;

    ScratchFolder scratch;
    ManagerScope manager{scratch.path().string()};
    LogCapture logs;
    zolvin::test::TestServer server;
    std::shared_ptr<zolvin::PhoneFileProvider> provider;
    zktest::RecordingHost host;
};

}  // namespace providertest
