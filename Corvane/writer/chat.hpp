#pragma once

// A writing request as the writer's operations see it: one text sent into a new Muse
// conversation, answered with the conversation's id and Muse's reply.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace corvane::writer {

struct Chat {
    std::string session_id;
    std::string reply;  // never empty
};

// Sends `text` into a new conversation of the writing account and waits for the reply; the
// conversation is titled `title` unless it is empty. Refuses with api::HttpError.
using Ask = std::function<boost::asio::awaitable<Chat>(std::string text, std::string title)>;

}  // namespace corvane::writer
