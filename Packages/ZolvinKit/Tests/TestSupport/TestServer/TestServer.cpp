/*
 * An HTTP server on the loopback address that answers from a table of handlers and records each
 * request it has read. One thread runs the io_context, and with it the accept loop, the
 * connections, their timers and the handlers. A connection goes round from header to body,
 * handler, reply and back to the next header, until an error or the reply closes it. Test threads
 * meet that thread in Impl, whose mutex guards the routes, the recorded requests and the counters,
 * and whose condition variable wakes the waitFor methods. A Reply can also ask for faults and
 * delays, such as a hold, a cut or a slow body.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <stdexcept>
#include <thread>

namespace zolvin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

constexpr std::size_t kReadPiece = 1 << 20;

}  // namespace

// Of several headers with the same name the first one counts.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// Connections keep a plain reference to this object, so it has to outlive them.
struct TestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    std::map<std::string, Handler, std::less<>> routes;
    std::size_t keepLimit = 1 << 20;
    std::vector<RecordedRequest> recorded;
    // Requests whose header has been read; `recorded` grows later, when the body is complete and
    // the handler has run.
    std::size_t started = 0;
    std::size_t accepted = 0;
    std::size_t open = 0;

    void accept();
    Handler handlerFor(std::string_view path) {
        std::lock_guard lock(mutex);
        auto it = routes.find(path);
        if (it == routes.end()) return nullptr;
        // Returns a copy, so the handler runs without the lock and may itself use the server's
        // methods that take it.
        return it->second;
    }
};

namespace {

// One connection. Lives as long as an operation on it is pending.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The timer takes its executor from socket_, not from the argument, which has been moved from
    // by then. This relies on socket_ being declared first.
    Connection(TestServer::Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
    // Runs once no pending operation holds the connection any more, so `open` falls then and not
    // at the moment of close().
    ~Connection() {
        std::lock_guard lock(server_.mutex);
        --server_.open;
        server_.changed.notify_all();
    }

    void start() { readHeader(); }

  private:
    void readHeader() {
        // A parser reads a single message, so each request gets a new one. buffer_ is kept, as it
        // may already hold bytes that follow the header or the last request.
        parser_.emplace();
        // Beast limits request bodies to 1 MB by default, which would reject large uploads.
        parser_->body_limit(boost::none);
        parser_->header_limit(64 * 1024);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    // Also the normal end of a kept-alive connection, when the
                                    // client hangs up between requests.
                                    if (ec) return self->close();
                                    self->beginRequest();
                                });
    }

    void beginRequest() {
        auto& message = parser_->get();
        request_ = RecordedRequest{};
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        // For the target "/a?b=1" the path is "/a" and the query "b=1". Without a question mark
        // substr() takes the whole target and the query stays empty.
        auto q = request_.target.find('?');
        request_.path = request_.target.substr(0, q);
        if (q != std::string::npos) request_.query = request_.target.substr(q + 1);
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        {
            std::lock_guard lock(server_.mutex);
            ++server_.started;
            // Fixed here for the whole request, so a later change of the limit affects the next
            // ones.
            keepLimit_ = server_.keepLimit;
            server_.changed.notify_all();
        }
        auto length = message.payload_size();
        if (length && !message.chunked()) {
            // A body of known length is read straight from the socket in
            // large pieces: uploads of gigabytes must not be the bottleneck.
            remaining_ = *length;
            std::size_t buffered =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
            keep(static_cast<const char*>(buffer_.data().data()), buffered);
            buffer_.consume(buffered);
            remaining_ -= buffered;
            return readRawBody();
        }
        readBody();
    }

    // bodySize counts all bytes, while the kept text stops at the limit: with a limit of 4, pieces
    // of 3 and 3 bytes give a size of 6 and a body of 4.
    void keep(const char* data, std::size_t n) {
        request_.bodySize += n;
        if (request_.body.size() < keepLimit_)
            request_.body.append(data, std::min(n, keepLimit_ - request_.body.size()));
    }

    void readRawBody() {
        if (remaining_ == 0) return finishRequest();
        piece_.resize(kReadPiece);
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), remaining_));
        socket_.async_read_some(asio::buffer(piece_.data(), want),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->keep(self->piece_.data(), n);
                                    self->remaining_ -= n;
                                    self->readRawBody();
                                });
    }

    // Chunked bodies go through the parser.
    void readBody() {
        if (parser_->is_done()) return finishRequest();
        // The parser moves data and size forward as it writes, so the whole piece is handed over
        // anew each round.
        piece_.resize(kReadPiece);
        parser_->get().body().data = piece_.data();
        parser_->get().body().size = piece_.size();
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // Means that the piece is full and not that the read failed; the next
                             // round goes on with an empty piece.
                             if (ec == http::error::need_buffer) ec = {};
                             if (ec) return self->close();
                             // The size left in the body is the unused room: if 1048571 of 1048576
                             // bytes are left, 5 have arrived.
                             std::size_t got =
                                 self->piece_.size() - self->parser_->get().body().size;
                             self->keep(self->piece_.data(), got);
                             self->readBody();
                         });
    }

    void finishRequest() {
        keepAlive_ = parser_->keep_alive();
        Handler handler = server_.handlerFor(request_.path);
        // The handler runs on the server's only thread. While it waits, no other connection is
        // served and no timer fires. A path without a route gets a 404.
        reply_ = handler ? handler(request_) : Reply{.status = 404};
        {
            std::lock_guard lock(server_.mutex);
            // Recorded after the handler and before the reply is sent, so a client that has its
            // answer finds its request in the list. While a handler still waits, only `started`
            // shows the request.
            server_.recorded.push_back(request_);
            server_.changed.notify_all();
        }
        // Unlike a wait inside the handler, this delay leaves the thread free for other
        // connections.
        if (reply_.holdFor.count() > 0) {
            timer_.expires_after(reply_.holdFor);
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->answer();
            });
            return;
        }
        answer();
    }

    void answer() {
        // Raw bytes go out as they are, without status line or headers. Whether they form a
        // complete answer is unknown, so the connection ends after them.
        if (reply_.raw) {
            out_ = *reply_.raw;
            return writeOut([](Connection& c) { c.close(); });
        }
        std::uint64_t length = reply_.body.size();
        if (!reply_.bodyFile.empty()) {
            file_ = ::open(reply_.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
            // The connection may have sent another file before, which left the offset at its end.
            fileOffset_ = 0;
            struct stat st {};
            if (file_ < 0 || ::fstat(file_, &st) != 0) {
                reply_ = Reply{.status = 500, .body = "cannot open body file", .close = true};
                length = reply_.body.size();
            } else {
                length = static_cast<std::uint64_t>(st.st_size);
            }
        }
        // An endless body has no length and a cut one is shorter than announced, so after either
        // the connection cannot carry another answer.
        bool closing = reply_.close || !keepAlive_ || reply_.endless || reply_.cutAfter.has_value();
        closeAfter_ = closing;
        out_ = "HTTP/1.1 " + std::to_string(reply_.status) + " " +
               std::string(http::obsolete_reason(static_cast<http::status>(reply_.status))) +
               "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : reply_.headers) {
            // A length given by the reply wins, so a test can announce one that does not match the
            // body.
            if (sameName(name, "Content-Length")) hasLength = true;
            out_ += name + ": " + value + "\r\n";
        }
        if (!hasLength && !reply_.endless)
            out_ += "Content-Length: " + std::to_string(length) + "\r\n";
        if (closing) out_ += "Connection: close\r\n";
        out_ += "\r\n";
        std::string body = reply_.body;
        // The length above was taken before the cut: a body of 10 bytes with cutAfter 4 announces
        // 10, sends 4 and closes. The minimum keeps resize() from padding a shorter body. Files
        // are not cut.
        if (reply_.cutAfter) body.resize(std::min<std::uint64_t>(*reply_.cutAfter, body.size()));
        // Without both drip settings the body leaves in the same write as the header; otherwise it
        // waits in pending_ for drip().
        if (reply_.dripBytes == 0 || reply_.dripEvery.count() == 0) {
            out_ += body;
            body.clear();
        }
        pending_ = std::move(body);
        writeOut([](Connection& c) { c.afterHead(); });
    }

    void afterHead() {
        if (!pending_.empty()) return drip();
        if (file_ >= 0) return sendFile();
        finishAnswer();
    }

    // The slow part of a body, one piece per tick.
    void drip() {
        // The wait comes before each piece, the first included. With 10 bytes and dripBytes 4,
        // pieces of 4, 4 and 2 bytes follow, each after one dripEvery.
        timer_.expires_after(reply_.dripEvery);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            std::size_t n = std::min(self->reply_.dripBytes, self->pending_.size());
            self->out_ = self->pending_.substr(0, n);
            self->pending_.erase(0, n);
            self->writeOut([](Connection& c) {
                if (!c.pending_.empty()) return c.drip();
                c.finishAnswer();
            });
        });
    }

    // Goes on until the client leaves, which makes a write fail, or the server stops. At least one
    // byte is sent per round, even when dripBytes is 0.
    void endless() {
        timer_.expires_after(reply_.dripEvery);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->out_.assign(std::max<std::size_t>(self->reply_.dripBytes, 1), 'x');
            self->writeOut([](Connection& c) { c.endless(); });
        });
    }

    void sendFile() {
        // A blocking sendfile() to a slow client would hold up the one thread that serves
        // everyone.
        socket_.non_blocking(true);
        for (;;) {
            // The kernel advances fileOffset_ by what it sent, so a later call resumes there. A
            // result of 0 means the end of the file.
            ssize_t n = ::sendfile(socket_.native_handle(), file_, &fileOffset_, 1 << 30);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The socket's buffer is full. Wait until it can take more, then enter again with
                // the same file and offset.
                socket_.async_wait(tcp::socket::wait_write,
                                   [self = shared_from_this()](beast::error_code ec) {
                                       if (ec) return self->close();
                                       self->sendFile();
                                   });
                return;
            }
            return close();
        }
        ::close(file_);
        // Forgotten at once, or close() would later close a descriptor number that may belong to
        // something else by then.
        file_ = -1;
        finishAnswer();
    }

    void finishAnswer() {
        // Tested before closeAfter_, which is set for endless replies too and would end them after
        // the header.
        if (reply_.endless) return endless();
        if (closeAfter_) return close();
        readHeader();
    }

    template <typename Then>
    void writeOut(Then then) {
        // The buffer refers to out_ without copying it, so out_ must stay untouched until the
        // handler runs. That handler's `self` keeps the connection alive, which is why `then` can
        // take a plain reference.
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), then](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              then(*self);
                          });
    }

    void close() {
        // The peer may already be gone, so failures to shut down or close are of no interest.
        beast::error_code ignored;
        if (file_ >= 0) {
            ::close(file_);
            file_ = -1;
        }
        // Afterwards no new operation is started, and the object goes when the last handler lets
        // go of it.
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
    }

    TestServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::vector<char> piece_;
    std::size_t keepLimit_ = 0;
    RecordedRequest request_;
    Reply reply_;
    bool keepAlive_ = true;
    bool closeAfter_ = false;
    std::string out_;
    std::string pending_;
    int file_ = -1;
    off_t fileOffset_ = 0;
    std::uint64_t remaining_ = 0;  // body bytes still to read
};

}  // namespace

void TestServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Ends the accept loop, as no further accept is started.
        if (ec) return;
        // Without this, small dripped pieces could be held back and sent together.
        socket.set_option(tcp::no_delay(true));
        {
            std::lock_guard lock(mutex);
            // Counted before the connection exists, because its destructor takes one off `open`
            // again.
            ++accepted;
            ++open;
        }
        // The read begun by start() takes over ownership; the pointer made here is gone after this
        // statement.
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept();
    });
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system choose a free port, which is read back after bind(), so test servers
    // can run side by side.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = impl_->acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestServer::~TestServer() {
    // run() returns after the handler it is in, so the join may wait for a route handler that is
    // still blocking.
    impl_->io.stop();
    impl_->thread.join();
}

std::string TestServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Each request gets its own copy of the reply, so the route can answer any number of times.
void TestServer::route(std::string path, Reply reply) {
    route(std::move(path),
          Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// Replaces an earlier handler of the same path. It is looked up when a request's body is complete,
// so a request still being read gets the new one. Paths match exactly and without the query.
void TestServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.insert_or_assign(std::move(path), std::move(handler));
}

void TestServer::setBodyKeepLimit(std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->keepLimit = bytes;
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts from the server's start, not from this call, and is content with more. Returns false on
// timeout without failing the test.
bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

bool TestServer::waitForRequests(std::string_view path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                 [&](const auto& r) { return r.path == path; })) >= count;
    });
}

// Satisfied as soon as the headers are in, so it also works while a body is still arriving or a
// handler is blocking.
bool TestServer::waitForStarted(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->started >= count; });
}

// Also true at once when no client has connected yet.
bool TestServer::waitForNoConnections(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open == 0; });
}

std::size_t TestServer::connectionsAccepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t TestServer::openConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

// Bound but never listening: connecting to the port is refused, and while the socket is held the
// system does not give the number to someone else.
ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    // bind() was asked for port 0, so the number it chose has to be read back.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

}  // namespace zolvin::test
