/*
 * Provides an account's Muse page ready for use and runs page calls on it. _js goes through
 * _client, which reads the account row, gets the page from the runner and prepares it when
 * _needs_preparation says so. ready_ holds the time of the last success, so calls close together
 * share one preparation. Failures of preparation or of a call leave as HttpError.
 */
#include "allmedia/media_browser.hpp"

#include "api/http/replies.hpp"
#include "db/store.hpp"
#include "engine/muse/error_text.hpp"
#include "paths.hpp"
#include "util/async.hpp"
#include "util/json_text.hpp"
#include "worker/proxy.hpp"

namespace corvane::allmedia {

std::string _q(const json::value& value) {
    return util::json_text(value, util::kJsonUnicode);
}

// Wrapped as a JSON string, so the result carries its own quotes and escapes and can be put
// straight into an expression.
std::string _q(std::string_view text) {
    return _q(json::value(json::string(text)));
}

// The comparison is strict: prepared at 880, a page with a live session still counts at 1000 and
// is due again just after.
bool _needs_preparation(double now, std::optional<double> ready_at, bool session_alive) {
    return now - ready_at.value_or(0) > READY_WINDOW || !session_alive;
}

std::filesystem::path cache_folder() {
    return paths::get().DATA / "media_cache";
}

MediaBrowser::MediaBrowser(worker::Runner& runner, asio::any_io_executor workers, Clock now)
    : CACHE(cache_folder()), runner_(runner), workers_(std::move(workers)), now_(std::move(now)) {
    std::filesystem::create_directories(CACHE);
}

db::Row MediaBrowser::_account(const std::string& account_id) {
    auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
    if (!row) throw api::HttpError(404, "Không có tài khoản này");
    return std::move(*row);
}

asio::awaitable<std::shared_ptr<engine::muse::MusePage>> MediaBrowser::_client(
    std::string account_id) {
    // Read on every call, so an unknown account gets its 404 before the runner is asked for a
    // page.
    const db::Row account = _account(account_id);
    auto page = runner_.client(account_id).page;
    const auto found = ready_.find(account_id);
    const std::optional<double> ready_at =
        found == ready_.end() ? std::nullopt : std::optional<double>(found->second);
    if (!_needs_preparation(now(), ready_at, page->session_alive())) co_return page;

    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        auto proxy = worker::proxy_of(account);
        co_await page->ensure_ready(std::move(proxy));
    }());
    if (failure) {
        throw api::HttpError(400, "Không mở được Muse của " + account.text_or_empty("name") + ": " +
                                      engine::muse::error_text(failure));
    }
    // The clock is read again after the wait, so the window starts when preparation ended. A
    // failure has thrown by now and leaves the old time in place.
    ready_[account_id] = now();
    co_return page;
}

asio::awaitable<json::value> MediaBrowser::_js(std::string account_id, std::string expr,
                                               double timeout) {
    // Outside failure_of on purpose: the refusals of _client pass unchanged instead of being
    // wrapped as a failed call.
    const auto page = co_await _client(std::move(account_id));
    json::value value;
    const auto failure = co_await util::failure_of(
        [&]() -> asio::awaitable<void> { value = co_await page->_js(std::move(expr), timeout); }());
    if (failure) throw api::HttpError(400, "Muse lỗi: " + engine::muse::error_text(failure));
    co_return value;
}

}  // namespace corvane::allmedia
