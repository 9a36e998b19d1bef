/*
 * Serves the project list and its edits as JSON, with the database as the only lasting state. Each
 * handler takes an id from the path, a name from the body, or both, runs its SQL and answers with
 * an ok record or the list. Creating and renaming share one name rule, so a blank name never
 * reaches the table. Deleting also reaches the runner, which is told to stop the project's tasks
 * while their ids can still be read.
 */
#include "api/project_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/reads.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

#include <boost/describe/class.hpp>

namespace corvane::api {
namespace json = boost::json;

struct ProjectIn {
    Required<std::string> name;
};
BOOST_DESCRIBE_STRUCT(ProjectIn, (), (name))

namespace {

// The name without white space at both ends, or `fallback` when nothing is left.
std::string project_name(const Request& request, std::string_view fallback) {
    const auto name = util::utf8::strip(*read_body<ProjectIn>(request).name);
    // "  Film  " is stored as "Film", while "   " strips to nothing and takes the fallback.
    return name.empty() ? std::string(fallback) : name;
}

Response project_new(const Request& request) {
    // The id is made here, so the reply can name the new row without reading it back.
    const std::string id = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)",
          {id, project_name(request, "Dự án mới"), util::clock::now()});
    return json_reply(ok({{"id", json::string(id)}}));
}

Response project_rename(const Request& request) {
    db::update("projects", request.param("pid"), {{"name", project_name(request, "Dự án")}});
    return json_reply(ok());
}

// The project's runs are asked to stop; the rows go at once, with the project's tasks.
Response project_delete(worker::Runner& runner, const Request& request) {
    // Checked before any run is stopped, so a refused delete leaves the last project's work going.
    if (db::one("SELECT COUNT(*) n FROM projects")->integer("n") <= 1) {
        throw HttpError(400, "Phải giữ lại ít nhất 1 dự án");
    }
    const std::string& pid = request.param("pid");
    std::vector<std::string> ids;
    for (const auto& row : db::q("SELECT id FROM tasks WHERE project_id=?", {pid}))
        ids.push_back(row.text("id"));
    runner.stop(ids);
    db::x("DELETE FROM projects WHERE id=?", {pid});
    return json_reply(ok());
}

// Numbers 1 to n in the current order, in one transaction; nothing else changes.
Response project_reseq(const Request& request) {
    std::vector<db::Args> numbers;
    for (const auto& row : db::q("SELECT id FROM tasks WHERE project_id=? ORDER BY seq, created_at",
                                 {request.param("pid")})) {
        // The size before the push is the count already numbered: seq values 2, 5, 5 become 1, 2,
        // 3, the tie going to the older task. Each pair follows the order of the statement's
        // placeholders.
        numbers.push_back({static_cast<std::int64_t>(numbers.size() + 1), row.text("id")});
    }
    db::many("UPDATE tasks SET seq=? WHERE id=?", numbers);
    return json_reply(ok());
}

Response projects() {
    json::array list;
    for (const auto& row : db::read("SELECT p.id, p.name, p.created_at, "
                                    "(SELECT COUNT(*) FROM tasks t WHERE t.project_id=p.id) n "
                                    "FROM projects p ORDER BY p.created_at")) {
        list.push_back(row.to_json());
    }
    return json_reply(json::object{{"projects", std::move(list)}});
}

}  // namespace

// The delete handler keeps a reference to `runner`, which must therefore outlive the router's use
// of it.
void add_project_routes(Router& router, worker::Runner& runner) {
    router.add("GET", "/api/projects", PlainHandler([](Request&) { return projects(); }));
    router.add("POST", "/api/projects", PlainHandler(project_new));
    router.add("PATCH", "/api/projects/{pid}", PlainHandler(project_rename));
    router.add("DELETE", "/api/projects/{pid}", PlainHandler([&runner](Request& request) {
                   return project_delete(runner, request);
               }));
    router.add("POST", "/api/projects/{pid}/reseq", PlainHandler(project_reseq));
}

}  // namespace corvane::api
