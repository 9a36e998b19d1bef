#pragma once

// The chat round trip every writing request rests on: one message into a new conversation
// of the account's Muse, then a poll every POLL_EVERY seconds until Muse has answered.
// Approval requests are refused while Muse runs, so the writing never makes media.

#include "engine/muse/page.hpp"
#include "writer/chat.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace corvane::writer {

// Seconds between two looks at the conversation.
inline constexpr double POLL_EVERY = 2.5;
// Seconds after the send during which a new look still starts.
inline constexpr double ANSWER_LIMIT = 240;
// Text of a run that was never seen running counts only after more than this many seconds:
// until then Muse may not have started.
inline constexpr double UNSEEN_RUN_WAIT = 12;
// Approval requests from this many ms before the account's last message on are refused.
inline constexpr std::int64_t APPROVAL_MARGIN_MS = 5000;

// When the last message went into each account's Muse (ms since the epoch), shared with the
// media browser.
using LastSend = std::map<std::string, std::int64_t>;

// The round trip on the account's prepared `page`: records the send in `last_send[acc]`,
// sends `text` into a new conversation, waits for Muse's text reply, titles the conversation
// with the first 120 characters of `title` unless it is empty (a failed rename is ignored).
// Refuses with api::HttpError 400 when the send is refused or no reply came in ANSWER_LIMIT
// seconds; errors of the page calls pass unchanged.
boost::asio::awaitable<Chat> ask_on(engine::muse::MusePage& page, LastSend& last_send,
                                    std::string acc, std::string text, std::string title);

}  // namespace corvane::writer
