#pragma once

// The Touch VPN browser extension: where each account browses from, the extension's package
// (downloaded from the store, verified, unpacked and kept fresh on disk) and switching it on
// inside an account's running browser through the extension's panel page.
//
// The package is code that will run in logged-in browsers: it is used only once its
// signatures verify for the expected extension id, and it is unpacked without leaving its
// folder.

#include "util/async.hpp"
#include "util/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::engine::vpn {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The extension's id in the store: 32 letters from a to p.
inline constexpr std::string_view EXT_ID = "bihmplhobchoageeokmgbdihknkjbknd";
// Seconds during which a downloaded copy counts as fresh.
inline constexpr double REFRESH = 604800;
// The extension's own automatic location; the location of an empty setting.
inline constexpr std::string_view BEST = "Best Choice";
// Setting values: a fixed location per account, among all rows or among the US rows.
inline constexpr std::string_view RANDOM = "random";
inline constexpr std::string_view RANDOM_US = "random-us";
// The rows of the panel's location list, each exactly as the panel writes it.
inline constexpr std::array<std::string_view, 28> LOCATIONS = {"Australia - Sydney",
                                                               "Canada - Toronto",
                                                               "Czechia - Prague",
                                                               "Denmark - Copenhagen",
                                                               "France - Paris",
                                                               "Germany - Frankfurt am Main",
                                                               "Hong Kong - Hong Kong",
                                                               "Ireland - Dublin",
                                                               "Italy - Milan",
                                                               "Japan - Tokyo",
                                                               "Mexico - Mexico City",
                                                               "Netherlands - Amsterdam",
                                                               "Norway - Oslo",
                                                               "Romania - Bucharest",
                                                               "Russia - Moscow",
                                                               "Singapore - Singapore",
                                                               "Spain - Madrid",
                                                               "Sweden - Stockholm",
                                                               "Switzerland - Zurich",
                                                               "Turkey - Istanbul",
                                                               "Ukraine - Kyiv",
                                                               "United Kingdom - London",
                                                               "United Kingdom - Manchester",
                                                               "United States - Los Angeles",
                                                               "United States - Miami",
                                                               "United States - New York",
                                                               "United States - Newark",
                                                               "United States - San Jose"};

inline constexpr std::string_view NOT_AN_EXTENSION = "File tải về không phải tiện ích Chrome";
inline constexpr std::string_view NO_MANIFEST = "Tiện ích tải về thiếu manifest.json";

// Receives activity-log lines; called from the event loop and from a worker thread.
using LogFn = std::function<void(const std::string& line)>;

// Folder of the unpacked extension, shared by all accounts: the data folder's "extensions",
// then "touchvpn".
fs::path EXT_DIR();

// Lets one download, unpack or load of the extension run at a time across all accounts.
// Belongs to the event loop.
extern util::AsyncMutex _lock;

// The location to use for an account: a fixed row per account id for RANDOM and RANDOM_US,
// BEST for an empty setting, any other text unchanged.
std::string pick_location(std::string_view setting, std::string_view account_id);

// The package's download address for a browser of version `chrome_ver`.
std::string _crx_url(std::string_view chrome_ver);

// Verifies the package and replaces `dest` with its extension. The old copy stays in place
// unless the new one is complete. Raises an error that says why it refused.
void _unpack(std::string_view crx, const fs::path& dest);

// Keeps the unpacked copy fresh (a download at most once per REFRESH) and returns EXT_DIR();
// falls back to the copy on disk while the download fails. Blocks: run it on a worker thread.
fs::path _ensure_files(std::string_view chrome_ver, const LogFn& log);

// Switches the extension on in the browser whose DevTools port on 127.0.0.1 is `port`, at
// `location`; downloads and unpacking run on `workers`. Completes with ("on" or "turned_on",
// the location in use); "turned_on" means pages opened earlier in that browser should be
// reloaded.
asio::awaitable<std::pair<std::string, std::string>> ensure(
    asio::any_io_executor workers, int port, LogFn log, std::string location = std::string(BEST),
    double connect_timeout = 60);

// For tests only: the store's base address and the extension id its packages must carry,
// and back to the store's own.
void set_store_for_tests(std::string base_url, std::string ext_id);
void reset_store_for_tests();

}  // namespace corvane::engine::vpn
