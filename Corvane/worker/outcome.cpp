#include "worker/outcome.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include <stdexcept>
#include <typeinfo>

namespace corvane::worker {

namespace asio = boost::asio;

asio::awaitable<void> next_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<std::exception_ptr> failure_of(asio::awaitable<void> work) {
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Read without awaiting anything: every await of a cancelled coroutine throws.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    }
    co_return failure;
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        // Muse, DevTools, time-out, file, network and database errors are all of this kind.
        const std::string text = e.what();
        return text.empty() ? boost::core::demangle(typeid(e).name()) : text;
    } catch (const std::exception& e) {
        return boost::core::demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "Lỗi không xác định";
    }
}

}  // namespace corvane::worker
