#pragma once
// URL loading over libcurl.
//
// Threads. A session owns one curl multi handle and one thread of its own
// that drives it, the network thread. That thread only moves bytes: between
// the sockets and a task's memory body or file. Everything else happens
// elsewhere:
//  - Task handlers run on the session's callback queue, a serial queue on the
//    shared pool (zk::SerialQueue): one handler at a time, in the order the
//    tasks ended, never on the network thread. A slow handler holds up the
//    handlers after it, never a transfer. A handler that throws is reported
//    to the log; the process goes on.
//  - Awaiting data() suspends the calling coroutine; the network thread posts
//    it back to its pool with the answer, never resumes it itself.
//  - An upload's file is opened, and a download's file made, on the shared
//    pool before the transfer starts: a file that blocks when opened (a FIFO,
//    a file on a stalled mount) never holds up the network thread. Only
//    regular files are sent.
//  - A file's bytes are read and written on the shared pool too, through a
//    bounded relay per transfer (at most 4 MiB waiting in memory): the
//    network thread queues a download's bytes and takes an upload's read
//    ahead (bytes already in the page cache it reads itself, with a read
//    that fails rather than wait for the disk). When the relay is full (a download onto a slow
//    disk) or empty (an upload from one), that transfer pauses until the pool catches up; no other
//    transfer waits for it. A write that fails (a full disk) ends the download with
//    cannotWriteToFile. A download's handler is called once no pool work
//    writes to its file (all its bytes written, unless it failed) and the
//    session's descriptor of the file is closed, so the handler may unmount
//    the file system holding it; an upload's does not wait for pool work
//    stuck reading its file (a mount that stopped answering): that file is
//    closed on the pool once the work ends, never on the network thread, and
//    only after the handler.
//
// Files. A download's body is written to an unnamed file made in the folder
// given to downloadTask (O_TMPFILE; where the file system cannot make one, a
// hidden named file there) and is given a name in that folder only when the
// transfer ends. A handler that moves the file anywhere on that file system
// does a rename, never a copy.
//
// Memory. What one answer may hold in memory is bounded: a data or upload
// task's body by the configuration's maximumBodyInMemory (an announced
// length above it fails before the body is read), the response headers of
// any task by kMaximumHeaderBytes. An answer beyond either ends the task with
// badServerResponse.
//
// Limits of time. A request's timeoutInterval is an idle limit: the task
// fails with timedOut when no byte moves for that long. The limit is judged
// only right after the network thread has read the sockets (about every 50
// ms while transfers run), so time the thread spent elsewhere never counts
// against a transfer whose bytes were waiting. The same limit bounds
// connecting. A limit that is not a positive number means 60 s; one above
// kNoIdleLimitAbove seconds (infinity included) means no limit.
//
// The session is ephemeral: no cookies, no cache, nothing written to disk
// except a download task's file. It reuses connections, follows no redirect
// (a 3xx answer is handed over like any other status), speaks plain HTTP only
// and ignores proxy settings of the environment.

#include <cstddef>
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
// success (whatever the status), otherwise the error. The file (mode 0600) is
// the session's: it is removed when the handler returns, so a handler that
// wants it must move it before returning.
using DownloadTaskHandler =
    std::function<void(std::optional<std::string> location, std::optional<HTTPURLResponse> response,
                       std::optional<URLError> error)>;

// Where a placed download's body goes, decided from the answer's status line
// and headers before the first byte of the body: kept in memory (an error
// answer's text; bounded like a data task's body), written into the caller's
// file from `offset` on, or refused (the task ends with the cancelled error
// and nothing of the body is kept).
struct BodyPlacement {
    enum class Kind { memory, file, refuse };
    Kind kind = Kind::memory;
    std::uint64_t offset = 0;
};
// Called on the network thread once the headers of the final answer are in
// (statusCode and headers set): it must only look at them.
using PlaceBody = std::function<BodyPlacement(const HTTPURLResponse& response)>;
// Called on the shared pool, in order, each time more of a placed body is in
// the file: bytes [offset, offset + length) are written (length grows).
using BodyWritten = std::function<void(std::uint64_t offset, std::uint64_t length)>;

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

struct URLSessionConfiguration {
    // The most bytes a data or upload task's answer body may hold. The
    // default leaves room for a listing of a million entries with long names.
    std::size_t maximumBodyInMemory = std::size_t(512) << 20;
};

class URLSession {
  public:
    // The most bytes of response headers one task keeps (below libcurl's own
    // limit, so that too many headers always fail the same way).
    static constexpr std::size_t kMaximumHeaderBytes = 256 * 1024;
    // Idle limits above this many seconds (about 31 years) mean no limit.
    static constexpr double kNoIdleLimitAbove = 1e9;

    // A session of its own, with its own thread and connections.
    explicit URLSession(URLSessionConfiguration configuration = {});
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;
    // Cancels every running task (their handlers run, with the cancelled
    // error), joins the session thread and waits until every handler has
    // run. Must not be called from one of the session's handlers.
    ~URLSession();

    // The process-wide session: built once on first use, under a once-guard,
    // never destroyed.
    static URLSession& shared();

    // Sends the request and suspends until the whole body is in. Throws
    // URLError on failure; any HTTP status is a result.
    Task<std::pair<Data, HTTPURLResponse>> data(URLRequest request);

    // The request goes out without a body.
    std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataTaskHandler handler);
    // The body is streamed into a file of the session's in the system's
    // temporary folder.
    std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, DownloadTaskHandler handler);
    // The body is streamed into a file of the session's made in `folder`, so
    // that moving it within that file system is a rename. A folder where no
    // file can be made ends the task with cannotCreateFile before a request
    // is sent.
    std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, std::string folder,
                                                 DownloadTaskHandler handler);
    // The body is written straight into the caller's file `fd` (a regular
    // file open for writing; duplicated here, so the caller may close its
    // own at once) where `place` says, `written` telling how far it got. The
    // handler gets the body kept in memory (empty when it went to the file)
    // and runs after the last `written` call. No file of the session's is
    // made, and the task starts without a pass through the pool.
    std::shared_ptr<URLSessionTask> placedDownloadTask(URLRequest request, int fd, PlaceBody place,
                                                       BodyWritten written,
                                                       DataTaskHandler handler);
    // The body is streamed from the file, its length (taken when the task
    // starts) announced up front. A file that cannot be opened, or is not a
    // regular file, ends the task without a request being sent; a file that
    // turns out shorter than announced ends it with cannotOpenFile as soon as
    // its end is read.
    std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, std::string fromFile,
                                               DataTaskHandler handler);

    // Cancels every task that has been resumed and has not ended yet.
    void cancelAllTasks();

  private:
    std::unique_ptr<detail::SessionEngine> engine_;
};

}  // namespace zk
