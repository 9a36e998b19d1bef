#pragma once

#include "api/router.hpp"

namespace corvane::api {

// A project's task list: GET and POST /api/tasks, then PATCH /api/tasks/{tid}.
void add_task_routes(Router& router);

}  // namespace corvane::api
