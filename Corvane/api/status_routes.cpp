#include "api/status_routes.hpp"

#include "api/records.hpp"
#include "api/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "paths.hpp"

#include <boost/describe/class.hpp>

namespace corvane::api {
namespace json = boost::json;

struct LogsQuery {
    std::int64_t since = 0;
};
BOOST_DESCRIBE_STRUCT(LogsQuery, (), (since))

namespace {

Response status(const RunState& runner) {
    json::object counts;
    for (const auto& row : db::q("SELECT status, COUNT(*) n FROM tasks GROUP BY status")) {
        counts[row.text("status")] = row.integer("n");
    }
    json::object body;
    body["version"] = paths::VERSION;
    body["dispatching"] = runner.dispatching();
    body["active"] = runner.active();
    body["counts"] = std::move(counts);
    return json_reply(body);
}

Response logs(const Request& request) {
    const auto query = read_query<LogsQuery>(request);
    json::array lines;
    for (const auto& line : db::logs_since(query.since)) {
        lines.push_back(json::object{{"id", line.id}, {"t", line.t}, {"text", line.text}});
    }
    return json_reply(json::object{{"logs", std::move(lines)}});
}

Response projects() {
    json::array list;
    for (const auto& row : db::q("SELECT p.id, p.name, p.created_at, "
                                 "(SELECT COUNT(*) FROM tasks t WHERE t.project_id=p.id) n "
                                 "FROM projects p ORDER BY p.created_at")) {
        list.push_back(row.to_json());
    }
    return json_reply(json::object{{"projects", std::move(list)}});
}

}  // namespace

void add_status_routes(Router& router, const RunState& runner) {
    router.add("GET", "/api/status", PlainHandler([&runner](Request&) { return status(runner); }));
    router.add("GET", "/api/logs", PlainHandler([](Request& request) { return logs(request); }));
    router.add("GET", "/api/projects", PlainHandler([](Request&) { return projects(); }));
}

}  // namespace corvane::api
