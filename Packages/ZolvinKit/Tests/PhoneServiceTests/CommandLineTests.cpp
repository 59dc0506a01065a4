// The program: its command line, its first line, its token and its stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "Harness.h"
#include "Options.h"
#include "Program.h"

namespace zolvin::service::testing {
namespace {

// Reads one whole answer (its body by Content-Length) and gives its status.
int answerStatus(Connection& c) {
    const std::string head = c.readHead();
    // Header names may come in any case, so the search runs on a lowered copy.
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The 16 skips "content-length: " itself, and stoul stops at the line end after the digits.
    // Taking the body off the connection matters when it is used again: otherwise the next answer
    // would start with what was left of this one.
    if (auto at = lower.find("content-length: "); at != std::string::npos)
        c.read(std::stoul(lower.substr(at + 16)));
    return rawStatus(head);
}

// Unlike the tests built on ServiceTest, these start the real program as a process of its own. The
// fixture only lays out the folder to serve, and each test names its own state folder and token.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = scratch.path() / "phone";
        fs::create_directories(root / "Internal");
    }
    ScratchDir scratch;
    fs::path root;
};

TEST_F(CommandLineTest, ServesWithTheTokenFromTheEnvironmentAndStopsOnSignals) {
    // Both signals must end the program in the same orderly way. The second round starts on the
    // state folder that the first one left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Program program(
            {"--root", root.string(), "--state-dir", (scratch.path() / "state").string()},
            {"ZOLVIN_TOKEN=from-the-environment"});
        // No port is asked for, so the only way to learn it is the first line printed.
        std::uint16_t port = portOf(program.firstLine());
        ASSERT_NE(port, 0);
        EXPECT_EQ(Http(port, "from-the-environment").get("anchor").status, 200);
        EXPECT_EQ(Http(port, "something-else").get("anchor").status, 401);
        writeFile(root / "Internal" / "new.txt", "x");
        // A request makes the service take in what happened on disk, so the new file has its id
        // before the signal comes. Without it, the check of the saved ids below would depend on
        // timing.
        EXPECT_EQ(Http(port, "from-the-environment").get("item", {{"id", "root"}}).status, 200);
        program.signal(sig);
        EXPECT_EQ(program.wait(), 0);
        // Standard output and standard error are both searched, after the program has ended, so
        // that messages printed while stopping count as well.
        std::string output = program.rest(false) + program.rest(true);
        EXPECT_EQ(output.find("from-the-environment"), std::string::npos);
        EXPECT_NE(readFile(scratch.path() / "state" / "ids").find("new.txt"), std::string::npos)
            << "the ids are saved on the way out";
        // Removed so that the next round creates the file anew.
        fs::remove(root / "Internal" / "new.txt");
    }
}

TEST_F(CommandLineTest, GeneratesATokenFileOnlyItsOwnerCanRead) {
    // The test does not create the "secret" folder, so the program has to make it along with the
    // file.
    const fs::path tokenFile = scratch.path() / "secret" / "token";
    Program program({"--root", root.string(), "--state-dir", (scratch.path() / "state").string(),
                     "--token-file", tokenFile.string(), "--port", "0"},
                    {});
    std::uint16_t port = portOf(program.firstLine());
    ASSERT_NE(port, 0);
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    // The mask drops the file type bits. The comparison is exact, so a missing owner bit fails
    // just as an extra group bit does.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string token = readFile(tokenFile);
    // pop_back on an empty string is undefined, so this has to stop the test first.
    ASSERT_FALSE(token.empty());
    token.pop_back();  // the line break
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(Http(port, token).get("anchor").status, 200);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    std::string output = program.rest(false) + program.rest(true);
    EXPECT_EQ(output.find(token), std::string::npos) << "the token is never printed";

    // The file is used as it is on the next start, whatever the environment says.
    Program again({"--root", root.string(), "--state-dir", (scratch.path() / "state").string(),
                   "--token-file", tokenFile.string()},
                  {"ZOLVIN_TOKEN=ignored"});
    std::uint16_t port2 = portOf(again.firstLine());
    ASSERT_NE(port2, 0);
    // The token from the first run still opens the service, so the file was neither replaced nor
    // overruled by the environment.
    EXPECT_EQ(Http(port2, token).get("anchor").status, 200);
    EXPECT_EQ(Http(port2, "ignored").get("anchor").status, 401);
}

TEST_F(CommandLineTest, RefusalsAndHelp) {
    // The status tells the kinds of ending apart: 0 for help, 2 for a command line that is
    // refused, and 1 when the line is fine but the folder cannot be opened.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error, or output for --help
    } cases[] = {
        {"help", {"--help"}, 0, "usage: zolvin-phone-service"},
        {"no root", {"--port", "0"}, 2, "--root is required"},
        {"unknown option", {"--root", root.string(), "--token", "x"}, 2, "unknown option --token"},
        {"bad port", {"--root", root.string(), "--port", "70000"}, 2, "--port"},
        {"bad latency", {"--root", root.string(), "--latency", "soon"}, 2, "--latency"},
        {"no header time",
         {"--root", root.string(), "--header-timeout", "0"},
         2,
         "--header-timeout needs milliseconds"},
        {"idle time too long",
         {"--root", root.string(), "--idle-timeout=86400001"},
         2,
         "--idle-timeout needs milliseconds"},
        {"no connections",
         {"--root", root.string(), "--max-connections", "0"},
         2,
         "--max-connections needs a number"},
        {"missing root folder",
         {"--root", (scratch.path() / "none").string(), "--state-dir",
          (scratch.path() / "state").string()},
         1,
         "cannot open the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A token is always supplied, so a refusal cannot be put down to a missing one. No signal
        // is sent: each of these runs has to end by itself.
        Program program(c.args, {"ZOLVIN_TOKEN=t"});
        std::string out = program.rest(false);
        std::string err = program.rest(true);
        EXPECT_EQ(program.wait(), c.status);
        // Help belongs on standard output and refusals on standard error, so a message in the
        // wrong place fails. Both texts are shown when that happens.
        EXPECT_NE((c.status == 0 ? out : err).find(c.says), std::string::npos) << out << err;
    }
}

// Calls the parser directly, without starting a process, to pin down the edges of each range:
// ports up to 65535, times from 1 to 86400000 ms (24 hours), and connections from 1 to 1000000.
// Help counts as accepted even without a root.
TEST(CommandLineParsing, Table) {
    using std::chrono::milliseconds;
    struct Case {
        std::vector<const char*> args;
        bool ok;
        // A row that leaves these out expects the defaults: port 0, no latency, and limits that
        // are not set at all.
        std::uint16_t port = 0;
        long latency = 0;
        std::optional<milliseconds> headerTimeout = {};
        std::optional<milliseconds> idleTimeout = {};
        std::optional<std::size_t> maxConnections = {};
    } cases[] = {
        {{"--root", "/r"}, true},
        {{"--root=/r", "--port=8080", "--latency=250"}, true, 8080, 250},
        {{"--root", "/r", "--port", "65535"}, true, 65535},
        {{"--root", "/r", "--port", "65536"}, false},
        {{"--root", "/r", "--port", "-1"}, false},
        {{"--root", "/r", "--port", "12x"}, false},
        {{"--root", "/r", "--port"}, false},
        {{"--root", ""}, false},
        {{"--root", "/r", "extra"}, false},
        {{"--help"}, true},
        {{"--root", "/r", "--header-timeout", "1", "--idle-timeout=86400000", "--max-connections",
          "1000000"},
         true,
         0,
         0,
         milliseconds(1),
         milliseconds(86400000),
         1000000},
        {{"--root", "/r", "--max-connections=1"}, true, 0, 0, {}, {}, 1},
        {{"--root", "/r", "--header-timeout", "0"}, false},
        {{"--root", "/r", "--header-timeout", "-5"}, false},
        {{"--root", "/r", "--header-timeout", "1.5"}, false},
        {{"--root", "/r", "--idle-timeout", "86400001"}, false},
        {{"--root", "/r", "--idle-timeout", "99999999999999999999"}, false},
        {{"--root", "/r", "--idle-timeout"}, false},
        {{"--root", "/r", "--max-connections", "0"}, false},
        {{"--root", "/r", "--max-connections", "1000001"}, false},
        {{"--root", "/r", "--max-connections", "many"}, false},
    };
    for (const auto& c : cases) {
        // The program's name comes first, as in main, but there is no null at the end. The parser
        // must therefore go by the count it is given.
        std::vector<const char*> argv = {"zolvin-phone-service"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (auto a : c.args) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        // This must stop the test on a mismatch, because the lines below read the options without
        // asking whether they are there.
        ASSERT_EQ(parsed.options.has_value(), c.ok) << parsed.error;
        if (!c.ok) {
            // A refusal has to come with an explanation. There are no options to compare then,
            // hence the continue.
            EXPECT_FALSE(parsed.error.empty());
            continue;
        }
        EXPECT_EQ(parsed.options->port, c.port);
        EXPECT_EQ(parsed.options->latency.count(), c.latency);
        // An empty optional equals only another empty one, so these lines also show that the
        // parser leaves an unmentioned limit unset instead of filling in a default.
        EXPECT_EQ(parsed.options->headerTimeout, c.headerTimeout);
        EXPECT_EQ(parsed.options->idleTimeout, c.idleTimeout);
        EXPECT_EQ(parsed.options->maxConnections, c.maxConnections);
    }
}

// The limits given on the command line are the ones the running service
// keeps (each differs from its default in a way the test can see).
TEST_F(CommandLineTest, TheConnectionLimitsReachTheService) {
    Program program({"--root", root.string(), "--state-dir", (scratch.path() / "state").string(),
                     "--header-timeout", "300", "--idle-timeout", "1500", "--max-connections", "2"},
                    {"ZOLVIN_TOKEN=t"});
    std::uint16_t port = portOf(program.firstLine());
    ASSERT_NE(port, 0);
    // The port is captured by reference, so once it is reassigned for the second program below,
    // the Host line follows.
    auto request = [&port] {
        return "GET /fp/anchor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nX-Zolvin-Token: t\r\n\r\n";
    };

    // The header timeout: 300 ms, not the default 10 s.
    {
        Connection slow(port);
        ASSERT_TRUE(slow.connected());
        // The header section is never finished, so only the header timeout can end this
        // connection. The bound of 5 s leaves room for a slow machine and is still well below the
        // default.
        ASSERT_TRUE(slow.send("GET /fp/anchor HTTP/1.1\r\nHost: 12"));
        auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(slow.closedByService());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    }
    // The idle timeout: a connection waiting for its next request goes well
    // within the read limit of 20 s (the default would keep it for 60 s).
    {
        Connection idle(port);
        ASSERT_TRUE(idle.connected());
        ASSERT_TRUE(idle.send(request()));
        // The answer is read to its end first, so that the connection is really waiting for a next
        // request and no leftover body hides the closing.
        EXPECT_EQ(answerStatus(idle), 200);
        EXPECT_TRUE(idle.closedByService());
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);

    // The connection limit: with two held, a third makes the older go and
    // leaves the other (the idle timeout is the default here, 60 s).
    Program limited({"--root", root.string(), "--state-dir", (scratch.path() / "state").string(),
                     "--max-connections", "2"},
                    {"ZOLVIN_TOKEN=t"});
    port = portOf(limited.firstLine());
    ASSERT_NE(port, 0);
    Connection first(port), second(port);
    ASSERT_TRUE(first.connected() && second.connected());
    // The order matters: first is served before second, which makes it the one that has waited
    // longest when a third connection arrives.
    ASSERT_TRUE(first.send(request()));
    EXPECT_EQ(answerStatus(first), 200);
    ASSERT_TRUE(second.send(request()));
    EXPECT_EQ(answerStatus(second), 200);
    EXPECT_EQ(Http(port, "t").get("anchor").status, 200);
    EXPECT_TRUE(first.closedByService());
    // Sending again on the same connection proves that it survived, which a count of open
    // connections would not show.
    ASSERT_TRUE(second.send(request()));
    EXPECT_EQ(answerStatus(second), 200);
    limited.signal(SIGTERM);
    EXPECT_EQ(limited.wait(), 0);
}

TEST(CommandLineParsing, DefaultStateFolderDependsOnTheServedFolder) {
    auto a = defaultStateDir("/data/phone", "/xdg", "/home/u");
    auto b = defaultStateDir("/data/phone/", "/xdg", "/home/u");
    auto c = defaultStateDir("/data/other", "/xdg", "/home/u");
    auto d = defaultStateDir("/data/phone", nullptr, "/home/u");
    auto e = defaultStateDir("/data/phone", "relative", "/home/u");
    // All five are dereferenced below, so they must hold a value first.
    ASSERT_TRUE(a && b && c && d && e);
    // A trailing slash does not make it another folder, whereas a different served folder gets a
    // different state folder. Two services for different folders thus keep their states apart.
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(a->parent_path(), fs::path("/xdg/zolvin-phone-service"));
    EXPECT_EQ(d->parent_path(), fs::path("/home/u/.local/state/zolvin-phone-service"));
    EXPECT_EQ(e->parent_path(), d->parent_path()) << "XDG_STATE_HOME must be absolute to count";
    // With neither a state home nor a home folder there is nothing to build a path from, and the
    // result is empty.
    EXPECT_FALSE(defaultStateDir("/data/phone", nullptr, nullptr).has_value());
}

class LatencyTest : public ServiceTest {};

TEST_F(LatencyTest, EveryAnswerIsDelayed) {
    stop();
    ServiceOptions o = options();
    o.latency = std::chrono::milliseconds(300);
    start(o);
    // The second path is one the service does not know, so the delay has to apply to refusals too.
    // Its status only needs to be something other than 0.
    for (const char* path : {"anchor", "nothing"}) {
        SCOPED_TRACE(path);
        auto begin = std::chrono::steady_clock::now();
        Response r = http->get(path, {{"id", "root"}});
        auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_NE(r.status, 0);
        // Only a lower bound is checked, so a slow machine cannot make this fail.
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    }
}

}  // namespace
}  // namespace zolvin::service::testing
