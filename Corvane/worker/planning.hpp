#pragma once

// Task planning: a creation request's prompts and reference lists become the tasks to create,
// each a prompt with its ordered references.

#include "characters/characters.hpp"
#include "db/task_rows.hpp"
#include "util/required.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::worker {

using util::Required;

// The body of POST /api/tasks.
struct CreateIn {
    Required<std::string> project_id;
    Required<std::string> kind;  // one of KINDS
    Required<std::vector<std::string>> prompts;
    std::string ratio = "9:16";
    std::string mode = "free";  // "model": the model images on every task
    std::vector<std::string> refs;
    std::string ref_mode = "pair";  // "shared": every prompt gets every reference
    std::int64_t ref_group = 1;     // references per task in pair planning
    std::vector<std::string> model_refs;
    std::vector<std::string> rotate_refs;
    std::string rotate_label = "bộ đồ";
    std::vector<std::string> videos;
    bool use_characters = true;
    bool run = true;
    std::optional<std::string> cont_session;
    std::optional<std::string> cont_account;
    bool check_only = false;
};
BOOST_DESCRIBE_STRUCT(CreateIn, (),
                      (project_id, kind, prompts, ratio, mode, refs, ref_mode, ref_group,
                       model_refs, rotate_refs, rotate_label, videos, use_characters, run,
                       cont_session, cont_account, check_only))

// The bounds of one creation request, checked before anything is planned: the prompts, the
// tasks planned, and the references, counted both as the paths the request lists and as the
// references its planned tasks get together (characters' images aside).
inline constexpr std::size_t MAX_PROMPTS = 1000;
inline constexpr std::size_t MAX_PLANNED_TASKS = 1000;
inline constexpr std::size_t MAX_REFERENCES = 20000;

enum class PlanMode { model, remix, shared, pair };
// The planning a request asks for: model, else remix, else shared, else pair.
PlanMode plan_mode(const CreateIn& c);

struct PlanSize {
    std::size_t tasks = 0;
    std::size_t references = 0;  // over every planned task, characters' images aside
};
// The size of the plan of a request with `prompts` cleaned prompts (at least one), reckoned
// without making it.
PlanSize plan_size(const CreateIn& c, std::size_t prompts);

struct PlannedTask {
    std::string prompt;
    std::vector<db::RefItem> refs;

    bool operator==(const PlannedTask&) const = default;
};

// The tasks of a request, in creation order. `prompts` are the request's cleaned prompts (at
// least one); prompts that name characters of `chars` get their images first when the
// request uses characters. Reads no file.
std::vector<PlannedTask> plan_tasks(const CreateIn& c, const std::vector<std::string>& prompts,
                                    const std::vector<characters::CharacterRow>& chars);

// One reference per path that names a regular file, in order: "video" by the extension,
// else "ref"; other paths are left out.
std::vector<db::RefItem> _path_refs(const std::vector<std::string>& paths);

// A reference list as the `refs` column keeps it.
std::string refs_json(const std::vector<db::RefItem>& refs);

}  // namespace corvane::worker
