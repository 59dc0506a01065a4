/*
 * Checks how file name extensions map to types and how types conform to one another. Identifiers
 * are MIME type names, looked up in a database whose answers are remembered between calls. The
 * tests therefore cover plain lookups, repeated ones after many other names, and lookups from
 * several threads. Folders and symbolic links must stay apart from file data throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "UniformTypes/UTType.h"

using zk::UTType;

TEST(UniformTypes, TypeForFilenameExtension) {
    struct Case {
        const char* extension;
        // Extensions match without regard to case. An empty, unknown or slash-containing one gives
        // no type, not a generic fallback.
        const char* expected;  // null: the registry gives no type
    } cases[] = {
        {"jpg", "image/jpeg"},
        {"JPG", "image/jpeg"},
        {"txt", "text/plain"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"", nullptr},
        {"zz-no-such-extension", nullptr},
        {"a/b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        auto type = UTType::fromFilenameExtension(c.extension);
        if (c.expected == nullptr) {
            // The streamed text is evaluated only when the check fails, and only then does type
            // hold a value.
            EXPECT_FALSE(type.has_value()) << type->identifier();
        } else {
            ASSERT_TRUE(type.has_value());
            EXPECT_EQ(type->identifier(), c.expected);
            EXPECT_TRUE(type->conforms(UTType::data()));
        }
    }
}

TEST(UniformTypes, TypeForExtensionHonoursRequiredSupertype) {
    auto text = UTType::fromFilenameExtension("txt", UTType("text/plain"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->identifier(), "text/plain");
    // A known extension still gives nothing when its type does not conform to the required
    // supertype.
    EXPECT_FALSE(UTType::fromFilenameExtension("jpg", UTType("text/plain")).has_value());
}

// Answers are remembered: asking again, under another required supertype,
// or after more distinct names than are remembered, still gives the
// database's answer.
TEST(UniformTypes, RememberedAnswersStayRight) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(UTType::fromFilenameExtension("jpg")->identifier(), "image/jpeg");
        // The same extension was just found without a supertype, so the remembered type must not
        // be handed out unchecked.
        EXPECT_FALSE(UTType::fromFilenameExtension("jpg", UTType("text/plain")).has_value());
        EXPECT_TRUE(UTType("image/jpeg").conforms(UTType::data()));
        EXPECT_FALSE(UTType("image/jpeg").conforms(UTType::directory()));
        EXPECT_FALSE(UTType::fromFilenameExtension("zz-unknown").has_value());
        // These names crowd out earlier answers, so the second round asks for "jpg" again after
        // 3000 others.
        for (int i = 0; i < 3000; ++i) {
            auto name = "zz" + std::to_string(i);
            ASSERT_FALSE(UTType::fromFilenameExtension(name).has_value());
            ASSERT_FALSE(UTType(name).conforms(UTType("image/jpeg")));
        }
    }
    EXPECT_EQ(UTType::fromFilenameExtension("txt", UTType("text/plain"))->identifier(),
              "text/plain");
}

// Conformance is reflexive and runs one way: image/jpeg conforms to data, but data does not
// conform to image/jpeg. Folders and symbolic links do not conform to data, and C source counts as
// plain text.
TEST(UniformTypes, Conformance) {
    struct Case {
        UTType type;
        UTType to;
        bool expected;
    } cases[] = {
        {UTType::folder(), UTType::directory(), true},
        {UTType("inode/mount-point"), UTType::directory(), true},
        {UTType::symbolicLink(), UTType::symbolicLink(), true},
        {UTType::symbolicLink(), UTType::directory(), false},
        {UTType::folder(), UTType::data(), false},
        {UTType::symbolicLink(), UTType::data(), false},
        {UTType("image/jpeg"), UTType::data(), true},
        {UTType("image/jpeg"), UTType::directory(), false},
        {UTType("image/jpeg"), UTType::symbolicLink(), false},
        {UTType("text/x-csrc"), UTType("text/plain"), true},
        {UTType::data(), UTType("image/jpeg"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.identifier() + " -> " + c.to.identifier());
        EXPECT_EQ(c.type.conforms(c.to), c.expected);
    }
}

TEST(UniformTypes, FolderDistinctFromEveryFileType) {
    for (const char* extension : {"jpg", "txt", "pdf", "zip", "mp4", "html"}) {
        SCOPED_TRACE(extension);
        auto type = UTType::fromFilenameExtension(extension);
        ASSERT_TRUE(type.has_value());
        EXPECT_NE(*type, UTType::folder());
        EXPECT_FALSE(type->conforms(UTType::directory()));
    }
}

// The extension is what follows the last dot, with its case kept. A leading dot counts too, so
// ".profile" gives "profile", while a trailing dot gives an empty text.
TEST(UniformTypes, PathExtension) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"photo.JPG", "JPG"}, {"archive.tar.gz", "gz"}, {"README", ""},
        {"trailing.", ""},    {".profile", "profile"},  {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zk::pathExtension(c.name), c.expected);
    }
}

TEST(UniformTypes, LookupsFromManyThreadsAgree) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no lock, and they are read after
    // all threads are joined.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop changes t while the threads run.
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 200; ++i) {
                auto type = UTType::fromFilenameExtension(i % 2 ? "png" : "txt");
                const char* want = i % 2 ? "image/png" : "text/plain";
                if (!type || type->identifier() != want) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
