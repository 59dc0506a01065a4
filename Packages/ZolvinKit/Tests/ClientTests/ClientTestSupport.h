#pragma once
// Helpers shared by the client tests: the session's temporary folder set by
// the test, entries and their JSON, and running a task to its end from the
// test thread.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FinderClient.h"
#include "FinderClientError.h"
#include "Foundation/Base64.h"
#include "RecordCoding.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "URLLoading/URLSession.h"

namespace zolvin::test {

using zk::testing::namesIn;
using zk::testing::readFile;
using zk::testing::ScratchFolder;

// Points the session's temporary files at a folder of the test while alive,
// so that a test can see them come and go.
class TemporaryDirectoryOverride {
  public:
    explicit TemporaryDirectoryOverride(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    TemporaryDirectoryOverride(const TemporaryDirectoryOverride&) = delete;
    TemporaryDirectoryOverride& operator=(const TemporaryDirectoryOverride&) = delete;
    ~TemporaryDirectoryOverride() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> old_;
};

// The shared session removes a download's file after the handler returns,
// on its callback queue. The handler of a task that ends after that runs
// behind the removal on the same serial queue: waiting for one makes the
// removal visible.
inline void syncWithSession(const TestServer& server) {
    zk::URLRequest r;
    r.url = server.url("/sync");
    std::promise<void> handled;
    auto task = zk::URLSession::shared().dataTask(std::move(r),
                                                  [&handled](auto&&...) { handled.set_value(); });
    task->resume();
    handled.get_future().wait();
}

inline PhoneEntry sampleEntry(std::string id = "42", std::string name = "a.txt") {
    return PhoneEntry{std::move(id), "root", std::move(name), false, false, 512, 300.5};
}

inline std::string entryHeaderFor(const PhoneEntry& entry) {
    return zk::base64Encode(toJSON(entry));
}

namespace detail {
struct FailureSlot {
    std::mutex mutex;  // guards done and error
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
};

template <typename T>
zk::Task<void> runRecordingFailure(zk::Task<T> task, std::shared_ptr<FailureSlot> slot) {
    std::exception_ptr error;
    {
        // The task's frames, and with them every other reference to the
        // exception, are gone before it is handed over: the test thread then
        // holds the only one. An exception object whose last reference is
        // dropped on another thread shows as a race under ThreadSanitizer
        // (its reference count lives in uninstrumented code).
        zk::Task<T> running = std::move(task);
        try {
            co_await running;
        } catch (...) {
            error = std::current_exception();
        }
    }
    std::lock_guard lock(slot->mutex);
    slot->error = std::move(error);
    slot->done = true;
    slot->ended.notify_all();
}
}  // namespace detail

// Runs the task to its end on the shared pool and gives back what it threw,
// if anything. Tests use this rather than blockOn() for tasks that may fail.
template <typename T>
std::exception_ptr failureOf(zk::Task<T> task) {
    auto slot = std::make_shared<detail::FailureSlot>();
    zk::spawn(detail::runRecordingFailure(std::move(task), slot));
    std::unique_lock lock(slot->mutex);
    slot->ended.wait(lock, [&] { return slot->done; });
    return std::move(slot->error);
}

inline std::string describeFailure(std::exception_ptr e) {
    if (!e) return "no failure";
    return zk::describe(e);
}

// The client error a task failed with; fails the test for anything else.
template <typename T>
std::optional<FinderClientError> clientErrorOf(zk::Task<T> task) {
    auto e = failureOf(std::move(task));
    try {
        if (e) std::rethrow_exception(e);
    } catch (const FinderClientError& error) {
        return error;
    } catch (...) {
        ADD_FAILURE() << "expected a FinderClientError, got: " << describeFailure(e);
        return std::nullopt;
    }
    ADD_FAILURE() << "expected a FinderClientError, got success";
    return std::nullopt;
}

template <typename T>
std::optional<zk::URLError> urlErrorOf(zk::Task<T> task) {
    auto e = failureOf(std::move(task));
    try {
        if (e) std::rethrow_exception(e);
    } catch (const zk::URLError& error) {
        return error;
    } catch (...) {
        ADD_FAILURE() << "expected a URLError, got: " << describeFailure(e);
        return std::nullopt;
    }
    ADD_FAILURE() << "expected a URLError, got success";
    return std::nullopt;
}

// Checks the failure of a table case: the client error expected, or, when
// none is, the decoder's error.
inline void expectFailure(std::exception_ptr failure,
                          const std::optional<FinderClientError>& expected) {
    if (!expected) {
        EXPECT_THROW(std::rethrow_exception(failure), zk::DecodingError);
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const FinderClientError& e) {
        EXPECT_EQ(e, *expected) << e.text();
    } catch (...) {
        ADD_FAILURE() << describeFailure(failure);
    }
}

inline std::string errorText(const std::optional<FinderClientError>& e) {
    return e ? e->text() : "none";
}

// "GET /fp/item?x" -> the pieces of a recorded request, for compact checks.
inline std::string requestLine(const RecordedRequest& r) {
    return r.method + " " + r.target;
}

}  // namespace zolvin::test
