#pragma once
// The service's endpoints. Each takes the decoded query (and, for uploads,
// the body) and returns exactly one answer; the route table (Routes) picks
// the endpoint and the connection (HttpConnection) writes the answer.
//
// Runs on the io thread, which owns the tree and the history; slow steps go
// to the workers through offload().

#include <boost/asio/awaitable.hpp>

#include "ChangeLog.h"
#include "HttpConnection.h"
#include "IdStore.h"
#include "PhoneService.h"
#include "PhoneTree.h"
#include "Query.h"
#include "Reply.h"
#include "Workers.h"

namespace zolvin::service {

class Endpoints {
  public:
    Endpoints(PhoneTree& tree, ChangeLog& history, IdStore& ids, const ServiceOptions& options,
              Workers& workers)
        : tree_(tree), history_(history), ids_(ids), options_(options), workers_(workers) {}

    using Handler = boost::asio::awaitable<Answer> (Endpoints::*)(const Query&, RequestBody&);

    boost::asio::awaitable<Answer> item(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> remove(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> list(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> workingSet(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> anchor(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> changes(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> download(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> upload(const Query& q, RequestBody& body);
    boost::asio::awaitable<Answer> folder(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> move(const Query& q, RequestBody&);
    boost::asio::awaitable<Answer> thumb(const Query& q, RequestBody&);

  private:
    struct Upload;
    std::optional<Reply> prepareUpload(const Query& q, Upload& upload);

    PhoneTree& tree_;
    ChangeLog& history_;
    IdStore& ids_;
    const ServiceOptions& options_;
    Workers& workers_;
};

}  // namespace zolvin::service
