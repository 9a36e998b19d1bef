/*
 * Runs one writing request on the page that the media browser prepares for an account, and wraps
 * that round trip as a callable for the writer.
 */
#include "writer/account_chat.hpp"

#include "writer/round_trip.hpp"

#include <utility>

namespace corvane::writer {

boost::asio::awaitable<Chat> _ask(allmedia::MediaBrowser& media, std::string acc, std::string text,
                                  std::string title) {
    // Each awaited call is named first. See docs/DEVELOPING.md, coroutine pitfalls.
    auto preparing = media._client(acc);
    const auto page = co_await std::move(preparing);
    // `acc` is moved only here because _client() needed it first, and `page` stays a local so that
    // it lasts through the wait.
    auto asking =
        ask_on(*page, media._last_send(), std::move(acc), std::move(text), std::move(title));
    co_return co_await std::move(asking);
}

AccountAsk chat_through(std::shared_ptr<allmedia::MediaBrowser> media) {
    // The closure shares ownership of the media browser, but the coroutine it returns holds a
    // plain reference, so an owner must live until that coroutine ends.
    return [media](std::string acc, std::string text, std::string title) {
        return _ask(*media, std::move(acc), std::move(text), std::move(title));
    };
}

}  // namespace corvane::writer
