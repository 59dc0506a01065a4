#include "PhoneService.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ByteRange.h"
#include "ChangeLog.h"
#include "FileSystem.h"
#include "FinderConstants.h"
#include "Foundation/Base64.h"
#include "IdStore.h"
#include "Names.h"
#include "PhoneTree.h"
#include "Query.h"
#include "RecordCoding.h"
#include "Thumbnailer.h"
#include "Token.h"

namespace zolvin::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
using Parser = http::request_parser<http::buffer_body>;

// Upload bodies are copied to disk in pieces of this size.
constexpr std::size_t uploadPiece = 256 * 1024;

// One answer that fits in memory.
struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply text(http::status status, std::string message) {
    Reply r;
    r.status = status;
    r.body = std::move(message);
    r.body += '\n';
    return r;
}

Reply json(std::string body, http::status status = http::status::ok) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "application/json";
    return r;
}

Reply collision(const PhoneEntry* existing) {
    if (!existing) return text(http::status::conflict, "the name is taken");
    return json(toJSON(*existing), http::status::conflict);
}

Reply notEmpty() {
    Reply r = text(http::status::conflict, "the folder is not empty");
    r.headers.emplace_back(std::string(FinderAPI::reasonHeader), "not-empty");
    return r;
}

// How a failed file-system call is answered.
Reply failure(std::error_code error) {
    switch (error.value()) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return text(http::status::not_found, "no such entry");
        case EEXIST:
            return text(http::status::conflict, "the name is taken");
        case ENOTEMPTY:
            return notEmpty();
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return text(http::status::insufficient_storage, "no space left");
        case EACCES:
        case EPERM:
        case EROFS:
            return text(http::status::forbidden, "not allowed: " + error.message());
        case EXDEV:
            return text(http::status::forbidden, "cannot move an entry between devices");
        case ENAMETOOLONG:
            return text(http::status::bad_request, "the name is too long");
        default:
            return text(http::status::internal_server_error, error.message());
    }
}

Reply missingKey(std::string_view key) {
    return text(http::status::bad_request, "missing query key \"" + std::string(key) + "\"");
}

// Removes an unfinished upload's file unless it was put in place.
class PartialFile {
  public:
    PartialFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    const std::string& name() const { return name_; }
    void placed() { placed_ = true; }

  private:
    int dir_;
    std::string name_;
    bool placed_ = false;
};

std::error_code writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// sendfile cannot be asked not to raise SIGPIPE, so the io thread keeps it
// blocked and takes back the one a broken connection left pending.
void consumeBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
}

bool isDisconnect(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

enum class Endpoint { item, list, workingset, anchor, changes, content, folder, move, thumb };

std::optional<Endpoint> endpointFor(std::string_view path) {
    static constexpr std::pair<std::string_view, Endpoint> table[] = {
        {"/fp/item", Endpoint::item},
        {"/fp/list", Endpoint::list},
        {"/fp/workingset", Endpoint::workingset},
        {"/fp/anchor", Endpoint::anchor},
        {"/fp/changes", Endpoint::changes},
        {"/fp/content", Endpoint::content},
        {"/fp/folder", Endpoint::folder},
        {"/fp/move", Endpoint::move},
        {"/fp/thumb", Endpoint::thumb},
    };
    for (auto [p, e] : table)
        if (p == path) return e;
    return std::nullopt;
}

// The methods each endpoint answers, as the Allow header lists them.
std::string_view allowed(Endpoint e) {
    switch (e) {
        case Endpoint::item:
            return "GET, DELETE";
        case Endpoint::content:
            return "GET, PUT";
        case Endpoint::folder:
        case Endpoint::move:
            return "POST";
        default:
            return "GET";
    }
}

bool allows(Endpoint e, http::verb v) {
    switch (e) {
        case Endpoint::item:
            return v == http::verb::get || v == http::verb::delete_;
        case Endpoint::content:
            return v == http::verb::get || v == http::verb::put;
        case Endpoint::folder:
        case Endpoint::move:
            return v == http::verb::post;
        default:
            return v == http::verb::get;
    }
}

}  // namespace

// GCC 12 destroys a class-type argument twice when it is passed by value to
// a coroutine inside a co_await expression. The coroutines here therefore
// take references only, and their callers pass named objects.
struct PhoneService::Impl {
    explicit Impl(ServiceOptions o);
    ~Impl();

    awaitable<void> listen();
    awaitable<void> watchDisk();
    awaitable<void> serve(tcp::socket socket);
    awaitable<bool> handle(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser);
    // Writes the answer; true when the connection can carry another request.
    awaitable<bool> send(tcp::socket& socket, Reply& reply, unsigned version, bool keepAlive);
    awaitable<void> delay();
    awaitable<void> drainUnread(tcp::socket& socket);

    // The checks every request passes before its endpoint runs; a refusal
    // when it fails them.
    std::optional<Reply> admit(const http::request_header<>& request, Endpoint& endpoint,
                               Query& query) const;

    // The endpoints that answer in one piece.
    Reply item(const Query& q);
    Reply list(const Query& q);
    Reply workingSet();
    Reply anchor();
    Reply changes(const Query& q);
    Reply folder(const Query& q);
    Reply move(const Query& q);
    awaitable<void> remove(const Query& q, Reply& reply);
    awaitable<void> thumb(const Query& q, Reply& reply);
    // The endpoints that stream; they write their own answer.
    awaitable<bool> download(tcp::socket& socket, const http::request_header<>& request,
                             const Query& q, unsigned version, bool keepAlive);
    awaitable<bool> upload(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                           const Query& q);

    struct Upload;
    std::optional<Reply> prepareUpload(const Query& q, Upload& upload);
    awaitable<void> receive(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                            const Query& q, Upload& upload);

    // Runs `work` on a worker thread and resumes on the io thread with its
    // result. `work` must not touch the tree or the change history.
    template <typename Work>
    awaitable<std::invoke_result_t<Work>> offload(Work& work);

    // Writes the ids a little after the tree changed, so that a burst of
    // changes costs one write.
    void scheduleSave();
    void save();

    // Everything below is used on the io thread only, except `io` (whose
    // stop() any thread may call) and `workers` (whose jobs get their own
    // copies of what they need). No lock is therefore needed.
    ServiceOptions options;
    asio::io_context io{1};
    asio::thread_pool workers{2};
    IdStore ids;
    ChangeLog history;
    PhoneTree tree;
    tcp::acceptor acceptor{io};
    asio::posix::stream_descriptor notify{io};
    asio::steady_timer saveTimer{io};
    bool saveScheduled = false;
    std::uint64_t savedGeneration = ~std::uint64_t{0};
    std::uint16_t port = 0;
    std::string hostByAddress;
    std::string hostByName;
};

PhoneService::Impl::Impl(ServiceOptions o)
    : options(std::move(o)),
      ids(options.stateDir),
      history(randomToken().substr(0, 12), options.historyLimit),
      tree(options.root, ids, history) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                                 ": " + ec.message());
    port = acceptor.local_endpoint().port();
    hostByAddress = "127.0.0.1:" + std::to_string(port);
    hostByName = "localhost:" + std::to_string(port);
    int fd = ::fcntl(tree.notifyFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot use inotify: ") + std::strerror(errno));
    notify.assign(fd);
    save();
}

PhoneService::Impl::~Impl() {
    // Workers only post back to the io context; let them finish first.
    workers.join();
}

void PhoneService::Impl::save() {
    try {
        ids.save(tree.snapshot());
        savedGeneration = tree.generation();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zolvin-phone-service: %s\n", e.what());
    }
}

void PhoneService::Impl::scheduleSave() {
    if (saveScheduled || tree.generation() == savedGeneration) return;
    saveScheduled = true;
    saveTimer.expires_after(std::chrono::seconds(1));
    saveTimer.async_wait([this](const boost::system::error_code& ec) {
        saveScheduled = false;
        if (!ec) save();
    });
}

template <typename Work>
awaitable<std::invoke_result_t<Work>> PhoneService::Impl::offload(Work& work) {
    using Result = std::invoke_result_t<Work>;
    auto initiate = [this](auto handler, Work job) {
        asio::post(workers, [handler = std::move(handler), job = std::move(job)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = job();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                           std::move(handler)(error, std::move(result));
                       });
        });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable),
                                            void(std::exception_ptr, Result)>(initiate,
                                                                              use_awaitable, work);
}

awaitable<void> PhoneService::Impl::listen() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or the like: pause instead of spinning.
            asio::steady_timer pause(io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asTuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

awaitable<void> PhoneService::Impl::watchDisk() {
    for (;;) {
        auto [ec] = co_await notify.async_wait(asio::posix::descriptor::wait_read, asTuple);
        if (ec) co_return;
        tree.drain();
        scheduleSave();
    }
}

awaitable<void> PhoneService::Impl::serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, asTuple);
        if (ec) {
            if (!isDisconnect(ec)) {
                Reply malformed = text(http::status::bad_request, "malformed request");
                co_await send(socket, malformed, 11, false);
            }
            co_return;
        }
        bool again = false;
        try {
            again = co_await handle(socket, buffer, parser);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zolvin-phone-service: %s\n", e.what());
            again = false;
        }
        scheduleSave();
        if (!again) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            if (!parser.is_done()) co_await drainUnread(socket);
            co_return;
        }
    }
}

awaitable<void> PhoneService::Impl::drainUnread(tcp::socket& socket) {
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the answer before the client reads it. So the rest of the
    // body is read and dropped, for a short while and up to a limit.
    asio::steady_timer deadline(io, std::chrono::seconds(2));
    deadline.async_wait([&socket](const boost::system::error_code& ec) {
        if (!ec) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    auto sink = std::make_unique<char[]>(64 * 1024);
    std::size_t total = 0;
    while (total < 64 * 1024 * 1024) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(sink.get(), 64 * 1024), asTuple);
        if (ec) break;
        total += n;
    }
    deadline.cancel();
}

awaitable<void> PhoneService::Impl::delay() {
    if (options.latency.count() <= 0) co_return;
    asio::steady_timer timer(io, options.latency);
    co_await timer.async_wait(asTuple);
}

awaitable<bool> PhoneService::Impl::send(tcp::socket& socket, Reply& reply, unsigned version,
                                         bool keepAlive) {
    co_await delay();
    http::response<http::string_body> response{reply.status, version};
    response.set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, response, asTuple);
    co_return !ec && keepAlive;
}

std::optional<Reply> PhoneService::Impl::admit(const http::request_header<>& request,
                                               Endpoint& endpoint, Query& query) const {
    // The Host check stops a web page that reaches this port through DNS
    // rebinding: its requests name the page's host.
    auto host = request[http::field::host];
    if (host != hostByAddress && host != hostByName)
        return text(http::status::forbidden, "unexpected host");
    auto token = request[FinderAPI::tokenHeader];
    if (!constantTimeEquals(std::string_view(token.data(), token.size()), options.token))
        return text(http::status::unauthorized, "missing or wrong token");

    std::string_view target(request.target().data(), request.target().size());
    auto question = target.find('?');
    auto found = endpointFor(target.substr(0, question));
    if (!found) return text(http::status::not_found, "no such endpoint");
    endpoint = *found;
    if (!allows(endpoint, request.method())) {
        Reply r = text(http::status::method_not_allowed, "method not allowed");
        r.headers.emplace_back("Allow", std::string(allowed(endpoint)));
        return r;
    }
    auto parsed = parseQuery(question == std::string_view::npos ? std::string_view()
                                                                : target.substr(question + 1));
    if (!parsed) return text(http::status::bad_request, "malformed query");
    query = std::move(*parsed);
    return std::nullopt;
}

awaitable<bool> PhoneService::Impl::handle(tcp::socket& socket, beast::flat_buffer& buffer,
                                           Parser& parser) {
    const auto& request = parser.get();
    const unsigned version = request.version();
    // A body that nobody reads would be taken for the next request, so the
    // connection ends after any answer that leaves one unread.
    const bool keepAlive = request.keep_alive() && parser.is_done();

    Endpoint endpoint{};
    Query query;
    if (auto refusal = admit(request.base(), endpoint, query)) {
        Reply reply = std::move(*refusal);
        co_return co_await send(socket, reply, version, keepAlive);
    }
    // Whatever happened on disk before this request is seen by it.
    tree.drain();
    const bool isGet = request.method() == http::verb::get;
    Reply reply;
    switch (endpoint) {
        case Endpoint::item:
            if (isGet)
                reply = item(query);
            else
                co_await remove(query, reply);
            break;
        case Endpoint::list:
            reply = list(query);
            break;
        case Endpoint::workingset:
            reply = workingSet();
            break;
        case Endpoint::anchor:
            reply = anchor();
            break;
        case Endpoint::changes:
            reply = changes(query);
            break;
        case Endpoint::folder:
            reply = folder(query);
            break;
        case Endpoint::move:
            reply = move(query);
            break;
        case Endpoint::thumb:
            co_await thumb(query, reply);
            break;
        case Endpoint::content:
            if (isGet)
                co_return co_await download(socket, request.base(), query, version, keepAlive);
            co_return co_await upload(socket, buffer, parser, query);
    }
    co_return co_await send(socket, reply, version, keepAlive);
}

Reply PhoneService::Impl::item(const Query& q) {
    const std::string* id = q.find("id");
    if (!id) return missingKey("id");
    Node* node = tree.find(*id);
    if (!node) return text(http::status::not_found, "no such entry");
    return json(toJSON(tree.entry(*node)));
}

Reply PhoneService::Impl::list(const Query& q) {
    const std::string* id = q.find("id");
    if (!id) return missingKey("id");
    Node* node = tree.find(*id);
    if (!node) return text(http::status::not_found, "no such entry");
    if (!node->folder) return text(http::status::bad_request, "not a folder");
    PhoneListing listing;
    listing.items.reserve(node->children.size());
    for (const auto& [name, child] : node->children) listing.items.push_back(tree.entry(*child));
    listing.anchor = history.anchor();
    return json(toJSON(listing));
}

Reply PhoneService::Impl::workingSet() {
    PhoneListing listing;
    for (const auto& [name, child] : tree.root().children)
        if (tree.isStorage(*child)) listing.items.push_back(tree.entry(*child));
    for (const Node* file : tree.recentFiles(options.workingSetFiles))
        listing.items.push_back(tree.entry(*file));
    listing.anchor = history.anchor();
    return json(toJSON(listing));
}

Reply PhoneService::Impl::anchor() {
    zk::JSONWriter out;
    out.beginObject().key("anchor").value(history.anchor()).endObject();
    return json(out.take());
}

Reply PhoneService::Impl::changes(const Query& q) {
    const std::string* since = q.find("anchor");
    if (!since) return missingKey("anchor");
    auto found = history.since(*since);
    if (!found) return text(http::status::gone, "unknown anchor");
    PhoneChanges changes;
    for (const auto& id : found->updated)
        if (Node* node = tree.find(id)) changes.updated.push_back(tree.entry(*node));
    changes.deleted = std::move(found->deleted);
    changes.anchor = history.anchor();
    return json(toJSON(changes));
}

namespace {

// The root cannot be written into: neither it nor what lies directly in it
// (the storages, and any file someone put there) is changed by a request.
bool isFixed(PhoneTree& tree, const Node& node) {
    return &node == &tree.root() || node.parent == &tree.root();
}

// The folder that receives a new entry: an existing folder, not the root.
struct Destination {
    Node* folder = nullptr;
    std::optional<Reply> refusal;
};

Destination destination(PhoneTree& tree, const std::string& id) {
    Node* node = tree.find(id);
    if (!node) return {nullptr, text(http::status::not_found, "no such folder")};
    if (node == &tree.root())
        return {nullptr, text(http::status::forbidden, "the root cannot be written into")};
    if (!node->folder) return {nullptr, text(http::status::bad_request, "not a folder")};
    return {node, std::nullopt};
}

}  // namespace

Reply PhoneService::Impl::folder(const Query& q) {
    const std::string* name = q.find("name");
    if (!name) return missingKey("name");
    const std::string* parentID = q.find("parent");
    if (!parentID) return missingKey("parent");
    if (!isAcceptableName(*name)) return text(http::status::bad_request, "unacceptable name");
    auto [parent, refusal] = destination(tree, *parentID);
    if (refusal) return std::move(*refusal);
    if (auto it = parent->children.find(*name); it != parent->children.end()) {
        PhoneEntry existing = tree.entry(*it->second);
        return collision(&existing);
    }
    std::error_code error;
    Fd dir = tree.openFolder(*parent, error);
    if (!dir) return failure(error);
    if (::mkdirat(dir.get(), name->c_str(), 0755) != 0) {
        error = lastError();
        if (error.value() == EEXIST) {
            Node* taken = tree.refresh(*parent, *name);
            if (!taken) return collision(nullptr);
            PhoneEntry existing = tree.entry(*taken);
            return collision(&existing);
        }
        return failure(error);
    }
    Node* made = tree.refresh(*parent, *name);
    if (!made) return text(http::status::internal_server_error, "the folder vanished");
    return json(toJSON(tree.entry(*made)), http::status::created);
}

Reply PhoneService::Impl::move(const Query& q) {
    const std::string* id = q.find("id");
    if (!id) return missingKey("id");
    const std::string* name = q.find("name");
    if (!name) return missingKey("name");
    const std::string* parentID = q.find("parent");
    if (!parentID) return missingKey("parent");
    Node* node = tree.find(*id);
    if (!node) return text(http::status::not_found, "no such entry");
    if (isFixed(tree, *node))
        return text(http::status::forbidden,
                    "the root and what lies directly in it cannot be moved");
    if (!isAcceptableName(*name)) return text(http::status::bad_request, "unacceptable name");
    auto [target, refusal] = destination(tree, *parentID);
    if (refusal) return std::move(*refusal);
    for (const Node* n = target; n; n = n->parent)
        if (n == node) return text(http::status::bad_request, "a folder cannot go into itself");
    Node* source = node->parent;
    if (source == target && node->name == *name) return json(toJSON(tree.entry(*node)));
    if (auto it = target->children.find(*name); it != target->children.end()) {
        PhoneEntry existing = tree.entry(*it->second);
        return collision(&existing);
    }
    std::error_code error;
    Fd from = tree.openFolder(*source, error);
    if (!from) return failure(error);
    Fd to = tree.openFolder(*target, error);
    if (!to) return failure(error);
    const std::string oldName = node->name;
    int rc = ::renameat2(from.get(), oldName.c_str(), to.get(), name->c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && source != target) {
        // A file system without RENAME_NOREPLACE; the model was just
        // brought up to date and said the name is free.
        rc = ::renameat(from.get(), oldName.c_str(), to.get(), name->c_str());
    }
    if (rc != 0) {
        error = lastError();
        if (error.value() == EEXIST) {
            Node* taken = tree.refresh(*target, *name);
            if (!taken) return collision(nullptr);
            PhoneEntry existing = tree.entry(*taken);
            return collision(&existing);
        }
        return failure(error);
    }
    tree.detach(*node);
    Node* moved = tree.refresh(*target, *name);
    if (!moved) return text(http::status::internal_server_error, "the entry vanished");
    return json(toJSON(tree.entry(*moved)));
}

awaitable<void> PhoneService::Impl::remove(const Query& q, Reply& reply) {
    const std::string* id = q.find("id");
    const std::string* recursiveText = q.find("recursive");
    Node* node = id ? tree.find(*id) : nullptr;
    if (!id) {
        reply = missingKey("id");
    } else if (!recursiveText) {
        reply = missingKey("recursive");
    } else if (*recursiveText != "0" && *recursiveText != "1") {
        reply = text(http::status::bad_request, "recursive must be 0 or 1");
    } else if (!node) {
        reply = text(http::status::not_found, "no such entry");
    } else if (isFixed(tree, *node)) {
        reply = text(http::status::forbidden,
                     "the root and what lies directly in it cannot be deleted");
    }
    if (reply.status != http::status::ok) co_return;

    Node* parent = node->parent;
    const std::string name = node->name;
    std::error_code error;
    Fd dir = tree.openFolder(*parent, error);
    if (!dir) {
        reply = failure(error);
        co_return;
    }
    if (!node->folder || *recursiveText == "0") {
        const int flags = node->folder ? AT_REMOVEDIR : 0;
        if (node->folder && !node->children.empty()) {
            reply = notEmpty();
        } else if (::unlinkat(dir.get(), name.c_str(), flags) != 0) {
            error = lastError();
            // A folder holding only what the tree does not show (an upload
            // in progress) is not empty either.
            reply = error.value() == EEXIST ? notEmpty() : failure(error);
        } else {
            tree.refresh(*parent, name);
            reply = text(http::status::ok, "deleted");
        }
        co_return;
    }
    // The folder leaves the tree at once under a name of the service's own;
    // its contents are removed on a worker, where a large tree cannot hold
    // up other requests.
    std::string hidden = std::string(partialPrefix) + randomToken().substr(0, 16);
    if (::renameat2(dir.get(), name.c_str(), dir.get(), hidden.c_str(), RENAME_NOREPLACE) != 0) {
        reply = failure(lastError());
        co_return;
    }
    tree.refresh(*parent, name);
    auto shared = std::make_shared<Fd>(std::move(dir));
    auto job = [shared, hidden] { return removeTree(shared->get(), hidden); };
    error = co_await offload(job);
    reply = error ? failure(error) : text(http::status::ok, "deleted");
}

awaitable<void> PhoneService::Impl::thumb(const Query& q, Reply& reply) {
    const std::string* id = q.find("id");
    if (!id) {
        reply = missingKey("id");
        co_return;
    }
    Node* node = tree.find(*id);
    reply = text(http::status::not_found, node ? "no thumbnail" : "no such entry");
    if (!node || !node->regular) co_return;
    std::error_code error;
    Fd dir = tree.openFolder(*node->parent, error);
    if (!dir) co_return;
    auto file = std::make_shared<Fd>(
        ::openat(dir.get(), node->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!*file) co_return;
    auto job = [file]() -> std::optional<std::string> {
        struct stat st {};
        if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return makeThumbnail(file->get());
    };
    auto image = co_await offload(job);
    if (!image) co_return;
    reply = Reply();
    reply.body = std::move(*image);
    reply.contentType = "image/jpeg";
}

awaitable<bool> PhoneService::Impl::download(tcp::socket& socket,
                                             const http::request_header<>& request, const Query& q,
                                             unsigned version, bool keepAlive) {
    // Everything that can refuse the download, before the first byte.
    Fd file;
    struct stat st {};
    PhoneEntry entry;
    auto refusal = [&]() -> std::optional<Reply> {
        const std::string* id = q.find("id");
        if (!id) return missingKey("id");
        Node* node = tree.find(*id);
        if (!node) return text(http::status::not_found, "no such entry");
        if (node->folder) return text(http::status::bad_request, "not a file");
        if (!node->regular) return text(http::status::forbidden, "not a regular file");
        std::error_code error;
        Fd dir = tree.openFolder(*node->parent, error);
        if (!dir) return failure(error);
        file = Fd(::openat(dir.get(), node->name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::fstat(file.get(), &st) != 0) return failure(lastError());
        if (!S_ISREG(st.st_mode)) return text(http::status::forbidden, "not a regular file");
        // The entry as the bytes about to be sent describe it.
        entry = tree.entry(*node);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified = modificationTime(st);
        return std::nullopt;
    }();
    if (refusal) co_return co_await send(socket, *refusal, version, keepAlive);

    const std::uint64_t size = entry.size;
    // An If-Range validator cannot be checked here, and then the whole
    // file is the only safe answer.
    const ByteRange range = request.count(http::field::if_range) != 0
                                ? ByteRange{}
                                : parseByteRange(request[http::field::range], size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        Reply beyond = text(http::status::range_not_satisfiable, "the range lies past the end");
        beyond.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        beyond.headers.emplace_back("Accept-Ranges", "bytes");
        co_return co_await send(socket, beyond, version, keepAlive);
    }
    const bool part = range.kind == ByteRange::Kind::part;
    const std::uint64_t first = part ? range.first : 0;
    const std::uint64_t length = part ? range.last - range.first + 1 : size;

    co_await delay();
    http::response<http::empty_body> response{
        part ? http::status::partial_content : http::status::ok, version};
    response.set(http::field::content_type, "application/octet-stream");
    response.set(http::field::accept_ranges, "bytes");
    if (part)
        response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     std::to_string(size));
    response.set(FinderAPI::entryHeader, zk::base64Encode(toJSON(entry)));
    response.content_length(length);
    response.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{response};
    auto [ec, n] = co_await http::async_write_header(socket, serializer, asTuple);
    if (ec) co_return false;

    // The kernel copies from the page cache to the socket; the file never
    // passes through this process.
    boost::system::error_code ignored;
    socket.native_non_blocking(true, ignored);
    off_t offset = static_cast<off_t>(first);
    std::uint64_t left = length;
    while (left > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t sent = ::sendfile(socket.native_handle(), file.get(), &offset, piece);
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, asTuple);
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

// One upload on its way: what it writes to, and how it ends.
struct PhoneService::Impl::Upload {
    Node* target = nullptr;  // the file whose contents are replaced
    Node* parent = nullptr;  // the folder that holds it or receives the new file
    Fd dir;                  // that folder, opened when the upload began
    mode_t mode = 0644;
    Reply reply;
    bool keepAlive = false;
    // False when the connection broke and nobody is left to answer.
    bool answer = true;
};

std::optional<Reply> PhoneService::Impl::prepareUpload(const Query& q, Upload& upload) {
    const std::string* id = q.find("id");
    if (id) {
        upload.target = tree.find(*id);
        if (!upload.target) return text(http::status::not_found, "no such entry");
        if (isFixed(tree, *upload.target))
            return text(http::status::forbidden,
                        "the root and what lies directly in it cannot be changed");
        if (upload.target->folder) return text(http::status::bad_request, "not a file");
        upload.parent = upload.target->parent;
    } else {
        const std::string* name = q.find("name");
        const std::string* parentID = q.find("parent");
        if (!name) return missingKey("name");
        if (!parentID) return missingKey("parent");
        if (!isAcceptableName(*name)) return text(http::status::bad_request, "unacceptable name");
        auto [folder, refusal] = destination(tree, *parentID);
        if (refusal) return std::move(*refusal);
        upload.parent = folder;
        if (auto it = folder->children.find(*name); it != folder->children.end()) {
            PhoneEntry existing = tree.entry(*it->second);
            return collision(&existing);
        }
    }
    std::error_code error;
    upload.dir = tree.openFolder(*upload.parent, error);
    if (!upload.dir) return failure(error);
    if (upload.target) {
        struct stat st {};
        if (::fstatat(upload.dir.get(), upload.target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISREG(st.st_mode))
            upload.mode = st.st_mode & 07777;
    }
    return std::nullopt;
}

awaitable<bool> PhoneService::Impl::upload(tcp::socket& socket, beast::flat_buffer& buffer,
                                           Parser& parser, const Query& q) {
    Upload upload;
    co_await receive(socket, buffer, parser, q, upload);
    if (!upload.answer) co_return false;
    co_return co_await send(socket, upload.reply, parser.get().version(), upload.keepAlive);
}

awaitable<void> PhoneService::Impl::receive(tcp::socket& socket, beast::flat_buffer& buffer,
                                            Parser& parser, const Query& q, Upload& upload) {
    auto& request = parser.get();
    // Until the whole body is read the connection cannot carry another
    // request.
    auto finish = [&](Reply reply) {
        upload.reply = std::move(reply);
        upload.keepAlive = request.keep_alive() && parser.is_done();
    };
    if (auto refusal = prepareUpload(q, upload)) {
        finish(std::move(*refusal));
        co_return;
    }
    if (auto length = parser.content_length()) {
        struct statvfs fs {};
        if (::fstatvfs(upload.dir.get(), &fs) == 0 &&
            *length / fs.f_frsize >= static_cast<std::uint64_t>(fs.f_bavail)) {
            finish(text(http::status::insufficient_storage, "no space left"));
            co_return;
        }
    }
    PartialFile partial(upload.dir.get(), std::string(partialPrefix) + randomToken().substr(0, 16));
    Fd out(::openat(upload.dir.get(), partial.name().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        partial.placed();  // nothing was made
        finish(failure(lastError()));
        co_return;
    }
    ::fchmod(out.get(), upload.mode);

    if (beast::iequals(request[http::field::expect], "100-continue") && !parser.is_done()) {
        http::response<http::empty_body> goOn{http::status::continue_, request.version()};
        auto [ec, n] = co_await http::async_write(socket, goOn, asTuple);
        if (ec) {
            upload.answer = false;
            co_return;
        }
    }

    auto piece = std::make_unique<char[]>(uploadPiece);
    while (!parser.is_done()) {
        request.body().data = piece.get();
        request.body().size = uploadPiece;
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, asTuple);
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = uploadPiece - request.body().size;
        if (got > 0) {
            if (auto writeError = writeAll(out.get(), piece.get(), got)) {
                finish(failure(writeError));
                co_return;
            }
        }
        if (ec == http::error::partial_message) {
            // The client stopped sending before the end it announced.
            finish(text(http::status::bad_request, "the body was cut short"));
            co_return;
        }
        if (ec) {
            upload.answer = false;
            co_return;
        }
    }
    piece.reset();

    auto written = std::make_shared<Fd>(std::move(out));
    auto flush = [written]() -> std::error_code {
        if (::fdatasync(written->get()) != 0) return lastError();
        return {};
    };
    std::error_code error = co_await offload(flush);
    if (error) {
        finish(failure(error));
        co_return;
    }

    // Other requests ran meanwhile: look everything up again.
    tree.drain();
    if (const std::string* id = q.find("id")) {
        Node* target = tree.find(*id);
        if (!target || target->folder) {
            finish(text(target ? http::status::bad_request : http::status::not_found,
                        target ? "not a file" : "no such entry"));
            co_return;
        }
        Node* parent = target->parent;
        const std::string name = target->name;
        Fd now = tree.openFolder(*parent, error);
        if (!now) {
            finish(failure(error));
            co_return;
        }
        if (::renameat(upload.dir.get(), partial.name().c_str(), now.get(), name.c_str()) != 0) {
            finish(failure(lastError()));
            co_return;
        }
        partial.placed();
        Node* replaced = tree.refresh(*parent, name);
        finish(replaced ? json(toJSON(tree.entry(*replaced)))
                        : text(http::status::internal_server_error, "the file vanished"));
        co_return;
    }

    const std::string& name = *q.find("name");
    Node* parent = tree.find(*q.find("parent"));
    if (!parent || !parent->folder) {
        finish(text(http::status::not_found, "no such folder"));
        co_return;
    }
    // Of several uploads of one name, the first to get here wins; the kernel
    // refuses the others, whoever made the name meanwhile.
    const int dir = upload.dir.get();
    if (::renameat2(dir, partial.name().c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        partial.placed();
    } else {
        error = lastError();
        // Without RENAME_NOREPLACE a hard link refuses a taken name too; the
        // partial name is removed afterwards.
        if (error.value() == EINVAL)
            error = ::linkat(dir, partial.name().c_str(), dir, name.c_str(), 0) == 0
                        ? std::error_code()
                        : lastError();
        if (error.value() == EEXIST) {
            Node* taken = tree.refresh(*parent, name);
            std::optional<PhoneEntry> existing;
            if (taken) existing = tree.entry(*taken);
            finish(collision(existing ? &*existing : nullptr));
            co_return;
        }
        if (error) {
            finish(failure(error));
            co_return;
        }
    }
    Node* made = tree.refresh(*parent, name);
    finish(made ? json(toJSON(tree.entry(*made)), http::status::created)
                : text(http::status::internal_server_error, "the file vanished"));
}

PhoneService::PhoneService(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PhoneService::~PhoneService() = default;

std::uint16_t PhoneService::port() const {
    return impl_->port;
}

void PhoneService::run() {
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
    asio::co_spawn(impl_->io, impl_->watchDisk(), asio::detached);
    impl_->io.run();
    impl_->tree.drain();
    impl_->save();
    consumeBrokenPipeSignal();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void PhoneService::stop() {
    impl_->io.stop();
}

}  // namespace zolvin::service
