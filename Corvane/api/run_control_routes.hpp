#pragma once

// Run control: an action on chosen tasks, running a project's tasks by a filter, and the
// halt, pause and stop buttons.

#include "api/http/records.hpp"
#include "api/http/router.hpp"
#include "worker/runner.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

// The body of POST /api/tasks/action; the film maker makes its own.
struct ActionIn {
    Required<std::vector<std::string>> ids;
    Required<std::string> action;  // "run", "retry", "stop" or "delete"
    bool fresh = false;            // run, retry: a new conversation on any account
};
BOOST_DESCRIBE_STRUCT(ActionIn, (), (ids, action, fresh))

// What a rerun keeps after "session_id=NULL, ": a continuation task keeps its account and
// conversation, every other task is freed for any account...
inline constexpr std::string_view _KEEP_CONT_SQL =
    "account_id=CASE WHEN cont_session IS NULL THEN NULL ELSE account_id END";
// ...or every task starts over in a new conversation on any account.
inline constexpr std::string_view _FRESH_SQL = "account_id=NULL, cont_session=NULL, cont_skip=NULL";

// The action on the listed tasks; the answer's body. Refusals are HttpError 400. Runs on a
// worker thread or on the event loop.
boost::json::object task_action(worker::Runner& runner, const ActionIn& a);

// POST /api/tasks/action, /api/run, /api/halt, /api/pause and /api/stop, in that order, on
// `runner`.
void add_run_control_routes(Router& router, worker::Runner& runner);

}  // namespace corvane::api
