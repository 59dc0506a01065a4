#include "Routes.h"

#include <boost/beast/core/string.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "FinderConstants.h"
#include "Query.h"
#include "Token.h"

namespace zolvin::service {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// One row per path and method; the rows of a path list its methods in the
// order the Allow header names them.
constexpr Route routes[] = {
    {"/fp/item", http::verb::get, &Endpoints::item},
    {"/fp/item", http::verb::delete_, &Endpoints::remove},
    {"/fp/list", http::verb::get, &Endpoints::list},
    {"/fp/workingset", http::verb::get, &Endpoints::workingSet},
    {"/fp/anchor", http::verb::get, &Endpoints::anchor},
    {"/fp/changes", http::verb::get, &Endpoints::changes},
    {"/fp/content", http::verb::get, &Endpoints::download},
    {"/fp/content", http::verb::put, &Endpoints::upload},
    {"/fp/folder", http::verb::post, &Endpoints::folder},
    {"/fp/move", http::verb::post, &Endpoints::move},
    {"/fp/thumb", http::verb::get, &Endpoints::thumb},
};

std::string_view trimmed(boost::beast::string_view text) {
    std::string_view view(text.data(), text.size());
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
    return view;
}

}  // namespace

Routes::Routes(Endpoints& endpoints, std::string token, std::uint16_t port,
               std::function<void()> beforeEach, std::function<void()> afterEach)
    : endpoints_(endpoints),
      token_(std::move(token)),
      hostByAddress_("127.0.0.1:" + std::to_string(port)),
      hostByName_("localhost:" + std::to_string(port)),
      beforeEach_(std::move(beforeEach)),
      afterEach_(std::move(afterEach)) {}

awaitable<Answer> Routes::respond(Request& request) {
    const auto& header = request.header;
    // Two of a header that decides who is asking, or a body coding the
    // service cannot undo, leave the request ambiguous: proxies and the
    // service could each read it differently.
    if (header.count(http::field::host) > 1)
        co_return text(Status::bad_request, "two Host headers");
    if (header.count(FinderAPI::kTokenHeader) > 1)
        co_return text(Status::bad_request, "two token headers");
    if (header.count(http::field::transfer_encoding) != 0 &&
        (header.count(http::field::transfer_encoding) > 1 ||
         !boost::beast::iequals(trimmed(header[http::field::transfer_encoding]), "chunked")))
        co_return text(Status::bad_request, "only the chunked transfer coding is understood");
    // The Host check stops a web page that reaches this port through DNS
    // rebinding: its requests name the page's host.
    auto host = header[http::field::host];
    if (host != hostByAddress_ && host != hostByName_)
        co_return text(Status::forbidden, "unexpected host");
    auto token = header[FinderAPI::kTokenHeader];
    if (!constantTimeEquals(std::string_view(token.data(), token.size()), token_))
        co_return text(Status::unauthorized, "missing or wrong token");

    std::string_view target(header.target().data(), header.target().size());
    auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const Route* route = nullptr;
    std::string allow;
    for (const Route& row : routes) {
        if (row.path != path) continue;
        if (row.method == header.method()) route = &row;
        if (!allow.empty()) allow += ", ";
        allow += http::to_string(row.method);
    }
    if (allow.empty()) co_return text(Status::not_found, "no such endpoint");
    if (!route) {
        Reply r = text(Status::method_not_allowed, "method not allowed");
        r.headers.emplace_back("Allow", std::move(allow));
        co_return r;
    }
    auto query = parseQuery(question == std::string_view::npos ? std::string_view()
                                                               : target.substr(question + 1));
    if (!query) co_return text(Status::bad_request, "malformed query");

    // Whatever happened on disk before this request is seen by it.
    beforeEach_();
    // afterEach runs when the endpoint has answered or failed, never from a
    // destructor: a frame still suspended when the service shuts down is
    // destroyed after the table and what afterEach touches are gone.
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
        // Named before the await: g++ 12 mishandles the member-pointer call
        // as a temporary inside co_await.
        Endpoints& endpoints = endpoints_;
        const Endpoints::Handler handler = route->handler;
        awaitable<Answer> work = (endpoints.*handler)(*query, request.body);
        answer.emplace(co_await std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    afterEach_();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*answer);
}

}  // namespace zolvin::service
