#include "api/account_op_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/proxy_store.hpp"
#include "db/store.hpp"

#include <boost/describe/class.hpp>

#include <functional>
#include <optional>

namespace corvane::api {

struct BulkIn {
    Required<std::string> action;
};
BOOST_DESCRIBE_STRUCT(BulkIn, (), (action))

struct BrowserQuery {
    bool show = true;
};
BOOST_DESCRIBE_STRUCT(BrowserQuery, (), (show))

namespace {

namespace asio = boost::asio;

using Operation = std::function<asio::awaitable<void>(worker::Runner&, std::string)>;

// The operations an account's buttons and the bulk action start; the quota reading logs.
std::optional<Operation> operation_named(const std::string& action) {
    if (action == "check") {
        return [](worker::Runner& r, std::string id) { return r.check_account(std::move(id)); };
    }
    if (action == "quota") {
        return [](worker::Runner& r, std::string id) { return r.check_quota(std::move(id)); };
    }
    if (action == "refresh") {
        return [](worker::Runner& r, std::string id) { return r.refresh_session(std::move(id)); };
    }
    return std::nullopt;
}

// Replies are built outside the coroutines, which must not hold braced lists. See
// docs/DEVELOPING.md, coroutine pitfalls.
Response login_open_reply() {
    return json_reply(ok({{"msg", "Cửa sổ đăng nhập đang mở"}}));
}

Response test_proxy_reply(const ProxyTestResult& result) {
    boost::json::value ping = nullptr;
    if (result.ping_ms) ping = *result.ping_ms;
    return json_reply(ok({{"status", boost::json::string(result.status)},
                          {"ping", ping},
                          {"ip", boost::json::string(result.ip)},
                          {"country", boost::json::string(result.country)}}));
}

// A login or a browser window belongs to a stored account: for any other id the runner would
// keep an entry of its own.
void require_account(const std::string& aid) {
    if (!db::one("SELECT 1 FROM accounts WHERE id=?", {aid})) {
        throw HttpError(404, "Không có tài khoản này");
    }
}

// A login already waiting for the user is brought forward instead of starting another.
asio::awaitable<Response> account_login(worker::Runner& runner, std::string aid) {
    require_account(aid);
    const auto login = runner.account_tasks().login(aid);
    if (login.valid() && !login.done()) {
        co_await runner.show_browser(aid, true);
        co_return login_open_reply();
    }
    runner.spawn_login(aid);
    co_return json_reply(ok());
}

// The proxies row the account names, or none.
std::optional<db::Row> proxy_of_account(const std::string& aid) {
    const auto acc = db::one("SELECT proxy_id FROM accounts WHERE id=?", {aid});
    if (!acc) return std::nullopt;
    const std::string pid = acc->text_or_empty("proxy_id");
    if (pid.empty()) return std::nullopt;
    return db::one("SELECT * FROM proxies WHERE id=?", {pid});
}

asio::awaitable<Response> account_test_proxy(std::string aid, GeoService geo) {
    auto row = proxy_of_account(aid);
    // A proxy_id that names no row counts as none: there is nothing to test.
    if (!row) throw HttpError(400, "Tài khoản này chưa gán proxy");
    const std::string pid = row->text("id");
    const auto result = co_await check_proxy_async(std::move(*row), std::move(geo));
    store_test_result(pid, result);
    co_return test_proxy_reply(result);
}

Response accounts_bulk(worker::Runner& runner, const Request& request) {
    const auto in = read_body<BulkIn>(request);
    const auto operation = operation_named(*in.action);
    if (!operation) throw HttpError(400, "Hành động không hợp lệ");
    const auto rows = db::q("SELECT id FROM accounts WHERE enabled=1 ORDER BY seq");
    for (const auto& row : rows) {
        const std::string id = row.text("id");
        runner.spawn_op(id, (*operation)(runner, id));
    }
    return json_reply(ok({{"n", static_cast<std::int64_t>(rows.size())}}));
}

// A reply made at once by a loop route, which touched the runner's tables on the loop.
asio::awaitable<Response> ready(Response reply) {
    co_return reply;
}

asio::awaitable<Response> account_browser(worker::Runner& runner, std::string aid, bool show) {
    require_account(aid);
    co_await runner.show_browser(std::move(aid), show);
    co_return json_reply(ok());
}

// A route that starts `operation` on the account named in its path and answers at once.
LoopHandler starting(worker::Runner& runner, Operation operation) {
    return [&runner, operation](Request& request) {
        const std::string aid = request.param("aid");
        runner.spawn_op(aid, operation(runner, aid));
        return ready(json_reply(ok()));
    };
}

}  // namespace

void add_account_op_routes(Router& router, worker::Runner& runner, GeoService geo) {
    router.add("POST", "/api/accounts/{aid}/login", LoopHandler([&runner](Request& request) {
                   return account_login(runner, request.param("aid"));
               }));
    router.add("POST", "/api/accounts/{aid}/check", starting(runner, *operation_named("check")));
    router.add("POST", "/api/accounts/{aid}/quota", starting(runner, *operation_named("quota")));
    router.add("POST", "/api/accounts/{aid}/refresh",
               starting(runner, *operation_named("refresh")));
    router.add("POST", "/api/accounts/{aid}/test-proxy", LoopHandler([geo](Request& request) {
                   return account_test_proxy(request.param("aid"), geo);
               }));
    router.add("POST", "/api/accounts/bulk", LoopHandler([&runner](Request& request) {
                   return ready(accounts_bulk(runner, request));
               }));
    router.add("POST", "/api/accounts/stop", PlainHandler([&runner](Request&) {
                   return json_reply(ok({{"n", static_cast<std::int64_t>(runner.stop_ops())}}));
               }));
    router.add("POST", "/api/accounts/{aid}/browser", LoopHandler([&runner](Request& request) {
                   return account_browser(runner, request.param("aid"),
                                          read_query<BrowserQuery>(request).show);
               }));
}

}  // namespace corvane::api
