#pragma once
// One HTTP/1.1 connection of the service: reads each request's header,
// hands the request to a Responder, and writes the one answer it returns,
// either from memory or streamed from a file with sendfile (honouring one
// byte range). A request body is read only when the endpoint asks for it
// (RequestBody), so a refusal never waits for the body. An answer that
// leaves a body unread ends the connection, since the rest of the body would
// be taken for the next request.
//
// Everything here runs on the io thread and never blocks it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <system_error>

#include "Reply.h"

namespace zolvin::service {

struct ConnectionSettings {
    // Added before every answer.
    std::chrono::milliseconds latency{0};
    // From the first byte of a request to the end of its header.
    std::chrono::milliseconds headerTimeout{10'000};
    // Waiting for a request, and for any progress of a body or an answer.
    std::chrono::milliseconds idleTimeout{60'000};
};

// The connections held, within a limit. When a connection beyond the limit
// arrives, the one that has waited longest for a request (idle between
// requests, or sending its header) is closed to make room: those are the
// connections a client can hold cheaply, and a request in progress is never
// cut for them. Used on the io thread only.
class ConnectionTable {
  public:
    explicit ConnectionTable(std::size_t limit) : limit_(limit) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Whether one more connection may be held, closing the one that has
    // waited longest if needed. True counts it in; the Slot made for it
    // gives the place back when the connection ends.
    bool makeRoom();
    std::size_t size() const { return count_; }
    std::size_t limit() const { return limit_; }

    // A connection's place in the table, for as long as it lives.
    class Slot {
      public:
        Slot(ConnectionTable& table, boost::asio::ip::tcp::socket& socket);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Between requests and while a header arrives, the connection may be
        // closed to make room; from the header's end to the answer's end it
        // may not.
        void waiting();
        void busy();

      private:
        ConnectionTable& table_;
        boost::asio::ip::tcp::socket& socket_;
        std::list<Slot*>::iterator place_;
        bool listed_ = false;
        friend class ConnectionTable;
    };

  private:
    std::size_t limit_;
    std::size_t count_ = 0;
    // Oldest first.
    std::list<Slot*> waiting_;
};

// Closes a connection whose current step is not done by its deadline. The
// step then fails like any broken connection.
class Watchdog {
  public:
    explicit Watchdog(boost::asio::ip::tcp::socket& socket);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Replaces any earlier deadline.
    void arm(std::chrono::milliseconds timeout);
    void disarm();
    bool fired() const { return fired_; }

  private:
    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    // Tells a wait that completed late (after disarm, a new arm or the end
    // of the watchdog) that it no longer counts.
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::uint64_t> current_;
    bool fired_ = false;
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The body of the request being answered, read on demand.
class RequestBody {
  public:
    enum class Outcome {
        complete,      // all of it was written
        cutShort,      // the client stopped before the end it announced
        writeFailed,   // writing to the file failed (see writeError)
        disconnected,  // the connection broke: no answer can be sent
    };
    struct Copied {
        Outcome outcome = Outcome::complete;
        std::error_code writeError;
    };

    RequestBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                RequestParser& parser, Watchdog& watchdog, std::chrono::milliseconds idleTimeout)
        : socket_(socket),
          buffer_(buffer),
          parser_(parser),
          watchdog_(watchdog),
          idleTimeout_(idleTimeout) {}

    // The length the client announced, when it did.
    std::optional<std::uint64_t> announcedLength() const;
    // Answers "Expect: 100-continue" if the client waits for it, then copies
    // the rest of the body to `fd`. Call at most once. A body of announced
    // length goes from the socket to the file through a pipe (splice), never
    // through this process, and the disk is asked to start on it as it
    // comes; a chunked body passes through the parser.
    boost::asio::awaitable<Copied> copyTo(int fd);
    bool disconnected() const { return disconnected_; }
    // The whole body was read: the connection can carry the next request.
    bool complete() const { return complete_ || parser_.is_done(); }

  private:
    boost::asio::awaitable<Copied> spliceTo(int fd, std::uint64_t length);
    boost::asio::awaitable<Copied> parseTo(int fd);

    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    Watchdog& watchdog_;
    std::chrono::milliseconds idleTimeout_;
    bool disconnected_ = false;
    bool complete_ = false;
};

struct Request {
    const boost::beast::http::request_header<>& header;
    RequestBody& body;
};

class Responder {
  public:
    virtual ~Responder() = default;
    // The answer to one request; exceptions end the connection unanswered.
    virtual boost::asio::awaitable<Answer> respond(Request& request) = 0;
};

// sendfile cannot be asked not to raise SIGPIPE, so the io thread keeps it
// blocked; this takes back the one a broken connection left pending.
void consumeBrokenPipeSignal();

// Serves `socket` until the client leaves or an answer ends the connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             Responder& responder,
                                             const ConnectionSettings& settings,
                                             ConnectionTable& table);

}  // namespace zolvin::service
