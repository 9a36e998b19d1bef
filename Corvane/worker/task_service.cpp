/*
 * Plans and inserts task rows and tells the runner about those that should start. A batch goes
 * through create: bounds and paths are checked, the plan is made, its references are weighed, and
 * only then are rows written, so a refused request leaves nothing behind. A continuation task
 * skips these checks and is inserted directly. Both ways take their numbers from next_seq inside
 * the inserting transaction and wake the runner only after that transaction has ended.
 */
#include "worker/task_service.hpp"

#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "worker/ref_budget.hpp"

#include <algorithm>

namespace corvane::worker {
namespace {

std::string_view initial_state(bool run) {
    return run ? db::task_state::queued : db::task_state::idle;
}

// Every task of the batch, numbered after the project's highest number, in one transaction,
// so that a batch created at the same moment cannot take the same numbers.
void insert_batch(const CreateIn& c, const std::vector<PlannedTask>& plan) {
    const double now = util::clock::now();
    const bool continues = c.cont_session && !c.cont_session->empty();
    // cont_account counts only together with a conversation; without one, both columns get an
    // empty value and the batch is not tied to an account.
    const db::Value account = continues ? db::Value(c.cont_account) : db::Value();
    const db::Value session = continues ? db::Value(*c.cont_session) : db::Value();
    db::transaction([&] {
        // Read once for the whole batch: if the highest number is 7, three tasks get 8, 9 and 10.
        // project_id and kind are dereferenced unchecked, so the caller must have set both.
        const std::int64_t first = next_seq(*c.project_id);
        for (std::size_t i = 0; i < plan.size(); ++i) {
            db::x(
                "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, "
                "message, created_at, updated_at, account_id, cont_session) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                {db::new_id(), *c.project_id, first + static_cast<std::int64_t>(i), *c.kind,
                 plan[i].prompt, c.ratio, refs_json(plan[i].refs), initial_state(c.run),
                 c.run ? "Chờ chạy" : "", now, now, account, session});
        }
    });
}

// The request's lists that its mode plans with.
std::vector<const std::vector<std::string>*> planned_lists(const CreateIn& c) {
    // The pointers refer to lists inside the request, so the result must not outlive it. A new
    // mode without a case of its own would have only refs checked.
    switch (plan_mode(c)) {
        case PlanMode::model:
            return {&c.model_refs, &c.rotate_refs};
        case PlanMode::remix:
            return {&c.videos, &c.refs};
        case PlanMode::shared:
        case PlanMode::pair:
            break;
    }
    return {&c.refs};
}

// The request's own lists within the bounds, and each path its mode plans with a regular file
// or nothing: checked before a plan, whose size multiplies them, is made.
void check_request(const CreateIn& c, std::size_t prompts) {
    const std::string each = " mỗi lần tạo";
    if (prompts > MAX_PROMPTS) {
        throw ValidationError("Quá nhiều prompt: tối đa " + std::to_string(MAX_PROMPTS) +
                              " prompt" + each);
    }
    const std::string too_many_refs =
        "Quá nhiều tham chiếu: tối đa " + std::to_string(MAX_REFERENCES) + " tham chiếu" + each;
    // Counts every list sent, including those the chosen mode does not use. The later check on
    // size.references covers what the plan would hold.
    if (c.refs.size() + c.model_refs.size() + c.rotate_refs.size() + c.videos.size() >
        MAX_REFERENCES) {
        throw ValidationError(too_many_refs);
    }
    const PlanSize size = plan_size(c, prompts);
    if (size.tasks > MAX_PLANNED_TASKS) {
        throw ValidationError("Quá nhiều tác vụ: tối đa " + std::to_string(MAX_PLANNED_TASKS) +
                              " tác vụ" + each);
    }
    if (size.references > MAX_REFERENCES) throw ValidationError(too_many_refs);
    // Paths are looked at last, when the counts above have already limited how many there can be.
    for (const auto* list : planned_lists(c)) {
        for (const auto& path : *list)
            require_regular_file(path);
    }
}

std::string created_line(const CreateIn& c, const std::vector<PlannedTask>& plan) {
    const auto with_characters = std::count_if(
        plan.begin(), plan.end(), [](const PlannedTask& t) { return has_character(t.refs); });
    // Any kind other than "image" and "remix" is worded as a plain video.
    const std::string kind_word = *c.kind == "image"   ? "ảnh"
                                  : *c.kind == "remix" ? "remix video"
                                                       : "video";
    std::string line = "Đã thêm " + std::to_string(plan.size()) + " tác vụ " + kind_word;
    if (c.mode == "model") line += " · chế độ người mẫu";
    if (with_characters > 0)
        line += " · " + std::to_string(with_characters) + " tác vụ có nhân vật";
    if (c.run) line += " và bắt đầu chạy";
    return line;
}

}  // namespace

std::int64_t next_seq(const std::string& project_id) {
    const auto top = db::one("SELECT MAX(seq) m FROM tasks WHERE project_id=?", {project_id});
    // MAX without GROUP BY gives one row even for a project without tasks, with a null value, so
    // numbering starts at 1. Gaps are not filled: 1, 2 and 5 are followed by 6.
    return top->opt_integer("m").value_or(0) + 1;
}

bool has_character(const std::vector<db::RefItem>& refs) {
    return std::any_of(refs.begin(), refs.end(),
                       [](const db::RefItem& ref) { return ref.role == "character"; });
}

std::size_t TaskService::create(const CreateIn& c, const std::vector<std::string>& prompts) {
    check_request(c, prompts.size());
    const auto plan = plan_tasks(c, prompts, characters::all_characters());
    std::vector<BudgetItem> budget;
    for (const auto& task : plan) {
        // The label is the position in this plan, starting at "#1", not the task's number in the
        // project, which is not taken until insertion.
        budget.push_back(
            {std::string("#").append(std::to_string(budget.size() + 1)), task.prompt, task.refs});
    }
    check_ref_size(budget);
    // Placed after all the checks, so a request that only checks meets the same errors and gets
    // the same count as one that creates.
    if (c.check_only) return plan.size();
    insert_batch(c, plan);
    // Called after the transaction, when the rows are there for the dispatcher to find.
    if (c.run) runner_.queue_changed();
    db::log(created_line(c, plan));
    return plan.size();
}

std::pair<std::string, std::int64_t> TaskService::_add_cont_task(
    const std::string& project_id, const std::string& kind, const std::string& prompt,
    const std::string& ratio, const std::vector<std::string>& ref_paths,
    const std::string& account_id, const std::string& sess, std::optional<std::int64_t> parent_seq,
    bool run_now) {
    const std::string id = db::new_id();
    const double now = util::clock::now();
    // Worked out before the transaction starts, so that looking at files does not keep it open.
    const std::string refs = refs_json(_path_refs(ref_paths));
    std::int64_t seq = 0;
    db::transaction([&] {
        seq = next_seq(project_id);
        db::x(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, "
            "account_id, cont_session, parent_seq, created_at, updated_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {id, project_id, seq, kind, prompt, ratio, refs, initial_state(run_now),
             run_now ? "Chờ chạy" : "", account_id, sess, parent_seq, now, now});
    });
    if (run_now) runner_.run({id});
    return {id, seq};
}

}  // namespace corvane::worker
