#pragma once

// Creating tasks: a batch planned from a request, its references checked against the budget,
// and the numbering that keeps a batch's numbers together; continuation tasks. The local API's
// routes read a request, call this and reply.

#include "worker/planning.hpp"
#include "worker/runner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::worker {

class TaskService {
public:
    explicit TaskService(Runner& runner) : runner_(runner) {}

    // The batch of a creation request whose cleaned `prompts` passed the request's own checks:
    // the request within the bounds (MAX_PROMPTS, MAX_PLANNED_TASKS, MAX_REFERENCES) and no
    // path it plans with naming anything but a regular file, before planning; then planned,
    // and each prompt's images within the budget (else ValidationError); then, unless the
    // request only checks, inserted (queued with dispatching on when it asks to run) with its
    // line in the activity log. Gives the number of tasks.
    std::size_t create(const CreateIn& c, const std::vector<std::string>& prompts);

    // Inserts one continuation task: it sends `prompt` into conversation `sess` of
    // `account_id`, numbered after the project's highest number (the number is taken and the
    // row inserted in one transaction). Its references are the paths of `ref_paths` that name
    // files. With `run_now` it is queued and dispatching is turned on, else it waits "idle".
    // Validates nothing and logs nothing. Gives the new task's id and number.
    std::pair<std::string, std::int64_t> _add_cont_task(
        const std::string& project_id, const std::string& kind, const std::string& prompt,
        const std::string& ratio, const std::vector<std::string>& ref_paths,
        const std::string& account_id, const std::string& sess,
        std::optional<std::int64_t> parent_seq, bool run_now);

private:
    Runner& runner_;
};

// The number after the project's highest. Call it inside the db::transaction that inserts
// with it, so that tasks added meanwhile cannot take the same numbers.
std::int64_t next_seq(const std::string& project_id);

// The references of a planned prompt include a character's images.
bool has_character(const std::vector<db::RefItem>& refs);

}  // namespace corvane::worker
