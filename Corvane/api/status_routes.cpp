/*
 * Answers with the runner's state and the activity log as JSON. The status answer joins two
 * sources: the runner's live state and task counts grouped by the database. The log answer lists
 * lines picked by a lower bound from the query, and a delete empties the log table. The two log
 * handlers touch the database alone and take nothing from the runner.
 */
#include "api/status_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/reads.hpp"
#include "db/store.hpp"
#include "version.hpp"
#include "worker/runner.hpp"

#include <boost/describe/class.hpp>

namespace corvane::api {
namespace json = boost::json;

// Without "since" in the query the default 0 stands.
struct LogsQuery {
    std::int64_t since = 0;
};
BOOST_DESCRIBE_STRUCT(LogsQuery, (), (since))

namespace {

// On the loop, where the runner's state belongs. The counts are read again only after a
// commit: counting a queue of many thousand tasks takes about a millisecond.
Response status(const worker::Runner& runner) {
    json::object counts;
    // A status that no task has yields no row, so its key is absent from the counts rather than 0.
    for (const auto& row : db::read_kept("SELECT status, COUNT(*) n FROM tasks GROUP BY status")) {
        counts[row.text("status")] = row.integer("n");
    }
    json::object body;
    body["version"] = paths::VERSION;
    body["dispatching"] = runner.dispatching();
    body["active"] = runner.active_count();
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

Response clear_logs() {
    db::x("DELETE FROM logs");
    return json_reply(ok());
}

}  // namespace

void add_status_routes(Router& router, const worker::Runner& runner) {
    // The runner is held by reference and must outlive the router.
    router.add("GET", "/api/status", InlineHandler{[&runner](Request&) { return status(runner); }});
    router.add("GET", "/api/logs", PlainHandler([](Request& request) { return logs(request); }));
    router.add("DELETE", "/api/logs", PlainHandler([](Request&) { return clear_logs(); }));
}

}  // namespace corvane::api
