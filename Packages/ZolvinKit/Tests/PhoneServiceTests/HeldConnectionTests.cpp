// Connections that cost the service without asking anything of it: idle
// ones, slow senders, bodies that never end, readers that never read. Each
// is closed after its time, none holds up a normal request, and beyond the
// connection limit the one waiting longest makes room.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "Harness.h"

namespace zolvin::service::testing {
namespace {

using namespace std::chrono_literals;

class HeldConnectionTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        stop();
        ServiceOptions o = options();
        o.headerTimeout = 300ms;
        o.idleTimeout = 600ms;
        start(o);
    }

    std::string head(const std::string& method, const std::string& target,
                     const std::string& extra = "") const {
        return method + " " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
               "\r\nX-Zolvin-Token: " + token + "\r\n" + extra + "\r\n";
    }
};

// Reads one whole answer and gives its status.
int answerStatus(Connection& c) {
    const std::string headText = c.readHead();
    std::string lower = headText;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("content-length: ");
    if (at != std::string::npos) c.read(std::stoul(lower.substr(at + 16)));
    return rawStatus(headText);
}

bool noPartialFileIn(const fs::path& folder) {
    // The upload's file goes right after its connection; give the io thread
    // the moment it takes.
    for (int i = 0; i < 200; ++i) {
        bool partial = false;
        for (const auto& name : namesIn(folder)) partial |= name.starts_with(".zolvin-partial-");
        if (!partial) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(HeldConnectionTest, BadConnectionsAreClosedWhileOthersAreServed) {
    const std::string internal = idOf("Internal");
    struct Case {
        const char* what;
        // Starts the bad behaviour on a fresh connection.
        std::function<void(Connection&)> begin;
    } cases[] = {
        {"sends nothing", [](Connection&) {}},
        {"stops in the header",
         [](Connection& c) { c.send("GET /fp/anchor HTTP/1.1\r\nHost: 127.0"); }},
        {"idle after an answer",
         [&](Connection& c) {
             c.send(head("GET", "/fp/anchor"));
             answerStatus(c);
         }},
        {"chunked upload never finished",
         [&](Connection& c) {
             c.send(head("PUT", "/fp/content?parent=" + internal + "&name=never",
                         "Transfer-Encoding: chunked\r\n") +
                    "5\r\nhello\r\n");
         }},
        {"announced body never sent",
         [&](Connection& c) {
             c.send(head("PUT", "/fp/content?parent=" + internal + "&name=short",
                         "Content-Length: 100\r\n") +
                    "only this");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connection bad(http->port());
        ASSERT_TRUE(bad.connected());
        c.begin(bad);
        EXPECT_EQ(http->get("anchor").status, 200);
        EXPECT_TRUE(bad.closedByService());
        EXPECT_TRUE(noPartialFileIn(root / "Internal"));
    }
    EXPECT_EQ(namesIn(root / "Internal"), std::vector<std::string>{});
}

TEST_F(HeldConnectionTest, AHeaderSentSlowlyIsClosedThoughItMovesAllTheTime) {
    // A byte every 50 ms never leaves the connection idle; only the time
    // allowed for the whole header ends it.
    Connection slow(http->port());
    ASSERT_TRUE(slow.connected());
    const std::string request = "GET /fp/anchor HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        closed = !slow.send(request.substr(i, 1)) || slow.closedNow();
        if (i == 3) {
            EXPECT_EQ(http->get("anchor").status, 200);
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed) << "the whole header trickled in";
}

TEST_F(HeldConnectionTest, AReaderThatNeverReadsIsLetGo) {
    // Large enough to fill every buffer between the file and the reader.
    {
        int fd = ::open((root / "SD" / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
        ::close(fd);
    }
    const std::string id = idOf("SD/big.bin");
    Connection reader(http->port());
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.send(head("GET", "/fp/content?id=" + id)));
    ASSERT_EQ(rawStatus(reader.readHead()), 200);
    EXPECT_EQ(http->get("anchor").status, 200);
    EXPECT_TRUE(reader.endedByServiceUnread());
    EXPECT_EQ(http->get("anchor").status, 200);
    EXPECT_LT(reader.readAll().size(), std::size_t{256} << 20);
}

TEST_F(HeldConnectionTest, BeyondTheLimitTheConnectionWaitingLongestMakesRoom) {
    stop();
    ServiceOptions o = options();
    o.idleTimeout = 30s;
    o.connectionLimit = 3;
    start(o);
    // Each has had an answer, in this order, and now waits for its next
    // request.
    std::vector<std::unique_ptr<Connection>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Connection>(http->port()));
        ASSERT_TRUE(waiting.back()->send(head("GET", "/fp/anchor")));
        ASSERT_EQ(answerStatus(*waiting.back()), 200);
    }
    EXPECT_EQ(http->get("anchor").status, 200);
    EXPECT_TRUE(waiting[0]->closedByService());
    // The others were left alone: the next oldest still answers.
    ASSERT_TRUE(waiting[1]->send(head("GET", "/fp/anchor")));
    EXPECT_EQ(answerStatus(*waiting[1]), 200);
}

}  // namespace
}  // namespace zolvin::service::testing
