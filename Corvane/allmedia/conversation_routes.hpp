#pragma once

// The conversations of one account: the list, one conversation's history with its running
// status, Muse's operations on a conversation and on one turn, and opening a conversation in
// the account's own browser window.

#include "allmedia/media_browser.hpp"
#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace corvane::allmedia {

// Approval requests raised this long before the account's last message are left alone.
inline constexpr std::int64_t APPROVAL_LEAD_MS = 5000;

// The history limit brought within 20 to 500.
std::int64_t bounded_limit(std::int64_t limit);
// The page expression of a conversation operation, or "" for an unknown `op`. The title is
// used as given.
std::string session_op_expression(const std::string& op, const std::string& session_id,
                                  const std::string& title);
// The address of a conversation in the Muse service (its start page for an empty id); the id
// is one path segment, percent-encoded.
std::string thread_address(const std::string& session_id);

// GET /api/am/sessions, GET /api/am/history, POST /api/am/session, POST /api/am/delete_turn,
// POST /api/am/open_chrome.
asio::awaitable<api::Response> sessions(MediaBrowser& browser, api::Request& request);
asio::awaitable<api::Response> history(MediaBrowser& browser, api::Request& request);
asio::awaitable<api::Response> session_op(MediaBrowser& browser, api::Request& request);
asio::awaitable<api::Response> delete_turn(MediaBrowser& browser, api::Request& request);
asio::awaitable<api::Response> open_chrome(MediaBrowser& browser, api::Request& request);

}  // namespace corvane::allmedia
