#pragma once

#include "api/http/router.hpp"
#include "worker/task_service.hpp"

namespace corvane::api {

// A project's task list: GET and POST /api/tasks, then PATCH /api/tasks/{tid}. A new batch
// goes through `service`; an edit that asks to send again queues the task on `runner`.
void add_task_routes(Router& router, worker::TaskService& service, worker::Runner& runner);

}  // namespace corvane::api
