/*
 * Keeps the proxies table and the accounts' links to it. Pasted text is parsed into rows, a test's
 * outcome is written back into its row, and the assignment reads the stored status to choose which
 * proxies the accounts share, so it gives better results after a test. The state is all in the
 * database; nothing is cached between calls.
 */
#include "api/proxy_store.hpp"

#include "api/proxy_lines.hpp"
#include "db/store.hpp"
#include "platform/secrets.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::api {
namespace {

// An empty password stays empty instead of being sealed, because list_proxies derives has_pass
// from password <> ''.
std::string stored_password(const std::string& password) {
    return password.empty() ? std::string() : platform::secrets::protect(password);
}

std::vector<std::string> ids(std::string_view sql) {
    std::vector<std::string> out;
    for (const auto& row : db::q(sql))
        out.push_back(row.text("id"));
    return out;
}

}  // namespace

ProxiesAdded add_proxy_lines(std::string_view text) {
    ProxiesAdded added;
    std::vector<db::Args> rows;
    // From minus infinity nextafter yields minus infinity again, so the first line simply takes
    // the clock's time.
    double last_stamp = -std::numeric_limits<double>::infinity();
    for (const std::string_view line : split_lines(text)) {
        const auto proxy = parse_proxy(line);
        if (!proxy) {
            if (!util::utf8::strip(line).empty()) ++added.bad;
            continue;
        }
        // Read per line, and always later than the line before, so the list keeps the
        // pasted order even when the clock does not move between two lines.
        const double stamp =
            std::max(util::clock::now(), std::nextafter(last_stamp, last_stamp + 1));
        last_stamp = stamp;
        rows.push_back({db::new_id(), proxy->label, proxy->host, proxy->port, proxy->username,
                        stored_password(proxy->password), stamp});
    }
    db::many(
        "INSERT INTO proxies(id, label, host, port, username, password, created_at) "
        "VALUES(?,?,?,?,?,?,?)",
        rows);
    added.n = static_cast<std::int64_t>(rows.size());
    return added;
}

boost::json::array list_proxies() {
    boost::json::array out;
    for (const auto& row : db::q(
             "SELECT id, label, host, port, username, "
             "CASE WHEN password <> '' THEN 1 ELSE 0 END AS has_pass, "
             "status, ping_ms, ip, country, checked_at FROM proxies ORDER BY created_at, rowid")) {
        out.push_back(row.to_json());
    }
    return out;
}

void delete_proxy(const std::string& pid) {
    db::x("UPDATE accounts SET proxy_id=NULL WHERE proxy_id=?", {pid});
    db::x("DELETE FROM proxies WHERE id=?", {pid});
}

std::int64_t delete_dead_proxies() {
    // The ids are read in full before the first delete, and each goes through delete_proxy so that
    // its accounts are freed too.
    const auto dead = ids("SELECT id FROM proxies WHERE status='dead'");
    for (const auto& pid : dead)
        delete_proxy(pid);
    return static_cast<std::int64_t>(dead.size());
}

std::optional<std::int64_t> assign_proxies() {
    auto pool = ids("SELECT id FROM proxies WHERE status='alive' ORDER BY created_at, rowid");
    // With no proxy marked alive, for example before a first test, every row serves, dead ones
    // included.
    if (pool.empty()) pool = ids("SELECT id FROM proxies ORDER BY created_at, rowid");
    if (pool.empty()) return std::nullopt;
    const auto accounts = ids("SELECT id FROM accounts ORDER BY seq, rowid");
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // With 3 proxies and 5 accounts the indexes run 0, 1, 2, 0, 1. The pool cannot be empty
        // here, so the modulo has a divisor, and a proxy the account had before is overwritten.
        db::update("accounts", accounts[i], {{"proxy_id", pool[i % pool.size()]}});
    }
    return static_cast<std::int64_t>(accounts.size());
}

void store_test_result(const std::string& pid, const ProxyTestResult& result) {
    db::update("proxies", pid,
               {{"status", result.status},
                {"ping_ms", result.ping_ms},
                {"ip", result.ip},
                {"country", result.country},
                {"checked_at", util::clock::now()}});
}

}  // namespace corvane::api
