#pragma once

// The proxy store: the rows of table `proxies`, made from pasted lines, listed without their
// passwords, deleted (freeing the accounts that used them first) and spread over the accounts.

#include "api/proxy_check.hpp"

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

struct ProxiesAdded {
    std::int64_t n = 0;    // rows inserted
    std::int64_t bad = 0;  // lines that are neither blank nor a proxy
};

// One row per proxy line of `text`, all in one transaction, in the lines' order; passwords
// are sealed before they reach the database.
ProxiesAdded add_proxy_lines(std::string_view text);

// Every proxy, oldest first (pasted lines in their order), with `has_pass` 1 or 0 in place of
// the password.
boost::json::array list_proxies();

// Frees the accounts that use the proxy, then deletes it; an unknown id changes nothing.
void delete_proxy(const std::string& pid);

// Deletes every proxy whose last test found it dead; their number.
std::int64_t delete_dead_proxies();

// Gives every account, in `seq` order, the next proxy of the pool in turn: the alive proxies,
// else all of them, oldest first. The number of accounts written, or none when the store is
// empty (then nothing changes).
std::optional<std::int64_t> assign_proxies();

// Stores a test's result in the proxy's row, stamped now. A row deleted meanwhile stays gone.
void store_test_result(const std::string& pid, const ProxyTestResult& result);

}  // namespace corvane::api
