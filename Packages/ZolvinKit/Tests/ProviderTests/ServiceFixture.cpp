/*
 * Sets up a provider for the port of a test server, and gives tests filtered views of what the
 * server, the log capture and the host recorded.
 */
#include "ServiceFixture.h"

namespace providertest {

// The port is known here because server is declared, and so constructed, before provider.
ServiceTest::ServiceTest()
    : provider(zolvin::makeExtension(zk::fp::Domain{
          "phone-1", "My Phone",
          zk::Dictionary{{"port", zk::Value(static_cast<std::int64_t>(server.port()))},
                         {"token", zk::Value(kToken)}}})) {}

// Checked in the destructor's body because logs is still alive here; the members go afterwards.
ServiceTest::~ServiceTest() {
    expectNoTokenInLogs();
}

// Empty when from is at or past the number of requests.
std::vector<std::string> ServiceTest::targets(std::size_t from) const {
    auto requests = server.requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < requests.size(); ++i)
        out.push_back(requests[i].method + " " + requests[i].target);
    return out;
}

void ServiceTest::expectNoTokenInLogs() const {
    for (const auto& r : logs.records())
        EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
}

std::vector<zktest::HostEvent> ServiceTest::reports(const std::string& label) const {
    std::vector<zktest::HostEvent> out;
    for (const auto& e : host.events(label))
        if (e.kind != zktest::HostEvent::Kind::returned) out.push_back(e);
    return out;
}

}  // namespace providertest
