#pragma once
// The route table: which endpoint answers which path and method, and the
// checks every request passes before any endpoint runs (Host, token, path,
// method, query).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Endpoints.h"
#include "HttpConnection.h"

namespace zolvin::service {

struct Route {
    std::string_view path;
    boost::beast::http::verb method;
    Endpoints::Handler handler;
};

class Routes final : public Responder {
  public:
    // `port` is the one bound, for the Host check. `beforeEach` runs after
    // a request is admitted and before its endpoint (it brings the tree up
    // to date); `afterEach` after every request the table handled.
    Routes(Endpoints& endpoints, std::string token, std::uint16_t port,
           std::function<void()> beforeEach, std::function<void()> afterEach);

    boost::asio::awaitable<Answer> respond(Request& request) override;

  private:
    Endpoints& endpoints_;
    std::string token_;
    std::string hostByAddress_;
    std::string hostByName_;
    std::function<void()> beforeEach_;
    std::function<void()> afterEach_;
};

}  // namespace zolvin::service
