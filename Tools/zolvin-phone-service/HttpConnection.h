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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "Reply.h"

namespace zolvin::service {

struct ConnectionSettings {
    // Added before every answer.
    std::chrono::milliseconds latency{0};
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
                RequestParser& parser)
        : socket_(socket), buffer_(buffer), parser_(parser) {}

    // The length the client announced, when it did.
    std::optional<std::uint64_t> announcedLength() const;
    // Answers "Expect: 100-continue" if the client waits for it, then copies
    // the rest of the body to `fd`. Call at most once.
    boost::asio::awaitable<Copied> copyTo(int fd);
    bool disconnected() const { return disconnected_; }

  private:
    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool disconnected_ = false;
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
                                             const ConnectionSettings& settings);

}  // namespace zolvin::service
