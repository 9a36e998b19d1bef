#include "util/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::util {
namespace {

namespace asio = boost::asio;

// What the lookup's thread and the awaiting coroutine share. The thread may outlive the
// coroutine and its executor: once `wake` is null it only stores its answer.
class Pending : public std::enable_shared_from_this<Pending> {
public:
    void await_with(asio::steady_timer& wake) {
        std::lock_guard lock(mutex_);
        wake_ = &wake;
    }

    void answer(LookupAnswer answer) {
        {
            std::lock_guard lock(mutex_);
            answer_ = std::move(answer);
        }
        wake_up();
    }

    // Ends the coroutine's wait, from any thread.
    void wake_up() {
        std::lock_guard lock(mutex_);
        if (wake_ == nullptr) return;
        asio::post(wake_->get_executor(), [self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            if (self->wake_ != nullptr) self->wake_->cancel();
        });
    }

    // Ends the sharing; the answer, when it came in time.
    std::optional<LookupAnswer> finish() {
        std::lock_guard lock(mutex_);
        wake_ = nullptr;
        return std::move(answer_);
    }

private:
    std::mutex mutex_;
    asio::steady_timer* wake_ = nullptr;
    std::optional<LookupAnswer> answer_;
};

LookupAnswer failed(boost::system::error_code ec) {
    return {ec, {}};
}

}  // namespace

LookupAnswer system_lookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    return {ec, std::move(results)};
}

asio::awaitable<LookupAnswer> lookup_in_time(std::string host, std::string port,
                                             std::chrono::steady_clock::duration limit,
                                             std::stop_token stop, BlockingLookup lookup) {
    // Apart from the timer's construction: g++ 12 mishandles temporaries beside a co_await.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wake(executor, limit);
    const auto pending = std::make_shared<Pending>();
    pending->await_with(wake);
    std::thread([pending, host = std::move(host), port = std::move(port),
                 lookup = std::move(lookup)] {
        try {
            pending->answer(lookup(host, port));
        } catch (const std::bad_alloc&) {
            pending->answer(failed(asio::error::no_memory));
        }
    }).detach();
    const std::stop_callback on_stop(stop, [pending] { pending->wake_up(); });
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto answer = pending->finish()) co_return std::move(*answer);
    co_return failed(stop.stop_requested() ? asio::error::operation_aborted
                                           : asio::error::timed_out);
}

}  // namespace corvane::util
