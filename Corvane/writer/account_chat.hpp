#pragma once

// The chat round trip on an account's page as the media browser prepares it, so a writing
// request and the media browser share one preparation window and one record of sends.

#include "allmedia/media_browser.hpp"
#include "writer/chat.hpp"
#include "writer/writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvane::writer {

// ask_on() on the page of `acc` that `media` prepares; its refusals (404 for an unknown
// account, 400 when its Muse cannot be opened) pass unchanged.
boost::asio::awaitable<Chat> _ask(allmedia::MediaBrowser& media, std::string acc, std::string text,
                                  std::string title);

// The writer's requests through `media`.
AccountAsk chat_through(std::shared_ptr<allmedia::MediaBrowser> media);

}  // namespace corvane::writer
