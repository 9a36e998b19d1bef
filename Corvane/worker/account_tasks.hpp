#pragma once

// The background work on accounts: the operations running on each account (quota readings,
// checks, refreshes) and the latest interactive login of each. Lives on the event loop.

#include "util/async.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane::worker {

// Runs `work` as a task on `loop`, then `on_end`, however the work ended.
util::TaskHandle spawn_then(boost::asio::any_io_executor loop, boost::asio::awaitable<void> work,
                            std::function<void()> on_end);

class AccountTasks {
public:
    explicit AccountTasks(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

    // Starts an operation in the background, kept here until it ends. An error it lets out
    // reaches only the diagnostic log.
    util::TaskHandle spawn(const std::string& account_id, boost::asio::awaitable<void> work);
    // Starts an interactive login in the background, as the account's latest.
    util::TaskHandle spawn_login(const std::string& account_id, boost::asio::awaitable<void> work);
    // Cancels every unfinished operation and login; gives them, to count or wait for.
    std::vector<util::TaskHandle> stop_all() const;
    // The same for one account's.
    std::vector<util::TaskHandle> stop_account(const std::string& account_id) const;

    // The operations still kept for the account.
    std::size_t running(const std::string& account_id) const;
    // The same for every account that has any.
    std::map<std::string, std::size_t> busy() const;
    // The account's latest login, or an empty handle.
    util::TaskHandle login(const std::string& account_id) const;

private:
    boost::asio::any_io_executor loop_;
    std::map<std::string, std::map<std::uint64_t, util::TaskHandle>> ops_;
    std::map<std::string, util::TaskHandle> logins_;
    std::uint64_t next_ = 0;
};

}  // namespace corvane::worker
