// Listing, creating and editing a project's tasks.
#include "api/task_routes.hpp"
#include "db/task_states.hpp"

#include "api/conversations.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/reads.hpp"
#include "db/store.hpp"
#include "engine/muse/budget.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "worker/kinds.hpp"
#include "worker/ref_budget.hpp"
#include "worker/task_service.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace corvane::api {

struct TasksQuery {
    Required<std::string> project_id;
};
BOOST_DESCRIBE_STRUCT(TasksQuery, (), (project_id))

struct TaskEdit {
    std::optional<std::string> prompt;
    std::optional<std::string> ratio;
    std::optional<boost::json::array> refs;  // bare paths or {path, role, label} records
    bool rerun = false;                      // send again from a fresh conversation
};
BOOST_DESCRIBE_STRUCT(TaskEdit, (), (prompt, ratio, refs, rerun))

namespace {

namespace json = boost::json;
using db::RefItem;
using worker::CreateIn;
using worker::has_character;
using worker::is_kind;

// Written straight into the body as the rows are read: a project of many thousand tasks never
// holds all its rows, nor their JSON values, at once.
Response tasks(const Request& request) {
    const auto query = read_query<TasksQuery>(request);
    Response response;
    response.set_header("Content-Type", "application/json");
    response.body = "{\"tasks\":[";
    bool first = true;
    db::read_each("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {*query.project_id},
                  [&](const db::Row& row) {
                      if (!first) response.body += ',';
                      first = false;
                      db::append_task_json(response.body, row, util::kJsonCompact);
                  });
    response.body += "]}";
    return response;
}

std::vector<std::string> clean_prompts(const std::vector<std::string>& prompts) {
    std::vector<std::string> out;
    for (const auto& prompt : prompts) {
        auto text = util::utf8::strip(prompt);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// The request's own refusals, in the order the page expects them.
void validate(const CreateIn& c, const std::vector<std::string>& prompts) {
    if (!is_kind(*c.kind)) throw HttpError(400, "Loại tác vụ không hợp lệ");
    if (prompts.empty()) throw HttpError(400, "Chưa có prompt nào");
    if (*c.kind == "remix" &&
        std::none_of(c.videos.begin(), c.videos.end(), [](const std::string& path) {
            return engine::muse::is_video(path) && util::files::names_regular_file(path);
        })) {
        throw HttpError(400, "Remix video cần ít nhất 1 video tham chiếu");
    }
    if (c.mode == "model" && c.model_refs.empty()) {
        throw HttpError(400, "Chế độ người mẫu cần ít nhất 1 ảnh người mẫu");
    }
    if (c.cont_session && !c.cont_session->empty()) {
        // The id is later put into a conversation's address.
        if (!is_conversation_id(*c.cont_session)) throw HttpError(400, "Mã hội thoại không hợp lệ");
        if (!db::one("SELECT id FROM accounts WHERE id=?", {c.cont_account})) {
            throw HttpError(400, "Tài khoản của hội thoại không còn trong app");
        }
    }
}

json::object tasks_create(worker::TaskService& service, CreateIn c) {
    const auto prompts = clean_prompts(*c.prompts);
    // A remix never plans by model.
    if (*c.kind == "remix") c.mode = "free";
    validate(c, prompts);
    return ok({{"n", service.create(c, prompts)}});
}

// A new prompt brings its own characters first; the other references keep their order.
std::optional<std::vector<RefItem>> refs_for_prompt(const db::TaskRow& task,
                                                    const std::string& prompt) {
    auto refs = characters::refs_for(prompt);
    if (refs.empty() && !has_character(task.refs)) return std::nullopt;
    std::copy_if(task.refs.begin(), task.refs.end(), std::back_inserter(refs),
                 [](const RefItem& ref) { return ref.role != "character"; });
    return refs;
}

db::TaskRow editable_task(const std::string& tid) {
    const auto row = db::one("SELECT * FROM tasks WHERE id=?", {tid});
    if (!row) throw HttpError(404, "Không có tác vụ");
    if (row->text("status") == db::task_state::running) {
        throw HttpError(400, "Tác vụ đang chạy, dừng trước khi sửa");
    }
    return db::task_row(*row);
}

json::object task_edit(worker::Runner& runner, const std::string& tid, const TaskEdit& e) {
    const auto task = editable_task(tid);
    db::Fields fields;
    if (e.ratio) fields.emplace_back("ratio", *e.ratio);
    std::optional<std::vector<RefItem>> refs;
    if (e.prompt) {
        fields.emplace_back("prompt", *e.prompt);
        refs = refs_for_prompt(task, *e.prompt);
    }
    if (e.refs) {
        refs = db::norm_refs(*e.refs);
        for (const auto& ref : *refs)
            worker::require_regular_file(ref.path);
    }
    if (refs) {
        worker::check_ref_size(
            {{"#" + std::to_string(task.integer("seq")), e.prompt.value_or(""), *refs}});
        fields.emplace_back("refs", worker::refs_json(*refs));
    }
    // A new conversation on any account: a continuation task no longer continues.
    if (e.rerun) {
        for (const char* column : {"session_id", "account_id", "cont_session", "cont_skip"})
            fields.emplace_back(column, nullptr);
    }
    // The task may have started since it was read; a run never sees its task change.
    db::transaction([&] {
        editable_task(tid);
        db::update("tasks", tid, fields);
    });
    if (e.rerun) runner.run({tid});
    return ok();
}

}  // namespace

void add_task_routes(Router& router, worker::TaskService& service, worker::Runner& runner) {
    router.add("GET", "/api/tasks", PlainHandler(tasks));
    router.add("POST", "/api/tasks", PlainHandler([&service](Request& request) {
                   return json_reply(tasks_create(service, read_body<CreateIn>(request)));
               }));
    router.add("PATCH", "/api/tasks/{tid}", PlainHandler([&runner](Request& request) {
                   return json_reply(
                       task_edit(runner, request.param("tid"), read_body<TaskEdit>(request)));
               }));
}

}  // namespace corvane::api
