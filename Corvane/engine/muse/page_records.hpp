#pragma once

// The page helper's answers read into the client's records. A key the program relies on that
// is missing or of the wrong kind is refused with GenerationError; others may be absent.

#include "engine/muse/records.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace corvane::engine::muse {

// Refuses a page answer: GenerationError naming `what` is wrong in it.
[[noreturn]] void malformed(const std::string& what);

// Absent flags count as false; an answer that is no record counts as a page showing nothing.
PageState page_state_of(const boost::json::value& answer);
// An `http` that is no whole number counts as none; a `vm` that is no text keeps its JSON text.
AuthProbe auth_probe_of(const boost::json::value& answer);
// Null (or anything but a record) is a send that came back with nothing.
SendResult send_result_of(const boost::json::value& answer);
// Every entry needs its `id`.
std::vector<ChatEntry> chat_entries_of(const boost::json::value& answer);
// `media` and `texts` lists; every file needs `path` and `kind`.
ChatResult chat_result_of(const boost::json::value& answer);
// Null is an empty list; every entry must be a record whose `at` is a number or absent.
std::vector<ApprovalRequest> approvals_of(const boost::json::value& answer);
// `id` and `size` must be whole numbers.
RawHandle raw_handle_of(const boost::json::value& answer);
// A record with an `events` list of records that have `type`.
HistoryRecord history_of(const boost::json::value& answer);

}  // namespace corvane::engine::muse
