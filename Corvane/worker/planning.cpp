/*
 * Turns a create request and its prompts into the tasks to make, each a prompt with an ordered
 * list of references. plan_mode picks one of four planners, mode_plan runs it, and plan_tasks then
 * puts the references of characters in front. plan_size works out the task and reference counts
 * without building the list, so it repeats the planners' rules, and a change to a planner needs
 * the same change there. Planners that take prompts in turn need at least one prompt.
 */
#include "worker/planning.hpp"

#include "engine/muse/budget.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <span>

namespace corvane::worker {
namespace {

using db::RefItem;

std::vector<RefItem> items(std::span<const std::string> paths, const std::string& role,
                           const std::string& label) {
    std::vector<RefItem> out;
    for (const auto& path : paths)
        out.push_back({path, role, label});
    return out;
}

// Prompts and references both repeat in turn up to the longer of the two.
std::vector<PlannedTask> model_plan(const CreateIn& c, const std::vector<std::string>& prompts) {
    std::vector<std::string> rotation = c.rotate_refs;
    // One empty entry stands for no rotation: it keeps the remainder below from dividing by zero,
    // and adds no reference.
    if (rotation.empty()) rotation.emplace_back();
    const std::string label = c.rotate_label.empty() ? "bộ đồ" : util::utf8::strip(c.rotate_label);
    const auto models = items(c.model_refs, "model", "người mẫu");
    const std::size_t n = std::max(prompts.size(), rotation.size());
    std::vector<PlannedTask> plan;
    for (std::size_t i = 0; i < n; ++i) {
        // Each task starts with a copy of all the models. Prompts A, B with rotating x, y, z give
        // A+x, B+y, A+z.
        PlannedTask task{prompts[i % prompts.size()], models};
        const auto& rotating = rotation[i % rotation.size()];
        if (!rotating.empty()) task.refs.push_back({rotating, "rotate", label});
        plan.push_back(std::move(task));
    }
    return plan;
}

// The entries of `videos` that are videos by their extension.
std::vector<std::string> remix_videos(const CreateIn& c) {
    std::vector<std::string> videos;
    std::copy_if(c.videos.begin(), c.videos.end(), std::back_inserter(videos),
                 [](const std::string& path) { return engine::muse::is_video(path); });
    return videos;
}

std::vector<PlannedTask> remix_plan(const CreateIn& c, const std::vector<std::string>& prompts) {
    // At least one entry must pass the video test, as the index below is taken modulo their
    // number.
    const auto videos = remix_videos(c);
    const auto images = items(c.refs, "ref", "");
    const std::size_t n = std::max(prompts.size(), videos.size());
    std::vector<PlannedTask> plan;
    for (std::size_t i = 0; i < n; ++i) {
        PlannedTask task{prompts[i % prompts.size()],
                         {{videos[i % videos.size()], "video", "video tham chiếu"}}};
        // The video stays first, with every image after it.
        task.refs.insert(task.refs.end(), images.begin(), images.end());
        plan.push_back(std::move(task));
    }
    return plan;
}

std::vector<PlannedTask> shared_plan(const CreateIn& c, const std::vector<std::string>& prompts) {
    std::vector<PlannedTask> plan;
    for (const auto& prompt : prompts)
        plan.push_back({prompt, items(c.refs, "ref", "")});
    return plan;
}

std::size_t pair_group(const CreateIn& c) {
    // The lower bound also keeps pair_groups from dividing by zero.
    return static_cast<std::size_t>(std::clamp<std::int64_t>(c.ref_group, 1, 20));
}

std::size_t pair_groups(const CreateIn& c) {
    // Rounds up: 7 references in groups of 3 give (7 + 2) / 3 = 3 groups; no references give 0.
    return (c.refs.size() + pair_group(c) - 1) / pair_group(c);
}

// Consecutive groups of references, one per task; groups never repeat.
std::vector<PlannedTask> pair_plan(const CreateIn& c, const std::vector<std::string>& prompts) {
    const std::size_t group = pair_group(c);
    const std::size_t groups = pair_groups(c);
    const std::size_t n = std::max(prompts.size(), groups);
    std::vector<PlannedTask> plan;
    for (std::size_t i = 0; i < n; ++i) {
        PlannedTask task{prompts[i % prompts.size()], {}};
        // Tasks past the last group keep their prompt but get no references.
        if (i < groups) {
            const std::size_t first = i * group;
            // The last group may be short: of 7 references in threes, the third starts at 6 and
            // has 1.
            const auto members =
                std::span(c.refs).subspan(first, std::min(group, c.refs.size() - first));
            task.refs = items(members, "ref", "");
        }
        plan.push_back(std::move(task));
    }
    return plan;
}

std::vector<PlannedTask> mode_plan(const CreateIn& c, const std::vector<std::string>& prompts) {
    switch (plan_mode(c)) {
        case PlanMode::model:
            return model_plan(c, prompts);
        case PlanMode::remix:
            return remix_plan(c, prompts);
        case PlanMode::shared:
            return shared_plan(c, prompts);
        case PlanMode::pair:
            break;
    }
    return pair_plan(c, prompts);
}

}  // namespace

PlanMode plan_mode(const CreateIn& c) {
    // The order decides: model mode wins over a remix kind, and remix over shared references.
    // `kind` is read only outside model mode and must hold a value then.
    if (c.mode == "model") return PlanMode::model;
    if (*c.kind == "remix") return PlanMode::remix;
    if (c.ref_mode == "shared") return PlanMode::shared;
    return PlanMode::pair;
}

PlanSize plan_size(const CreateIn& c, std::size_t prompts) {
    switch (plan_mode(c)) {
        case PlanMode::model: {
            // The 1 matches model_plan's empty entry. With 2 prompts, 3 rotating references and 2
            // models, n is 3 and the references are 3 * (2 + 1) = 9.
            const std::size_t n = std::max(prompts, std::max<std::size_t>(1, c.rotate_refs.size()));
            return {n, n * (c.model_refs.size() + (c.rotate_refs.empty() ? 0 : 1))};
        }
        case PlanMode::remix: {
            const std::size_t n = std::max(prompts, remix_videos(c).size());
            return {n, n * (1 + c.refs.size())};
        }
        case PlanMode::shared:
            return {prompts, prompts * c.refs.size()};
        case PlanMode::pair:
            break;
    }
    // Each reference goes to exactly one task, so their total does not grow with the prompts.
    return {std::max(prompts, pair_groups(c)), c.refs.size()};
}

std::vector<PlannedTask> plan_tasks(const CreateIn& c, const std::vector<std::string>& prompts,
                                    const std::vector<characters::CharacterRow>& chars) {
    auto plan = mode_plan(c, prompts);
    if (!c.use_characters) return plan;
    for (auto& task : plan) {
        // Looked up for each task's own prompt, so a repeated prompt gets its characters every
        // time. plan_size does not count these.
        auto refs = characters::refs_for(task.prompt, chars);
        refs.insert(refs.end(), task.refs.begin(), task.refs.end());
        task.refs = std::move(refs);
    }
    return plan;
}

std::vector<RefItem> _path_refs(const std::vector<std::string>& paths) {
    std::vector<RefItem> out;
    for (const auto& path : paths) {
        // Other paths are dropped without an error, so the result can be shorter than `paths` and
        // positions need not match.
        if (util::files::names_regular_file(path))
            out.push_back({path, engine::muse::is_video(path) ? "video" : "ref", ""});
    }
    return out;
}

std::string refs_json(const std::vector<RefItem>& refs) {
    // Keeps the order of `refs`, which the planners set.
    boost::json::array list;
    for (const auto& ref : refs)
        list.push_back(ref.to_json());
    return util::json_text(list, util::kJsonUnicode);
}

}  // namespace corvane::worker
