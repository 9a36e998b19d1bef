/*
 * Lists the accounts for the page and stores changes to them and to their shared settings. The
 * list joins three things for each account: its database row, its quota state at one moment and
 * the load the runner reports. Edits and settings go straight to the database, with numbers
 * clamped into range instead of refused. Deleting is the exception: it goes through the runner and
 * is awaited, since work may still be running on the account.
 */
#include "api/account_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "engine/vpn/vpn.hpp"
#include "util/clock.hpp"
#include "worker/quota.hpp"
#include "worker/setting_numbers.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <optional>

namespace corvane::api {

// A partial edit: a field left out keeps its stored value, so an absent `enabled` differs from
// false.
struct AccountIn {
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<bool> enabled;
    std::optional<std::int64_t> image_threads;
    std::optional<std::int64_t> video_threads;
    std::optional<std::string> proxy_id;
};
// The members are read from the body through this list, so a new field has to be named here as
// well.
BOOST_DESCRIBE_STRUCT(AccountIn, (), (name, email, enabled, image_threads, video_threads, proxy_id))

struct LimitsIn {
    std::optional<std::int64_t> max_parallel_accounts;
    std::optional<std::int64_t> max_total_threads;
};
BOOST_DESCRIBE_STRUCT(LimitsIn, (), (max_parallel_accounts, max_total_threads))

struct ModeIn {
    Required<std::string> mode;
};
BOOST_DESCRIBE_STRUCT(ModeIn, (), (mode))

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The upper bound for one account's image threads and, separately, its video threads.
constexpr std::int64_t kMostThreads = 10;
// The upper bound for the two limits that span all accounts.
constexpr std::int64_t kMostLimit = 200;

// Sends every column of the row that to_json gives and adds the computed fields on top, so a
// column with the same name as one of them would be overwritten.
json::object account_view(const db::Row& row, double now, const worker::AccountLoad& load) {
    json::object view = row.to_json();
    const bool out = worker::quota_exhausted(row, now);
    view["quota_out"] = out;
    view["on_topup"] = worker::on_topup(row, now);
    // True only while the quota is out and the setting still lets videos run; with quota left it
    // is false whatever the setting says.
    view["slow_video"] = out && worker::video_when_out();
    view["busy_ops"] = load.busy_ops;
    view["running"] = load.running;
    return view;
}

json::array vpn_locations() {
    json::array names;
    for (const auto name : engine::vpn::LOCATIONS)
        names.emplace_back(name);
    return names;
}

Response accounts(worker::Runner& runner) {
    const auto rows = db::q("SELECT * FROM accounts ORDER BY seq");
    // Read once, so that all rows are judged against the same moment.
    const double now = util::clock::now();
    const auto loads = runner.account_loads();
    json::array list;
    for (const auto& row : rows) {
        // The runner's loads are keyed by account id; an account without an entry is shown with a
        // default AccountLoad.
        const auto load = loads.find(row.text("id"));
        list.push_back(
            account_view(row, now, load == loads.end() ? worker::AccountLoad{} : load->second));
    }
    json::object body;
    body["accounts"] = std::move(list);
    body["mode"] = db::get_setting("account_mode");
    body["max_parallel_accounts"] = worker::whole_setting("max_parallel_accounts");
    body["max_total_threads"] = worker::whole_setting("max_total_threads");
    // The two switches lean opposite ways: use_topup is on for anything but "0", while touch_vpn
    // is on for exactly "1".
    body["use_topup"] = db::get_setting("use_topup") != "0";
    body["video_when_out"] = worker::video_when_out();
    body["touch_vpn"] = db::get_setting("touch_vpn") == "1";
    body["vpn_location"] = db::get_setting("vpn_location");
    body["vpn_locations"] = vpn_locations();
    return json_reply(body);
}

// One statement, so two adds at once never share a number.
Response account_add() {
    const std::string id = db::new_id();
    // COALESCE covers the empty table, where MAX gives NULL and the first account gets 1. Gaps are
    // not filled: with 1 and 3 present the next is 4, in both seq and the name.
    db::x(
        "INSERT INTO accounts(id, seq, name, created_at) "
        "SELECT ?, n, 'Tài khoản ' || n, ? FROM (SELECT COALESCE(MAX(seq), 0) + 1 AS n FROM "
        "accounts)",
        {id, util::clock::now()});
    return json_reply(ok({{"id", boost::json::string(id)}}));
}

Response account_edit(const Request& request) {
    const auto in = read_body<AccountIn>(request);
    db::Fields fields;
    if (in.name) fields.emplace_back("name", *in.name);
    if (in.email) fields.emplace_back("email", *in.email);
    if (in.enabled) fields.emplace_back("enabled", *in.enabled);
    // Out-of-range numbers are pulled to the nearest bound: -3 is stored as 0 and 25 as 10.
    if (in.image_threads)
        fields.emplace_back("image_threads",
                            std::clamp<std::int64_t>(*in.image_threads, 0, kMostThreads));
    if (in.video_threads)
        fields.emplace_back("video_threads",
                            std::clamp<std::int64_t>(*in.video_threads, 0, kMostThreads));
    // An empty id takes the proxy away: a db::Value without content is stored in place of an empty
    // string.
    if (in.proxy_id) {
        fields.emplace_back("proxy_id",
                            in.proxy_id->empty() ? db::Value() : db::Value(*in.proxy_id));
    }
    // A request that names no field changes nothing.
    db::update("accounts", request.param("aid"), std::move(fields));
    return json_reply(ok());
}

// The runner ends what runs on the account first, then hands its tasks back and deletes it.
asio::awaitable<Response> account_delete(worker::Runner& runner, const Request& request) {
    // Copied into the coroutine before it suspends; the reply goes out only after the runner has
    // finished deleting.
    const std::string aid = request.param("aid");
    co_await runner.delete_account(aid);
    co_return json_reply(ok());
}

// The limits are independent: one left out keeps its setting, and a given one is held within 0 to
// 200, so 500 becomes 200.
Response accounts_limits(const Request& request) {
    const auto in = read_body<LimitsIn>(request);
    if (in.max_parallel_accounts) {
        db::set_setting("max_parallel_accounts",
                        std::clamp<std::int64_t>(*in.max_parallel_accounts, 0, kMostLimit));
    }
    if (in.max_total_threads) {
        db::set_setting("max_total_threads",
                        std::clamp<std::int64_t>(*in.max_total_threads, 0, kMostLimit));
    }
    return json_reply(ok());
}

Response account_mode(const Request& request) {
    const auto in = read_body<ModeIn>(request);
    // Whatever is not "sequential" is stored as "rotate", so this route writes no third value.
    db::set_setting("account_mode", *in.mode == "sequential" ? "sequential" : "rotate");
    return json_reply(ok());
}

}  // namespace

// The handlers keep a reference to the runner, which must outlive the router.
void add_account_routes(Router& router, worker::Runner& runner) {
    router.add("GET", "/api/accounts",
               PlainHandler([&runner](Request&) { return accounts(runner); }));
    router.add("POST", "/api/accounts", PlainHandler([](Request&) { return account_add(); }));
    router.add("PATCH", "/api/accounts/{aid}", PlainHandler(account_edit));
    router.add("DELETE", "/api/accounts/{aid}", LoopHandler([&runner](Request& request) {
                   return account_delete(runner, request);
               }));
    router.add("POST", "/api/accounts/limits", PlainHandler(accounts_limits));
    router.add("POST", "/api/accounts/mode", PlainHandler(account_mode));
}

}  // namespace corvane::api
