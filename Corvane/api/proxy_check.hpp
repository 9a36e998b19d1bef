#pragma once

// Testing a stored proxy: one GET of an IP-geolocation service through it, which tells whether
// it forwards traffic, how long that takes and which outside address and country it shows.

#include "db/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::api {

struct ProxyTestResult {
    std::string status;                   // "alive" or "dead"
    std::optional<std::int64_t> ping_ms;  // none when dead
    std::string ip;                       // "" when dead or not given
    std::string country;                  // "" when dead or not given

    bool operator==(const ProxyTestResult&) const = default;
};

// The geolocation service, asked over plain HTTP at "/json/" through the proxy.
struct GeoService {
    std::string authority;  // host and port as a Host header writes them
};

// The built-in service, or the one that PIVRA_GEO_URL ("http://host[:port]") names.
GeoService geo_service();

// Seconds allowed for each network step of a test (looking up the proxy's name, connecting,
// sending, each wait for data), under util::clock::scaled.
inline constexpr double kProxyStepSeconds = 12;

// The most tests of one check in flight at once: each holds a socket for up to three steps
// of kProxyStepSeconds, and a store of a thousand proxies tested together would use up the
// process's descriptors, the local server's included.
inline constexpr int kProxyTestsAtOnce = 32;

// Tests the proxy of a `proxies` row (`host`, `port`, `username`, `password` in its stored
// form) on the calling coroutine's executor, which must run one handler at a time. Never
// fails for a proxy that does not work: that gives the dead result. A port outside 1 to 65535,
// an empty host or a stored password that cannot be opened is dead without connecting.
boost::asio::awaitable<ProxyTestResult> check_proxy_async(db::Row row, GeoService geo);

// The same for many rows, at most kProxyTestsAtOnce in flight together; the results in the
// rows' order, once every test has ended.
boost::asio::awaitable<std::vector<ProxyTestResult>> check_proxies(std::vector<db::Row> rows,
                                                                   GeoService geo);

// The same test, blocking the calling thread (never the event loop) on an I/O loop of its own.
ProxyTestResult _check_proxy(const db::Row& row, const GeoService& geo = geo_service());

}  // namespace corvane::api
