// The program: its command line, its first line, its token and its stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Harness.h"
#include "Options.h"
#include "Program.h"

namespace zolvin::service::testing {
namespace {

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
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Program program(
            {"--root", root.string(), "--state-dir", (scratch.path() / "state").string()},
            {"ZOLVIN_TOKEN=from-the-environment"});
        std::uint16_t port = portOf(program.firstLine());
        ASSERT_NE(port, 0);
        EXPECT_EQ(Http(port, "from-the-environment").get("anchor").status, 200);
        EXPECT_EQ(Http(port, "something-else").get("anchor").status, 401);
        writeFile(root / "Internal" / "new.txt", "x");
        EXPECT_EQ(Http(port, "from-the-environment").get("item", {{"id", "root"}}).status, 200);
        program.signal(sig);
        EXPECT_EQ(program.wait(), 0);
        std::string output = program.rest(false) + program.rest(true);
        EXPECT_EQ(output.find("from-the-environment"), std::string::npos);
        EXPECT_NE(readFile(scratch.path() / "state" / "ids").find("new.txt"), std::string::npos)
            << "the ids are saved on the way out";
        fs::remove(root / "Internal" / "new.txt");
    }
}

TEST_F(CommandLineTest, GeneratesATokenFileOnlyItsOwnerCanRead) {
    const fs::path tokenFile = scratch.path() / "secret" / "token";
    Program program({"--root", root.string(), "--state-dir", (scratch.path() / "state").string(),
                     "--token-file", tokenFile.string(), "--port", "0"},
                    {});
    std::uint16_t port = portOf(program.firstLine());
    ASSERT_NE(port, 0);
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string token = readFile(tokenFile);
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
    EXPECT_EQ(Http(port2, token).get("anchor").status, 200);
    EXPECT_EQ(Http(port2, "ignored").get("anchor").status, 401);
}

TEST_F(CommandLineTest, RefusalsAndHelp) {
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
        {"missing root folder",
         {"--root", (scratch.path() / "none").string(), "--state-dir",
          (scratch.path() / "state").string()},
         1,
         "cannot open the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Program program(c.args, {"ZOLVIN_TOKEN=t"});
        std::string out = program.rest(false);
        std::string err = program.rest(true);
        EXPECT_EQ(program.wait(), c.status);
        EXPECT_NE((c.status == 0 ? out : err).find(c.says), std::string::npos) << out << err;
    }
}

TEST(CommandLineParsing, Table) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        std::uint16_t port;
        long latency;
    } cases[] = {
        {{"--root", "/r"}, true, 0, 0},
        {{"--root=/r", "--port=8080", "--latency=250"}, true, 8080, 250},
        {{"--root", "/r", "--port", "65535"}, true, 65535, 0},
        {{"--root", "/r", "--port", "65536"}, false, 0, 0},
        {{"--root", "/r", "--port", "-1"}, false, 0, 0},
        {{"--root", "/r", "--port", "12x"}, false, 0, 0},
        {{"--root", "/r", "--port"}, false, 0, 0},
        {{"--root", ""}, false, 0, 0},
        {{"--root", "/r", "extra"}, false, 0, 0},
        {{"--help"}, true, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"zolvin-phone-service"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (auto a : c.args) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(parsed.options.has_value(), c.ok) << parsed.error;
        if (!c.ok) {
            EXPECT_FALSE(parsed.error.empty());
            continue;
        }
        EXPECT_EQ(parsed.options->port, c.port);
        EXPECT_EQ(parsed.options->latency.count(), c.latency);
    }
}

TEST(CommandLineParsing, DefaultStateFolderDependsOnTheServedFolder) {
    auto a = defaultStateDir("/data/phone", "/xdg", "/home/u");
    auto b = defaultStateDir("/data/phone/", "/xdg", "/home/u");
    auto c = defaultStateDir("/data/other", "/xdg", "/home/u");
    auto d = defaultStateDir("/data/phone", nullptr, "/home/u");
    auto e = defaultStateDir("/data/phone", "relative", "/home/u");
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(a->parent_path(), fs::path("/xdg/zolvin-phone-service"));
    EXPECT_EQ(d->parent_path(), fs::path("/home/u/.local/state/zolvin-phone-service"));
    EXPECT_EQ(e->parent_path(), d->parent_path()) << "XDG_STATE_HOME must be absolute to count";
    EXPECT_FALSE(defaultStateDir("/data/phone", nullptr, nullptr).has_value());
}

class LatencyTest : public ServiceTest {};

TEST_F(LatencyTest, EveryAnswerIsDelayed) {
    stop();
    ServiceOptions o = options();
    o.latency = std::chrono::milliseconds(300);
    start(o);
    for (const char* path : {"anchor", "nothing"}) {
        SCOPED_TRACE(path);
        auto begin = std::chrono::steady_clock::now();
        Response r = http->get(path, {{"id", "root"}});
        auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_NE(r.status, 0);
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    }
}

}  // namespace
}  // namespace zolvin::service::testing
