/*
 * Follows a log message from its format string to where it ends up. Formatting fills in the public
 * arguments and hides the others, then the record goes to the installed sink, or without one to
 * the journal or standard error. Control characters are escaped only in the text line, so a sink
 * gets the message as it was logged. The sink is shared by the whole process, so tests install
 * theirs through ScopedLogSink, which restores the former one at the end of its scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Logging/Logger.h"

namespace {

// The function from sink() keeps a pointer to this object, so a Capture has to be declared before
// the ScopedLogSink that uses it; it is then destroyed after it.
struct Capture {
    std::mutex mutex;  // guards records
    std::vector<zk::LogRecord> records;
    zk::LogSink sink() {
        return [this](const zk::LogRecord& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        };
    }
};

}  // namespace

// An argument without a public mark is replaced but still used up, so the next placeholder gets
// the next argument. A public placeholder with no argument left becomes empty, surplus arguments
// are dropped, and inserted text is not searched for placeholders again.
TEST(Logger, FormatFillsPublicArgumentsAndRedactsOthers) {
    struct Case {
        const char* format;
        std::vector<std::string_view> args;
        const char* expected;
    } cases[] = {
        {"started for %{public}s, app %{public}s",
         {"phone-1", "known"},
         "started for phone-1, app known"},
        {"download failed: %{public}s",
         {"server(500, disk busy)"},
         "download failed: server(500, disk busy)"},
        {"secret %{private}s here", {"hunter2"}, "secret <private> here"},
        {"bare %s then %{public}s", {"hidden", "shown"}, "bare <private> then shown"},
        {"100%% sure", {}, "100% sure"},
        {"missing %{public}s.", {}, "missing ."},
        {"argument with a format %{public}s",
         {"%{public}s %s"},
         "argument with a format %{public}s %s"},
        {"no arguments", {"ignored"}, "no arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(zk::formatLogMessage(c.format, std::span<const std::string_view>(c.args)),
                  c.expected);
    }
}

TEST(Logger, SinkReceivesSubsystemCategoryLevelAndMessage) {
    Capture capture;
    zk::ScopedLogSink scoped(capture.sink());
    zk::Logger logger("org.example.test", "tests");
    logger.notice("a %{public}s", "b");
    logger.error("c %{public}s %{public}s", std::string("d"), "e");
    logger.debug("f");
    logger.info("g");
    logger.fault("h");
    // Has to stop the test on failure, because the loop below reads five records by index.
    ASSERT_EQ(capture.records.size(), 5u);
    // Listed in the order of the calls above. A notice arrives with the level default_, not with
    // one of its own.
    struct Expected {
        zk::LogLevel level;
        const char* message;
    } expected[] = {{zk::LogLevel::default_, "a b"},
                    {zk::LogLevel::error, "c d e"},
                    {zk::LogLevel::debug, "f"},
                    {zk::LogLevel::info, "g"},
                    {zk::LogLevel::fault, "h"}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(capture.records[i].subsystem, "org.example.test");
        EXPECT_EQ(capture.records[i].category, "tests");
        EXPECT_EQ(capture.records[i].level, expected[i].level);
        EXPECT_EQ(capture.records[i].message, expected[i].message);
    }
}

TEST(Logger, ScopedSinkPutsThePreviousSinkBack) {
    Capture outer, inner;
    zk::Logger logger("s", "c");
    {
        // The inner block ends first, so b hands the place back to this sink before the second
        // message is logged.
        zk::ScopedLogSink a(outer.sink());
        {
            zk::ScopedLogSink b(inner.sink());
            logger.notice("to inner");
        }
        logger.notice("to outer");
    }
    ASSERT_EQ(inner.records.size(), 1u);
    EXPECT_EQ(inner.records[0].message, "to inner");
    ASSERT_EQ(outer.records.size(), 1u);
    EXPECT_EQ(outer.records[0].message, "to outer");
}

TEST(Logger, WithoutSinkOrJournalWritesLevelAndMessageToStandardError) {
    // The fallback to standard error can only be seen where no journal accepts lines, so the test
    // is skipped if its socket is writable.
    if (::access("/run/systemd/journal/socket", W_OK) == 0)
        GTEST_SKIP() << "a journal is running; lines go there";
    zk::Logger logger("s", "c");
    testing::internal::CaptureStderr();
    logger.notice("started for %{public}s, app %{public}s", "d1", "unknown");
    logger.error("delete failed: %{public}s", "notEmpty");
    std::string err = testing::internal::GetCapturedStderr();
    // The line holds level and message only: the subsystem "s" and the category "c" do not appear,
    // and a notice is labelled "default".
    EXPECT_EQ(err, "default: started for d1, app unknown\nerror: delete failed: notEmpty\n");
}

TEST(Logger, StandardErrorKeepsEachMessageOnOneLine) {
    if (::access("/run/systemd/journal/socket", W_OK) == 0)
        GTEST_SKIP() << "a journal is running; lines go there";
    // A line break inside an argument must come out as a backslash and an "n", or the rest would
    // look like a separate log entry. A real backslash is doubled so that it cannot be mistaken
    // for such an escape. Bytes from 0x80 up stay as they are here, both the two of the accented
    // letter and the lone FF.
    struct Case {
        const char* argument;
        const char* line;
    } cases[] = {
        {"disk busy\nerror: forged line", "error: failed: disk busy\\nerror: forged line\n"},
        {"a\rb\tc", "error: failed: a\\rb\\tc\n"},
        {"bell\x07 del\x7f", "error: failed: bell\\x07 del\\x7f\n"},
        {"back\\slash", "error: failed: back\\\\slash\n"},
        {"caf\xC3\xA9 \xFF", "error: failed: caf\xC3\xA9 \xFF\n"},
    };
    zk::Logger logger("s", "c");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        testing::internal::CaptureStderr();
        logger.error("failed: %{public}s", c.argument);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(Logger, LogLinesNeverCarryTerminalSequences) {
    // The line every text sink writes, journal or not.
    struct Case {
        const char* message;
        const char* line;
    } cases[] = {
        {"x\n error: forged", "error: x\\n error: forged\n"},
        {"\x1b]0;title\x07\x1b[2J", "error: \\x1b]0;title\\x07\\x1b[2J\n"},
        {"csi \xC2\x9B"
         "31m, nel \xC2\x85",
         "error: csi \\u009b31m, nel \\u0085\n"},
        {"caf\xC3\xA9 \xC2\xA0 \xC2", "error: caf\xC3\xA9 \xC2\xA0 \xC2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Calls the formatter directly, so this runs whether or not a journal is present.
        EXPECT_EQ(zk::formatLogLine({"s", "c", zk::LogLevel::error, c.message}), c.line);
    }
}

TEST(Logger, SinkGetsTheMessageUnescaped) {
    std::vector<zk::LogRecord> records;
    zk::ScopedLogSink scoped([&records](const zk::LogRecord& r) { records.push_back(r); });
    zk::Logger("s", "c").error("failed: %{public}s", "a\nb");
    ASSERT_EQ(records.size(), 1u);
    // The line break is still a real one: escaping belongs to writing a text line, and a sink that
    // stores records gets the original.
    EXPECT_EQ(records[0].message, "failed: a\nb");
}

TEST(Logger, ConcurrentLinesAllArriveWhole) {
    Capture capture;
    zk::ScopedLogSink scoped(capture.sink());
    zk::Logger logger("s", "c");
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads are already running.
    // The logger is shared by reference and outlives them, as they are joined below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 250; ++i)
                logger.notice("t%{public}s i%{public}s", std::to_string(t), std::to_string(i));
        });
    // After the joins nothing logs any more, so the records can be read without taking the mutex.
    for (auto& th : threads) th.join();
    ASSERT_EQ(capture.records.size(), 1000u);
    std::set<std::string> seen;
    for (const auto& r : capture.records) seen.insert(r.message);
    // 4 threads with 250 messages each make 1000 different texts. The count above shows that none
    // was lost, and the set shows that none arrived twice in place of another.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(seen.count("t3 i249"));
}
