// The domain registry: the files a companion application writes, checked as
// the host reads them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Bookmarks.h"
#include "DomainRegistry.h"
#include "TestSupport.h"

namespace zk::host {
namespace {

using zk::testing::readFile;
using zk::testing::ScratchFolder;

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat() fails, the
// zeroed struct yields 0, which matches neither mode the test expects.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The identifier holds a slash, a space and a non-ASCII letter, so its file name needs escaping.
// The inline token is left unset because a registration takes one or the other.
RegisteredDomain sample(const std::string& tokenFile) {
    RegisteredDomain d;
    d.identifier = "pixel/7 ü";
    d.displayName = "Pixel 7";
    d.port = 8123;
    d.tokenFile = tokenFile;
    return d;
}

TEST(Registry, AddWritesOneOwnerOnlyFileThatListsBackAndRemoveTakesItAway) {
    ScratchFolder scratch;
    // The trailing newline is part of the file but not of the token: the checks below expect the
    // value without it.
    std::string token = scratch.write("token", "s3cret-token\n");
    // The path is several folders deep inside a fresh scratch folder, so the registry has to
    // create what is missing, with the owner-only mode checked below.
    DomainRegistry registry(scratch.file("config/zolvin-finder/domains"));
    RegisteredDomain d = sample(token);

    registry.add(d);
    EXPECT_EQ(modeOf(registry.folder()), 0700u);
    std::string path = registry.pathFor(d.identifier);
    EXPECT_EQ(modeOf(path), 0600u);
    // One file per domain, named so the identifier stays one component, and
    // no temporary left beside it.
    EXPECT_EQ(zk::testing::namesIn(registry.folder()),
              std::vector<std::string>{"pixel%2F7%20%C3%BC.json"});
    ASSERT_EQ(registry.list(), std::vector<RegisteredDomain>{d});

    // The token is read from its file, each time.
    auto userInfo = *d.domain().userInfo;
    EXPECT_EQ(*userInfo.at("port").integer(), 8123);
    EXPECT_EQ(*userInfo.at("token").text(), "s3cret-token");
    zk::testing::writeFile(token, "new-token\n");
    EXPECT_EQ(*d.domain().userInfo->at("token").text(), "new-token");

    // Adding again replaces the registration.
    d.port = 9000;
    // The identifier is unchanged, so pathFor() leads to the same file and the list still has one
    // entry, now with port 9000.
    registry.add(d);
    ASSERT_EQ(registry.list().size(), 1u);
    EXPECT_EQ(registry.list()[0].port, 9000);

    EXPECT_TRUE(registry.remove(d.identifier));
    // Removing an identifier that is no longer registered is reported by the return value, not by
    // an exception.
    EXPECT_FALSE(registry.remove(d.identifier));
    EXPECT_TRUE(registry.list().empty());
}

TEST(Registry, FilesThatDoNotCheckOutAreRefusedWithTheFileAndTheReason) {
    struct Case {
        const char* name;
        const char* text;
        const char* reason;
    };
    // Each row breaks one rule and is otherwise well formed, so the expected reason points at the
    // check that refused it. In "control" the raw string keeps \n as a JSON escape, which becomes
    // a real newline only after parsing; "port-text" shows that a number in quotes is not
    // converted.
    const Case cases[] = {
        {"not-json", "{\"identifier\": ", "not JSON"},
        {"array", "[1]", "not a JSON object"},
        {"no-id", R"({"displayName":"P","port":1,"tokenFile":"/t"})", "\"identifier\" is missing"},
        {"no-port", R"({"identifier":"a","displayName":"P","tokenFile":"/t"})",
         "\"port\" is missing"},
        {"port-text", R"({"identifier":"a","displayName":"P","port":"80","tokenFile":"/t"})",
         "\"port\" must be a whole number"},
        {"port-range", R"({"identifier":"a","displayName":"P","port":70000,"tokenFile":"/t"})",
         "from 1 to 65535"},
        {"no-token", R"({"identifier":"a","displayName":"P","port":80})",
         "either a token file or a token"},
        {"both-tokens",
         R"({"identifier":"a","displayName":"P","port":80,"tokenFile":"/t","token":"x"})",
         "either a token file or a token"},
        {"relative", R"({"identifier":"a","displayName":"P","port":80,"tokenFile":"t"})",
         "absolute path"},
        {"empty-name", R"({"identifier":"a","displayName":"","port":80,"tokenFile":"/t"})",
         "display name is empty"},
        {"control", R"({"identifier":"a\nb","displayName":"P","port":80,"tokenFile":"/t"})",
         "control characters"},
        {"twice",
         R"({"identifier":"a","identifier":"b","displayName":"P","port":80,"tokenFile":"/t"})",
         "appears twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The path serves here as the label of the text in error messages; the text itself is
            // passed in, so no file has to exist under /r.
            DomainRegistry::parse(c.text, std::string("/r/") + c.name + ".json");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(std::string("/r/") + c.name + ".json: "), std::string::npos)
                << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

// scan() returns an entry for each candidate file, with either a domain or an error, while list()
// returns just the domains that were accepted. The entries come in file name order, which decides
// who wins a duplicate identifier.
TEST(Registry, ScanKeepsGoodFilesAndReportsBadOnesWithoutEverShowingAToken) {
    ScratchFolder scratch;
    DomainRegistry registry(scratch.path().string());
    scratch.write("a.json",
                  R"({"identifier":"one","displayName":"One","port":80,"tokenFile":"/t"})");
    // A second file claiming the same identifier loses.
    scratch.write("b.json",
                  R"({"identifier":"one","displayName":"Two","port":81,"tokenFile":"/t"})");
    std::string inlineToken = scratch.write(
        "c.json", R"({"identifier":"three","displayName":"Three","port":82,"token":"TOPSECRET"})");
    ::chmod(inlineToken.c_str(), 0644);
    // The secret stands where the port belongs, so an error message that quoted the offending
    // value would reveal it.
    scratch.write("d.json", R"({"identifier":"four","displayName":"Four","port":"TOPSECRET"})");
    scratch.write(".e.json.Ab12Cd", "half a file");  // an atomic write under way
    scratch.write("notes.txt", "not a registry file");

    auto entries = registry.scan();
    // Six files are present, but the temporary one and notes.txt are skipped without an entry,
    // which leaves a.json to d.json at indexes 0 to 3.
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries[0].domain);
    EXPECT_EQ(entries[0].domain->displayName, "One");
    EXPECT_NE(entries[1].error.find("already registered by " + scratch.file("a.json")),
              std::string::npos)
        << entries[1].error;
    EXPECT_NE(entries[2].error.find("others can read it"), std::string::npos) << entries[2].error;
    EXPECT_FALSE(entries[3].error.empty());
    for (const auto& e : entries) EXPECT_EQ(e.error.find("TOPSECRET"), std::string::npos);

    // Owner-only, the inline token is taken.
    ::chmod(inlineToken.c_str(), 0600);
    auto domains = registry.list();
    // a.json and c.json remain: b.json still loses to a.json and d.json still has a bad port, so
    // index 1 is the domain with the inline token.
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(*domains[1].domain().userInfo->at("token").text(), "TOPSECRET");
}

TEST(Registry, AMissingOrOversizedTokenFileFailsWithoutItsContents) {
    ScratchFolder scratch;
    RegisteredDomain d = sample(scratch.file("missing"));
    // A missing token file shows up when domain() reads it, not when the registration is filled
    // in.
    EXPECT_THROW(d.domain(), RegistryError);
    // /dev/zero never reaches an end, so this returns only if the read of the token file is
    // bounded.
    d.tokenFile = "/dev/zero";
    try {
        d.domain();
        ADD_FAILURE() << "accepted /dev/zero";
    } catch (const RegistryError& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/zero"), std::string::npos) << e.what();
    }
}

TEST(Registry, SerializedFilesReadBackAsTheSameDomain) {
    RegisteredDomain withFile = sample("/run/user/1000/token");
    // The quote and the backslash both need escaping in JSON, so a serializer that copied them raw
    // would produce text that parse() refuses or reads differently.
    withFile.displayName = "Quote \" and \\ back";
    RegisteredDomain withToken = withFile;
    // The file path is cleared before the token is set, since parse() refuses a registration that
    // has both.
    withToken.tokenFile.clear();
    withToken.token = "abc";
    for (const auto& d : {withFile, withToken}) {
        SCOPED_TRACE(DomainRegistry::serialize(d));
        EXPECT_EQ(DomainRegistry::parse(DomainRegistry::serialize(d), "x"), d);
    }
}

}  // namespace
}  // namespace zk::host
