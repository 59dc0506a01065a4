#pragma once
// Moving a slow step off the io thread.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace zolvin::service {

// Runs a copy of `work` on one of `workers` and resumes the calling
// coroutine on its own executor with the result (or rethrows what `work`
// threw). `work` must not touch anything the io thread owns (the tree, the
// history): it gets its own copies of what it needs. The result type must be
// default-constructible.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work>> offload(boost::asio::thread_pool& workers,
                                                           Work& work) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Work>;
    auto initiate = [&workers](auto handler, Work job) {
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
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, Result)>(
        initiate, asio::use_awaitable, work);
}

}  // namespace zolvin::service
