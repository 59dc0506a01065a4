/*
 * Checks that a token is the first line of a file, that unusable files are refused with a clear
 * message, and that generated tokens are fresh. The accepted and most refused files are written
 * into a scratch folder. A refusal must name the path and the reason but never reveal the
 * contents.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "Foundation/TokenFile.h"
#include "TestSupport.h"

namespace {

// LF, CRLF and a lone CR each end the line, while spaces belong to the token. A file of exactly
// kTokenFileLimit bytes is still accepted.
TEST(TokenFile, FirstLineIsTheToken) {
    zk::testing::ScratchFolder scratch;
    struct Case {
        const char* name;
        std::string contents;
        std::string token;
    } cases[] = {
        {"plain", "s3cret", "s3cret"},
        {"LF", "s3cret\n", "s3cret"},
        {"CRLF", "s3cret\r\nmore lines\n", "s3cret"},
        {"CR", "s3cret\rrest", "s3cret"},
        {"spaces kept", " s3 cret ", " s3 cret "},
        {"at the limit", std::string(zk::kTokenFileLimit, 't'),
         std::string(zk::kTokenFileLimit, 't')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zk::readTokenFile(scratch.write(c.name, c.contents)), c.token);
    }
}

TEST(TokenFile, RefusesClearlyWithoutShowingTheToken) {
    zk::testing::ScratchFolder scratch;
    // An empty first line is refused even when text follows it. "/dev/zero" never ends, so the
    // reader has to stop by itself and cannot wait for the end of the file.
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"empty", scratch.write("empty", ""), "is empty"},
        {"empty line", scratch.write("line", "\nsecretsecret\n"), "is empty"},
        {"endless", "/dev/zero", "larger than 4096 bytes"},
        {"too large", scratch.write("big", "secretsecret" + std::string(5000, 'x')),
         "larger than 4096 bytes"},
        {"missing", scratch.file("missing"), "No such file"},
        {"NUL", scratch.write("nul", std::string("secretsecret\0x", 14)), "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            zk::readTokenFile(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            std::string text = e.what();
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_NE(text.find(c.path), std::string::npos) << text;
            // The contents hold the word "secret" and the file names do not, so finding it in a
            // message that includes the path means the contents leaked.
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
    }
}

TEST(TokenFile, RandomTokensAreFreshHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string token = zk::randomToken();
        // 64 hexadecimal digits spell out 32 bytes.
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
