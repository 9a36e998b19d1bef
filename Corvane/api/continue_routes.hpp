#pragma once

#include "api/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::api {

// Inserts one continuation task: it sends `prompt` into conversation `sess` of `account_id`,
// numbered after the project's highest number (the number is taken and the row inserted in
// one transaction). Its references are the paths of `ref_paths` that name files. With
// `run_now` it is queued and dispatching is turned on, else it waits "idle". Validates
// nothing and logs nothing. Gives the new task's id and number.
std::pair<std::string, std::int64_t> _add_cont_task(
    const std::string& project_id, const std::string& kind, const std::string& prompt,
    const std::string& ratio, const std::vector<std::string>& ref_paths,
    const std::string& account_id, const std::string& sess, std::optional<std::int64_t> parent_seq,
    bool run_now);

// POST /api/tasks/{tid}/continue and POST /api/tasks/{tid}/open-chat, in that order.
void add_continue_routes(Router& router);

}  // namespace corvane::api
