/*
 * Checks that a task's result or failure can be held as a value, and that typed questions about a
 * failure agree with real catch clauses. The first test compares the pointers zk::exceptionAs
 * returns with those caughtAs obtains by rethrowing. The second passes small coroutines through
 * zk::capture inside captureAll, which brings four outcomes back to blockOn in one Captured, and
 * then questions each outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Foundation/Error.h"
#include "Tasks/Outcome.h"
#include "Tasks/Task.h"

namespace {

// A second base at a non-zero offset: the check must adjust the pointer as a
// catch clause does.
struct Tagged {
    virtual ~Tagged() = default;
    int tag = 7;
};
// Tagged comes second in the base list, so its subobject lies behind runtime_error, and a pointer
// to the whole object is not yet a Tagged pointer.
struct TwoBases : std::runtime_error, Tagged {
    TwoBases() : std::runtime_error("two bases") { tag = 42; }
};

// What a catch clause says: the reference the checks must agree with.
template <typename E>
const void* caughtAs(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so the "none" case must stop here.
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        // The pointer stays usable after the handler only because the caller's exception_ptr keeps
        // the object alive. Comparing addresses also relies on rethrow_exception not copying the
        // object.
        return &e;
    } catch (...) {
        return nullptr;
    }
}

TEST(ExceptionAs, AgreesWithCatchClauses) {
    struct Case {
        const char* name;
        std::exception_ptr error;
    } cases[] = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("r"))},
        {"two bases", std::make_exception_ptr(TwoBases())},
        {"platform error", std::make_exception_ptr(zk::PlatformError("D", 1))},
        {"cancellation", std::make_exception_ptr(zk::CancellationError())},
        {"system_error", std::make_exception_ptr(std::system_error(EIO, std::generic_category()))},
        {"int", std::make_exception_ptr(5)},
        {"none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zk::exceptionAs<std::exception>(c.error), caughtAs<std::exception>(c.error));
        EXPECT_EQ(zk::exceptionAs<std::runtime_error>(c.error),
                  caughtAs<std::runtime_error>(c.error));
        EXPECT_EQ(zk::exceptionAs<Tagged>(c.error), caughtAs<Tagged>(c.error));
        EXPECT_EQ(zk::exceptionAs<zk::PlatformError>(c.error),
                  caughtAs<zk::PlatformError>(c.error));
        EXPECT_EQ(zk::exceptionAs<zk::CancellationError>(c.error),
                  caughtAs<zk::CancellationError>(c.error));
        // No case derives from logic_error, so this must be null even for the other standard
        // exceptions.
        EXPECT_EQ(zk::exceptionAs<std::logic_error>(c.error), nullptr);
    }
    // The adjusted pointer reads the right member.
    auto twoBases = std::make_exception_ptr(TwoBases());
    ASSERT_NE(zk::exceptionAs<Tagged>(twoBases), nullptr);
    // The default tag is 7 and the TwoBases constructor sets 42, so an unadjusted pointer would
    // not read 42 here.
    EXPECT_EQ(zk::exceptionAs<Tagged>(twoBases)->tag, 42);
    EXPECT_STREQ(zk::exceptionAs<std::exception>(twoBases)->what(), "two bases");
}

zk::Task<int> twice(int x) {
    co_return 2 * x;
}

// The unreachable co_return makes this a coroutine, so the exception is stored in the task instead
// of leaving the call itself.
zk::Task<int> refuse() {
    throw zk::PlatformError("D", 9);
    co_return 0;
}

zk::Task<void> nothing(bool fail) {
    if (fail) throw std::runtime_error("void failed");
    co_return;
}

struct Captured {
    zk::Outcome<int> value;
    zk::Outcome<int> error;
    zk::Outcome<void> done;
    zk::Outcome<void> failed;
};

zk::Task<Captured> captureAll() {
    // Awaiting the capture never throws, whatever the task did.
    zk::Outcome<int> value = co_await zk::capture(twice(21));
    zk::Outcome<int> error = co_await zk::capture(refuse());
    zk::Outcome<void> done = co_await zk::capture(nothing(false));
    zk::Outcome<void> failed = co_await zk::capture(nothing(true));
    // The outcomes are locals of this coroutine, so they are moved into the returned aggregate.
    co_return Captured{std::move(value), std::move(error), std::move(done), std::move(failed)};
}

TEST(Outcome, CapturesResultOrFailureWithTypedChecks) {
    Captured c = zk::blockOn(captureAll());
    ASSERT_TRUE(c.value);
    EXPECT_EQ(c.value.value(), 42);
    EXPECT_EQ(c.value.error(), nullptr);
    EXPECT_EQ(c.value.errorAs<std::exception>(), nullptr);

    // These assertions stop the test before the next line dereferences what errorAs returned.
    ASSERT_FALSE(c.error);
    ASSERT_NE(c.error.errorAs<zk::PlatformError>(), nullptr);
    EXPECT_EQ(c.error.errorAs<zk::PlatformError>()->code(), 9);
    EXPECT_TRUE(c.error.failedWith<std::exception>());
    // PlatformError is a std::exception but not a runtime_error, so a check by base class must
    // tell the two apart.
    EXPECT_FALSE(c.error.failedWith<std::runtime_error>());
    EXPECT_THROW(c.error.value(), zk::PlatformError) << "value() of a failure rethrows it";

    EXPECT_TRUE(c.done);
    ASSERT_FALSE(c.failed);
    EXPECT_STREQ(c.failed.errorAs<std::runtime_error>()->what(), "void failed");
}

}  // namespace
