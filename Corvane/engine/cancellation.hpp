#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace corvane::engine {

// For steps whose failures are ignored: the failure is dropped, unless the running coroutine
// was cancelled meanwhile; a cancellation is never swallowed.
inline boost::asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr failure) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (failure && state.cancelled() != boost::asio::cancellation_type::none) {
        std::rethrow_exception(failure);
    }
}

}  // namespace corvane::engine
