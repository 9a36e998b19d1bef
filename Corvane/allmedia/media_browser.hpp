#pragma once

// The media browser's access to the Muse accounts: the account row, the account's page made
// ready for page calls (again only when the last preparation is older than READY_WINDOW or
// the page session died), page calls that fail as refusals, and when the last message was
// sent from here. Everything but the constructor runs on the event loop; the maps belong to
// it and need no lock.

#include "db/value.hpp"
#include "engine/muse/page.hpp"
#include "worker/runner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::allmedia {

namespace asio = boost::asio;
namespace json = boost::json;

// How long a successful preparation of an account's page counts, in seconds.
inline constexpr double READY_WINDOW = 120;
// The default time limit of a page call, in seconds.
inline constexpr double PAGE_CALL_LIMIT = 60;

// The JSON text of a value for a page call: non-ASCII characters kept as they are, the
// separators ", " and ": ".
std::string _q(const json::value& value);
std::string _q(std::string_view text);

// Whether an account's page must be prepared: more than READY_WINDOW seconds since the last
// preparation (none counts as time 0), else when its page session is not alive.
bool _needs_preparation(double now, std::optional<double> ready_at, bool session_alive);

// The folder "media_cache" in the data folder.
std::filesystem::path cache_folder();

class MediaBrowser {
public:
    using Clock = std::function<double()>;

    // Makes the cache folder (an existing one is kept). `workers` run the reference packing.
    MediaBrowser(worker::Runner& runner, asio::any_io_executor workers, Clock now);
    MediaBrowser(const MediaBrowser&) = delete;
    MediaBrowser& operator=(const MediaBrowser&) = delete;

    // cache_folder().
    const std::filesystem::path CACHE;

    worker::Runner& runner() { return runner_; }
    const asio::any_io_executor& workers() const { return workers_; }
    double now() const { return now_(); }

    // The whole account row; HttpError 404 "Không có tài khoản này" when there is none.
    static db::Row _account(const std::string& account_id);
    // The account's page, prepared for page calls; HttpError 404 for an unknown account and
    // 400 "Không mở được Muse của <name>: <error>" when it cannot be made ready.
    asio::awaitable<std::shared_ptr<engine::muse::MusePage>> _client(std::string account_id);
    // One page call on the account's page; the refusals of _client, and 400 "Muse lỗi: ..."
    // when the call fails.
    asio::awaitable<json::value> _js(std::string account_id, std::string expr,
                                     double timeout = PAGE_CALL_LIMIT);

    // When _client last prepared each account (seconds since the epoch).
    const std::map<std::string, double>& _ready() const { return ready_; }
    // When the last message went into each account's Muse from here (ms since the epoch).
    std::map<std::string, std::int64_t>& _last_send() { return last_send_; }

private:
    worker::Runner& runner_;
    asio::any_io_executor workers_;
    Clock now_;
    std::map<std::string, double> ready_;
    std::map<std::string, std::int64_t> last_send_;
};

}  // namespace corvane::allmedia
