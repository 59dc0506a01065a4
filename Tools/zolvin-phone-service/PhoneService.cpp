#include "PhoneService.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ChangeLog.h"
#include "Endpoints.h"
#include "HttpConnection.h"
#include "IdStore.h"
#include "PhoneTree.h"
#include "Routes.h"
#include "Token.h"
#include "Workers.h"

namespace zolvin::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// What the descriptor limit leaves for connections: each holds its socket,
// an upload also its partial file (a quarter of the room is kept for
// those), and the tree, the store and downloads need a few of their own.
std::size_t connectionLimit(std::size_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t reserve = 64;
    const std::size_t room = limit.rlim_cur > 2 * reserve ? (limit.rlim_cur - reserve) / 4 * 3 : 1;
    return std::max<std::size_t>(1, std::min(wanted, room));
}

}  // namespace

struct PhoneService::Impl {
    explicit Impl(ServiceOptions o);
    ~Impl();

    awaitable<void> listen();
    awaitable<void> watchDisk();

    // Writes the ids a while after the tree changed, so that a burst of
    // changes costs one write; the journal keeps what happens meanwhile.
    void scheduleSave();
    void save();

    // Everything below is used on the io thread only, except `io` (whose
    // stop() any thread may call) and `workers` (whose jobs get their own
    // copies of what they need). No lock is therefore needed.
    ServiceOptions options;
    // Before `io`: the connections' frames, destroyed with `io`, leave it.
    ConnectionTable connections{connectionLimit(options.connectionLimit)};
    asio::io_context io{1};
    Workers workers;
    IdStore ids;
    ChangeLog history;
    PhoneTree tree;
    tcp::acceptor acceptor{io};
    asio::posix::stream_descriptor notify{io};
    asio::steady_timer saveTimer{io};
    bool saveScheduled = false;
    std::uint64_t savedGeneration = ~std::uint64_t{0};
    std::uint16_t port = 0;
    ConnectionSettings connection;
    Endpoints endpoints{tree, history, ids, options, workers};
    std::unique_ptr<Routes> routes;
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
    connection.latency = options.latency;
    connection.headerTimeout = options.headerTimeout;
    connection.idleTimeout = options.idleTimeout;
    routes = std::make_unique<Routes>(
        endpoints, options.token, port, [this] { tree.drain(); }, [this] { scheduleSave(); });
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
    // Half a rename is not saved; the journal holds what happened meanwhile.
    if (!tree.settled()) {
        scheduleSave();
        return;
    }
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
    saveTimer.expires_after(std::chrono::seconds(5));
    saveTimer.async_wait([this](const boost::system::error_code& ec) {
        saveScheduled = false;
        if (!ec) save();
    });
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
        if (!connections.makeRoom()) {
            // Every connection is busy with a request: this one waits for
            // none of them.
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io, serveConnection(std::move(socket), *routes, connection, connections),
                       asio::detached);
    }
}

awaitable<void> PhoneService::Impl::watchDisk() {
    for (;;) {
        auto [ec] = co_await notify.async_wait(asio::posix::descriptor::wait_read, asTuple);
        if (ec) co_return;
        // A slice at a time, letting requests in between.
        while (!tree.drain()) co_await asio::post(io, asio::use_awaitable);
        scheduleSave();
    }
}

PhoneService::PhoneService(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PhoneService::~PhoneService() = default;

std::uint16_t PhoneService::port() const {
    return impl_->port;
}

void PhoneService::run() {
    // sendfile raises SIGPIPE on a broken connection; it stays blocked on
    // the io thread, and a pending one is taken back here and where it
    // happens.
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
    asio::co_spawn(impl_->io, impl_->watchDisk(), asio::detached);
    impl_->io.run();
    while (!impl_->tree.drain()) {
    }
    impl_->save();
    consumeBrokenPipeSignal();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void PhoneService::stop() {
    impl_->io.stop();
}

}  // namespace zolvin::service
