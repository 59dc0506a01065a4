#pragma once
// URL loading over libcurl.
//
// A session owns one curl multi handle and one thread of its own that drives
// it: that thread is the session's callback queue. Every task handler runs
// there, exactly once per task; a handler must not block for long, since it
// holds up every other transfer of the session. Awaiting data() suspends the
// calling coroutine; the completion posts it back to its pool, never resumes
// it on the session thread.
//
// The session is ephemeral: no cookies, no cache, nothing written to disk
// except a download task's own temporary file. It reuses connections, follows
// no redirect (a 3xx answer is handed over like any other status), speaks
// plain HTTP only and ignores proxy settings of the environment. A request's
// timeoutInterval is an idle limit: the task fails with timedOut when no byte
// moves for that long (checked every 50 ms); the same limit bounds
// connecting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Foundation/Progress.h"
#include "Foundation/Value.h"
#include "Tasks/Task.h"
#include "URLLoading/URLError.h"
#include "URLLoading/URLRequest.h"

namespace zk {

namespace detail {
struct Transfer;
class SessionEngine;
}  // namespace detail

// Called once when a data or upload task ends: the body and the response on
// success (whatever the status), otherwise the error and, when the status line
// had already arrived, the response.
using DataTaskHandler =
    std::function<void(std::optional<Data> body, std::optional<HTTPURLResponse> response,
                       std::optional<URLError> error)>;
// Called once when a download task ends: the location of the body's file on
// success (whatever the status), otherwise the error. The file is the
// session's: it is removed when the handler returns, so a handler that wants
// it must move it before returning.
using DownloadTaskHandler =
    std::function<void(std::optional<std::string> location, std::optional<HTTPURLResponse> response,
                       std::optional<URLError> error)>;

// One transfer. Created suspended; resume() starts it. A task must not
// outlive its session (the shared session lives until the process ends).
class URLSessionTask {
  public:
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;
    ~URLSessionTask();

    // Starts the task; calls after the first do nothing.
    void resume();
    // From any thread. A task that has not ended yet ends with the cancelled
    // error, even one that was never resumed; otherwise nothing happens.
    void cancel();
    // Bytes of the body: for an upload, total is the file's length; for a
    // download, the announced length (-1 while unknown). Completed counts the
    // bytes moved so far. A task that ends successfully leaves it complete.
    // Cancelling this progress cancels the task.
    const std::shared_ptr<Progress>& progress() const;

  private:
    friend class URLSession;
    explicit URLSessionTask(std::shared_ptr<detail::Transfer> transfer);
    std::shared_ptr<detail::Transfer> transfer_;
};

class URLSession {
  public:
    // A session of its own, with its own thread and connections.
    URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;
    // Cancels every running task (their handlers run, with the cancelled
    // error) and joins the session thread.
    ~URLSession();

    // The process-wide session: built once on first use, under a once-guard,
    // never destroyed.
    static URLSession& shared();

    // Sends the request and suspends until the whole body is in. Throws
    // URLError on failure; any HTTP status is a result.
    Task<std::pair<Data, HTTPURLResponse>> data(URLRequest request);

    // The request goes out without a body.
    std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataTaskHandler handler);
    // The body is streamed into a temporary file of the session's (mode 0600).
    std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, DownloadTaskHandler handler);
    // The body is streamed from the file, its length announced up front. A
    // file that cannot be opened ends the task without a request being sent.
    std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, std::string fromFile,
                                               DataTaskHandler handler);

    // Cancels every task that has been resumed and has not ended yet.
    void cancelAllTasks();

  private:
    std::unique_ptr<detail::SessionEngine> engine_;
};

}  // namespace zk
