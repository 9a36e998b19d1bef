/*
 * Resolves an account's proxy in two steps, first the id on the account and then its row in
 * `proxies`, and opens the stored password only once that row is found.
 */
#include "worker/proxy.hpp"

#include "db/store.hpp"
#include "platform/secrets.hpp"

namespace corvane::worker {

std::optional<engine::ProxyRecord> proxy_of(const db::Row& account) {
    // Asks `has` first, so a record read without this column counts as having no proxy.
    const auto proxy_id = account.has("proxy_id") ? account.opt_text("proxy_id") : std::nullopt;
    if (!proxy_id || proxy_id->empty()) return std::nullopt;
    const auto row =
        db::one("SELECT host, port, username, password FROM proxies WHERE id=?", {*proxy_id});
    if (!row) return std::nullopt;
    return engine::ProxyRecord{
        .host = row->text("host"),
        .port = static_cast<int>(row->integer("port")),
        .username = row->text_or_empty("username"),
        .password = platform::secrets::unprotect(row->text_or_empty("password")),
    };
}

}  // namespace corvane::worker
