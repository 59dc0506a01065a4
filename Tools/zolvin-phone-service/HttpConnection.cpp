#include "HttpConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "ByteRange.h"
#include "FileSystem.h"
#include "FinderConstants.h"
#include "Foundation/Base64.h"
#include "Foundation/FileDescriptor.h"
#include "RecordCoding.h"

namespace zolvin::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Chunked upload bodies are copied to disk in pieces of this size.
constexpr std::size_t uploadPiece = 256 * 1024;
// A body of known length goes from the socket to the file through a pipe of
// this size (where the kernel allows it).
constexpr int uploadPipe = 1 << 20;
// Bytes of a body written after which the disk is asked to start on them,
// so that the sync at the end has little left to do.
constexpr std::uint64_t writeBehind = 8 << 20;

bool isDisconnect(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// GCC 12 destroys a class-type argument twice when it is passed by value to
// a coroutine inside a co_await expression. The coroutines here therefore
// take references only, and their callers pass named objects.
class Writer {
  public:
    Writer(tcp::socket& socket, const ConnectionSettings& settings, Watchdog& watchdog)
        : socket_(socket), settings_(settings), watchdog_(watchdog) {}

    // Each returns true when the connection can carry another request.
    awaitable<bool> send(Reply& reply, unsigned version, bool keepAlive);
    awaitable<bool> sendFile(FileReply& file, const http::request_header<>& request,
                             bool keepAlive);

  private:
    awaitable<void> delay();

    tcp::socket& socket_;
    const ConnectionSettings& settings_;
    Watchdog& watchdog_;
};

// TCP_CORK for the object's life.
class Cork {
  public:
    explicit Cork(int socket) : socket_(socket) { set(1); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;
    ~Cork() { set(0); }

  private:
    void set(int on) const { ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int socket_;
};

awaitable<void> Writer::delay() {
    if (settings_.latency.count() <= 0) co_return;
    asio::steady_timer timer(socket_.get_executor(), settings_.latency);
    co_await timer.async_wait(asTuple);
}

awaitable<bool> Writer::send(Reply& reply, unsigned version, bool keepAlive) {
    co_await delay();
    http::response<http::string_body> response{reply.status, version};
    response.set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    watchdog_.arm(settings_.idleTimeout);
    auto [ec, n] = co_await http::async_write(socket_, response, asTuple);
    watchdog_.disarm();
    co_return !ec && keepAlive;
}

awaitable<bool> Writer::sendFile(FileReply& file, const http::request_header<>& request,
                                 bool keepAlive) {
    const unsigned version = request.version();
    const std::uint64_t size = file.entry.size;
    // An If-Range validator cannot be checked here, and then the whole
    // file is the only safe answer.
    const ByteRange range = request.count(http::field::if_range) != 0
                                ? ByteRange{}
                                : parseByteRange(request[http::field::range], size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        Reply beyond = text(Status::range_not_satisfiable, "the range lies past the end");
        beyond.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        beyond.headers.emplace_back("Accept-Ranges", "bytes");
        co_return co_await send(beyond, version, keepAlive);
    }
    const bool part = range.kind == ByteRange::Kind::part;
    const std::uint64_t first = part ? range.first : 0;
    const std::uint64_t length = part ? range.last - range.first + 1 : size;

    co_await delay();
    http::response<http::empty_body> response{part ? Status::partial_content : Status::ok, version};
    response.set(http::field::content_type, "application/octet-stream");
    response.set(http::field::accept_ranges, "bytes");
    if (part)
        response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     std::to_string(size));
    response.set(FinderAPI::kEntryHeader, zk::base64Encode(toJSON(file.entry)));
    response.content_length(length);
    response.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{response};
    // Corked while the answer is written (as nginx's tcp_nopush): the header
    // goes out with the first bytes of the file, and the file in full-sized
    // segments rather than whatever each sendfile call left over (the
    // connection's TCP_NODELAY would send those at once). Uncorking at the
    // end sends the rest.
    Cork cork(socket_.native_handle());
    watchdog_.arm(settings_.idleTimeout);
    auto [ec, n] = co_await http::async_write_header(socket_, serializer, asTuple);
    watchdog_.disarm();
    if (ec) co_return false;

    // The kernel copies from the page cache to the socket; the file never
    // passes through this process.
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    off_t offset = static_cast<off_t>(first);
    std::uint64_t left = length;
    while (left > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t sent = ::sendfile(socket_.native_handle(), file.file.get(), &offset, piece);
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            watchdog_.arm(settings_.idleTimeout);
            auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
            watchdog_.disarm();
            if (waitError) co_return false;
            continue;
        }
        if (sent < 0 && errno == EPIPE) consumeBrokenPipeSignal();
        // The file shrank under us or the peer went away: the promised
        // length cannot be kept, so the connection ends here.
        co_return false;
    }
    co_return keepAlive;
}

awaitable<void> drainUnread(tcp::socket& socket, Watchdog& watchdog) {
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the answer before the client reads it. So the rest of the
    // body is read and dropped, for a short while and up to a limit.
    watchdog.arm(std::chrono::seconds(2));
    auto sink = std::make_unique<char[]>(64 * 1024);
    std::size_t total = 0;
    while (total < 64 * 1024 * 1024) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(sink.get(), 64 * 1024), asTuple);
        if (ec) break;
        total += n;
    }
    watchdog.disarm();
}

}  // namespace

void consumeBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
}

Watchdog::Watchdog(tcp::socket& socket)
    : socket_(socket),
      timer_(socket.get_executor()),
      current_(std::make_shared<std::uint64_t>(0)) {}

Watchdog::~Watchdog() {
    disarm();
}

void Watchdog::arm(std::chrono::milliseconds timeout) {
    *current_ = ++generation_;
    timer_.expires_after(timeout);
    timer_.async_wait([this, mine = generation_, current = std::weak_ptr<std::uint64_t>(current_)](
                          const boost::system::error_code& ec) {
        auto now = current.lock();
        if (ec || !now || *now != mine) return;  // disarmed, re-armed or gone meanwhile
        fired_ = true;
        // A reset, not a close: a close would leave what the peer does not
        // read queued in the kernel behind the close, for minutes.
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    });
}

void Watchdog::disarm() {
    *current_ = ++generation_;
    timer_.cancel();
}

bool ConnectionTable::makeRoom() {
    if (count_ >= limit_) {
        if (waiting_.empty()) return false;
        Slot* oldest = waiting_.front();
        oldest->busy();
        boost::system::error_code ignored;
        oldest->socket_.close(ignored);
    }
    ++count_;
    return true;
}

ConnectionTable::Slot::Slot(ConnectionTable& table, tcp::socket& socket)
    : table_(table), socket_(socket) {}

ConnectionTable::Slot::~Slot() {
    busy();
    --table_.count_;
}

void ConnectionTable::Slot::waiting() {
    if (listed_) return;
    place_ = table_.waiting_.insert(table_.waiting_.end(), this);
    listed_ = true;
}

void ConnectionTable::Slot::busy() {
    if (!listed_) return;
    table_.waiting_.erase(place_);
    listed_ = false;
}

std::optional<std::uint64_t> RequestBody::announcedLength() const {
    if (auto length = parser_.content_length()) return *length;
    return std::nullopt;
}

awaitable<RequestBody::Copied> RequestBody::copyTo(int fd) {
    auto& request = parser_.get();
    if (beast::iequals(request[http::field::expect], "100-continue") && !parser_.is_done()) {
        http::response<http::empty_body> goOn{http::status::continue_, request.version()};
        watchdog_.arm(idleTimeout_);
        auto [ec, n] = co_await http::async_write(socket_, goOn, asTuple);
        watchdog_.disarm();
        if (ec) {
            disconnected_ = true;
            co_return Copied{Outcome::disconnected, {}};
        }
    }
    if (parser_.is_done()) co_return Copied{};
    if (!parser_.chunked() && parser_.content_length())
        co_return co_await spliceTo(fd, *parser_.content_length());
    co_return co_await parseTo(fd);
}

awaitable<RequestBody::Copied> RequestBody::spliceTo(int fd, std::uint64_t left) {
    // What came with the header is in the buffer already (anything past the
    // body is the next request's and stays there).
    if (buffer_.size() > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
        if (zk::writeFull(fd, static_cast<const char*>(buffer_.data().data()), n) < 0)
            co_return Copied{Outcome::writeFailed, lastError()};
        buffer_.consume(n);
        left -= n;
    }
    if (left == 0) {
        complete_ = true;
        co_return Copied{};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        co_return Copied{Outcome::writeFailed, lastError()};
    Fd from(ends[0]), to(ends[1]);
    ::fcntl(to.get(), F_SETPIPE_SZ, uploadPipe);
    const int pipeSize = ::fcntl(to.get(), F_GETPIPE_SZ);
    const std::size_t most = pipeSize > 0 ? static_cast<std::size_t>(pipeSize) : 64 * 1024;
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    const int sock = socket_.native_handle();
    std::uint64_t written = 0, started = 0;
    while (left > 0) {
        const ssize_t got = ::splice(sock, nullptr, to.get(), nullptr,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(left, most)),
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            left -= static_cast<std::uint64_t>(got);
            for (auto inPipe = static_cast<std::size_t>(got); inPipe > 0;) {
                const ssize_t put =
                    ::splice(from.get(), nullptr, fd, nullptr, inPipe, SPLICE_F_MOVE);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0)
                    co_return Copied{
                        Outcome::writeFailed,
                        put < 0 ? lastError() : std::make_error_code(std::errc::io_error)};
                inPipe -= static_cast<std::size_t>(put);
            }
            written += static_cast<std::uint64_t>(got);
            if (written - started >= writeBehind) {
                ::sync_file_range(fd, static_cast<off_t>(started),
                                  static_cast<off_t>(written - started), SYNC_FILE_RANGE_WRITE);
                started = written;
            }
            continue;
        }
        // The client closed its side before the end it announced.
        if (got == 0) co_return Copied{Outcome::cutShort, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            watchdog_.arm(idleTimeout_);
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asTuple);
            watchdog_.disarm();
            if (!ec) continue;
        }
        disconnected_ = true;
        co_return Copied{Outcome::disconnected, {}};
    }
    complete_ = true;
    co_return Copied{};
}

awaitable<RequestBody::Copied> RequestBody::parseTo(int fd) {
    auto& request = parser_.get();
    auto piece = std::make_unique<char[]>(uploadPiece);
    while (!parser_.is_done()) {
        request.body().data = piece.get();
        request.body().size = uploadPiece;
        watchdog_.arm(idleTimeout_);
        auto [ec, n] = co_await http::async_read(socket_, buffer_, parser_, asTuple);
        watchdog_.disarm();
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = uploadPiece - request.body().size;
        if (got > 0) {
            if (zk::writeFull(fd, piece.get(), got) < 0)
                co_return Copied{Outcome::writeFailed, lastError()};
        }
        if (ec == http::error::partial_message) co_return Copied{Outcome::cutShort, {}};
        if (ec) {
            disconnected_ = true;
            co_return Copied{Outcome::disconnected, {}};
        }
    }
    co_return Copied{};
}

awaitable<void> serveConnection(tcp::socket socket, Responder& responder,
                                const ConnectionSettings& settings, ConnectionTable& table) {
    ConnectionTable::Slot slot(table, socket);
    Watchdog watchdog(socket);
    beast::flat_buffer buffer;
    Writer writer(socket, settings, watchdog);
    for (;;) {
        RequestParser parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(boost::none);
        slot.waiting();
        if (buffer.size() == 0) {
            // An idle connection costs a descriptor and little else; it may
            // wait for its next request for the idle time, and then has the
            // header time to send the header.
            watchdog.arm(settings.idleTimeout);
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
            if (ec) co_return;
        }
        watchdog.arm(settings.headerTimeout);
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, asTuple);
        watchdog.disarm();
        slot.busy();
        if (ec) {
            if (!isDisconnect(ec) && !watchdog.fired()) {
                Reply malformed = text(Status::bad_request, "malformed request");
                co_await writer.send(malformed, 11, false);
            }
            co_return;
        }
        const auto& header = parser.get().base();
        RequestBody body(socket, buffer, parser, watchdog, settings.idleTimeout);
        Request request{header, body};
        bool again = false;
        try {
            Answer answer = co_await responder.respond(request);
            // A body that nobody read would be taken for the next request.
            const bool keepAlive = parser.get().keep_alive() && body.complete();
            if (body.disconnected())
                again = false;
            else if (auto* reply = std::get_if<Reply>(&answer))
                again = co_await writer.send(*reply, header.version(), keepAlive);
            else
                again = co_await writer.sendFile(std::get<FileReply>(answer), header, keepAlive);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zolvin-phone-service: %s\n", e.what());
            again = false;
        }
        if (!again) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            if (!body.complete() && socket.is_open()) co_await drainUnread(socket, watchdog);
            co_return;
        }
    }
}

}  // namespace zolvin::service
