#pragma once

#include "api/http/router.hpp"
#include "worker/task_service.hpp"

namespace corvane::api {

// POST /api/tasks/{tid}/continue and POST /api/tasks/{tid}/open-chat, in that order: the
// continuation task goes through `service`, the conversation opens in `runner`'s browser of
// the account that holds it.
void add_continue_routes(Router& router, worker::TaskService& service, worker::Runner& runner);

}  // namespace corvane::api
