#include "api/proxy_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/proxy_store.hpp"
#include "db/store.hpp"
#include "util/async.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>

namespace corvane::api {

struct ProxyText {
    Required<std::string> text;
};
BOOST_DESCRIBE_STRUCT(ProxyText, (), (text))

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

Response proxies(Request&) {
    return json_reply(json::object{{"proxies", list_proxies()}});
}

Response proxies_add(Request& request) {
    const auto body = read_body<ProxyText>(request);
    const auto added = add_proxy_lines(*body.text);
    return json_reply(ok({{"n", added.n}, {"bad", added.bad}}));
}

Response proxy_delete(Request& request) {
    delete_proxy(request.param("pid"));
    return json_reply(ok());
}

Response proxies_delete_dead(Request&) {
    return json_reply(ok({{"n", delete_dead_proxies()}}));
}

Response proxies_assign(Request&) {
    const auto n = assign_proxies();
    if (!n) throw HttpError(400, "Kho proxy trống");
    return json_reply(ok({{"n", *n}}));
}

// The ids a check names; none (every proxy) for an empty body, null or an empty array.
std::optional<std::vector<std::string>> ids_to_check(const Request& request) {
    if (request.body.empty()) return std::nullopt;
    FieldErrors errors;
    boost::system::error_code ec;
    const json::value body = json::parse(request.body, ec);
    std::vector<std::string> ids;
    if (ec) {
        errors.add(json::array{"body"}, "json_invalid");
    } else if (!body.is_null()) {
        records_detail::read_json(body, ids, json::array{"body"}, errors);
    }
    errors.raise_if_any();
    if (ids.empty()) return std::nullopt;
    return ids;
}

std::vector<db::Row> rows_to_check(const std::optional<std::vector<std::string>>& ids) {
    std::string sql = "SELECT id, host, port, username, password FROM proxies";
    db::Args args;
    if (ids) {
        args.assign(ids->begin(), ids->end());
        sql += " WHERE id IN (";
        sql += db::marks(args.size());
        sql += ")";
    }
    sql += " ORDER BY created_at, rowid";
    return db::q(sql, args);
}

// Each result in its row, one update per row in the rows' order; gives how many are alive.
std::int64_t store_results(const std::vector<db::Row>& rows,
                           const std::vector<ProxyTestResult>& results) {
    std::int64_t alive = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        store_test_result(rows[i].text("id"), results[i]);
        if (results[i].status == "alive") ++alive;
    }
    return alive;
}

Response check_reply(std::int64_t alive, std::size_t total) {
    return json_reply(ok({{"alive", alive}, {"total", static_cast<std::int64_t>(total)}}));
}

// The chosen proxies are tested a few at a time; the rows are written only when all have
// ended, on a worker: a commit per row, a thousand of them, would hold the loop and with it
// the server for seconds.
asio::awaitable<Response> proxies_check(Request& request, GeoService geo,
                                        asio::any_io_executor workers) {
    const auto rows = rows_to_check(ids_to_check(request));
    std::vector<db::Row> tested = rows;
    const auto results = co_await check_proxies(std::move(tested), std::move(geo));
    const auto store = [&rows, &results] { return store_results(rows, results); };
    const std::int64_t alive = co_await util::run_blocking(workers, store);
    co_return check_reply(alive, rows.size());
}

}  // namespace

void add_proxy_routes(Router& router, GeoService geo, asio::any_io_executor workers) {
    router.add("GET", "/api/proxies", PlainHandler(proxies));
    router.add("POST", "/api/proxies", PlainHandler(proxies_add));
    router.add("DELETE", "/api/proxies/{pid}", PlainHandler(proxy_delete));
    router.add("POST", "/api/proxies/delete-dead", PlainHandler(proxies_delete_dead));
    router.add("POST", "/api/proxies/assign", PlainHandler(proxies_assign));
    router.add("POST", "/api/proxies/check", LoopHandler([geo, workers](Request& request) {
                   return proxies_check(request, geo, workers);
               }));
}

}  // namespace corvane::api
