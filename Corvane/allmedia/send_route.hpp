#pragma once

// POST /api/am/send: a chat, image or video message with local reference files, into an open
// conversation of an account or into a new one. It returns once Muse has taken the message.

#include "allmedia/media_browser.hpp"
#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace corvane::allmedia {

// The references of a send: the paths that name regular files, a video by its name, in the
// order given.
std::vector<engine::muse::RefItem> send_refs(const std::vector<std::string>& paths);

asio::awaitable<api::Response> send(MediaBrowser& browser, api::Request& request);

}  // namespace corvane::allmedia
