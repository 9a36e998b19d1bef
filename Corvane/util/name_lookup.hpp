#pragma once

// Host-name lookups that keep to a time limit and give way to a stop. getaddrinfo cannot be
// interrupted (a silent name server holds it for tens of seconds), so each lookup runs on a
// thread of its own; one that outlives its wait is left to finish there, unobserved.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

namespace corvane::util {

using LookupResults = boost::asio::ip::tcp::resolver::results_type;
using LookupAnswer = std::pair<boost::system::error_code, LookupResults>;

// A blocking lookup of host and port (service).
using BlockingLookup =
    std::function<LookupAnswer(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo).
LookupAnswer system_lookup(const std::string& host, const std::string& port);

// Awaits `lookup` of host and port, at most `limit`: its answer, or asio::error::timed_out
// once the limit has passed, or asio::error::operation_aborted once `stop` is requested. The
// awaiting executor must run one handler at a time (an io_context run by one thread).
boost::asio::awaitable<LookupAnswer> lookup_in_time(std::string host, std::string port,
                                                    std::chrono::steady_clock::duration limit,
                                                    std::stop_token stop,
                                                    BlockingLookup lookup = system_lookup);

}  // namespace corvane::util
