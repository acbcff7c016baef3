#pragma once
// Runs a blocking function on a thread pool and resumes the awaiting coroutine on its own
// executor afterwards; the function's exception is rethrown in the coroutine.
//
// (Hand-rolled with async_initiate rather than co_spawn on the pool: cancelling a co_spawn of a
// coroutine that never suspends terminates the process in Asio 1.26.)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kolmir {

template <typename Function>
auto run_blocking(boost::asio::thread_pool& pool, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Function&>;
    static_assert(!std::is_void_v<Result>, "run_blocking needs a function that returns a value");
    auto initiation = [&pool](auto handler, Function fn) {
        auto resume_on = asio::get_associated_executor(handler);
        auto work = [fn = std::move(fn), handler = std::move(handler), resume_on]() mutable {
            std::exception_ptr error;
            std::optional<Result> result;
            try {
                result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            // The error moves on with the result: a copy left on this thread would be released
            // here while the coroutine already reads it on its own thread.
            auto finish = [handler = std::move(handler), error = std::move(error),
                           result = std::move(result)]() mutable {
                handler(error, result ? std::move(*result) : Result{});
            };
            asio::dispatch(resume_on, std::move(finish));
        };
        asio::post(pool, std::move(work));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::exception_ptr, Result)>(
        initiation, asio::use_awaitable, std::move(function));
}

}  // namespace kolmir
