/*
 * Runs the phone service for a test and builds the extension that talks to it. The constructor
 * makes the storage folder, starts the service on it and only then makes the extension, because
 * the domain needs the port the service got. Tests then put files straight into the folder and
 * wait until the extension's own client lists them.
 */
#include "PhoneFixture.h"

#include <chrono>
#include <fstream>
#include <random>

#include "FinderClient.h"
#include "Tasks/Task.h"

namespace hosttest {

namespace {

constexpr const char* kToken = "host-test-token-7c1d";

}  // namespace

// The same size and seed give the same bytes, so a test can make its expected contents again.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

PhoneTest::PhoneTest() {
    fs::create_directories(root / "Internal");
    zolvin::service::ServiceOptions options;
    options.root = root;
    options.stateDir = scratch.path() / "state";
    options.token = kToken;
    service_.emplace(std::move(options));
    extension = zolvin::makeExtension(
        zk::host::testing::serviceDomain("phone-1", "My Phone", service_->port(), kToken));
}

PhoneTest::~PhoneTest() {
    stopService();
}

void PhoneTest::stopService() {
    // Resetting an empty optional does nothing, so a test may stop the service itself before the
    // destructor does.
    service_.reset();
}

zolvin::PhoneEntry PhoneTest::put(const std::string& name, const std::string& bytes) {
    writeFile(root / "Internal" / name, bytes);
    const zolvin::FinderClient& client = *extension->client();
    // The service learns of new files through inotify: look until it lists
    // this one (at most ten seconds).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::string storage;
        for (const auto& e : zk::blockOn(client.list("root")).items)
            if (e.name == "Internal") storage = e.id;
        // The size must match too: after a file is replaced, a listing that still shows the old
        // size is passed over.
        for (const auto& e : zk::blockOn(client.list(storage)).items)
            if (e.name == name && e.size == bytes.size()) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << name << " never listed";
    return {};
}

}  // namespace hosttest
