// Many requests at once, on one io thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using ConcurrencyTest = ServiceTest;

// Sixteen uploads race for one name. One of them must win, and all the others must be told about
// the file that won.
TEST_F(ConcurrencyTest, UploadsOfOneNameEndInOneFileAndConflicts) {
    const std::string internal = idOf("Internal");
    constexpr int uploaders = 16;
    std::vector<std::string> bodies;
    // Each body is 200 KiB of its own letter, from 'a' to 'p', so the file on disk shows whose
    // upload it holds, and a mixture of two would match none.
    for (int i = 0; i < uploaders; ++i)
        bodies.push_back(std::string(200 * 1024, static_cast<char>('a' + i)));
    // Sized before the threads start: each one writes only its own element, which needs no lock,
    // and they are read after the join.
    std::vector<Response> answers(uploaders);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < uploaders; ++i) {
        threads.emplace_back([&, i] {
            // The threads wait for each other here, so the uploads start as close together as
            // possible instead of one by one as threads are created.
            ++ready;
            while (ready.load() < uploaders) std::this_thread::yield();
            answers[i] = upload(internal, "same.bin", bodies[i]);
        });
    }
    for (auto& t : threads) t.join();

    int created = 0;
    std::string winner;
    std::string winnerBody;
    for (int i = 0; i < uploaders; ++i) {
        if (answers[i].status == 201) {
            ++created;
            winner = entryOf(answers[i]).id;
            winnerBody = bodies[i];
        }
    }
    ASSERT_EQ(created, 1);
    for (int i = 0; i < uploaders; ++i) {
        SCOPED_TRACE(i);
        if (answers[i].status == 201) continue;
        EXPECT_EQ(answers[i].status, 409);
        // A conflict answer carries the entry that is already there, and its id must be the
        // winner's.
        EXPECT_EQ(entryOf(answers[i]).id, winner);
    }
    // The folder must hold this one name and nothing else, so no partial upload may be left behind
    // either.
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{"same.bin"});
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 200 KiB.
    EXPECT_TRUE(readFile(root / "Internal" / "same.bin") == winnerBody);
}

TEST_F(ConcurrencyTest, ManyClientsAtOnce) {
    const std::string sd = idOf("SD");
    constexpr int clients = 24;
    std::atomic<int> failures{0};
    std::mutex traceLock;
    std::vector<std::string> traces;
    // Called from many threads at once, so the list is guarded by the lock while the counter is
    // atomic. The test reads both only after joining.
    auto fail = [&](const std::string& what) {
        ++failures;
        std::lock_guard lock(traceLock);
        traces.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "client-" + std::to_string(i) + ".txt";
            // Length and letter both depend on the client: number 3 sends 1291 bytes of 'D'. An
            // answer meant for another client would be noticed.
            const std::string body(1000 + i * 97, static_cast<char>('A' + i % 26));
            Response made = upload(sd, name, body);
            // Without an upload there is no id for the remaining steps, so this client stops here.
            // Later failures are noted and the client goes on.
            if (made.status != 201) return fail(name + " upload " + std::to_string(made.status));
            const std::string id = entryOf(made).id;
            for (int round = 0; round < 5; ++round) {
                if (http->get("item", {{"id", id}}).status != 200) fail(name + " item");
                if (http->get("list", {{"id", sd}}).status != 200) fail(name + " list");
                Response got = http->get("content", {{"id", id}});
                if (got.status != 200 || got.body != body) fail(name + " content");
            }
            const std::string renamed = "renamed-" + name;
            Response moved =
                http->request("POST", "move", {{"id", id}, {"name", renamed}, {"parent", sd}});
            // The move must keep the id even while other clients list and rename in the same
            // folder.
            if (moved.status != 200 || entryOf(moved).id != id) fail(name + " move");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << (traces.empty() ? "" : traces.front());
    PhoneListing listing = listingOf(http->get("list", {{"id", sd}}));
    // One entry for each client: none lost and none left under its old name.
    EXPECT_EQ(listing.items.size(), static_cast<std::size_t>(clients));
    for (const auto& e : listing.items)
        EXPECT_TRUE(e.name.starts_with("renamed-client-")) << e.name;
}

TEST_F(ConcurrencyTest, IdleConnectionsDoNotHoldOthersUp) {
    // Connections that send nothing, and one that stops halfway through its
    // headers, all stay open while others are served.
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(http->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (i == 0) {
            const char* partial = "GET /fp/anchor HTTP/1.1\r\nHost: 127.0";
            // MSG_NOSIGNAL turns a connection closed by the other side into an error that the test
            // reports, where SIGPIPE would end the whole test program.
            ASSERT_GT(::send(fd, partial, std::strlen(partial), MSG_NOSIGNAL), 0);
        }
        idle.push_back(fd);
    }
    // All 500 connections are still open at this point and are closed only after these requests
    // have been answered.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(http->get("anchor").status, 200);
    for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace zolvin::service::testing
