#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace corvane::api {

// The server's one event loop and its worker threads. The loop runs on the server thread;
// plain handlers and blocking work run on the workers (enough of them that a few blocked
// handlers never starve the rest).
struct Runtime {
    static constexpr std::size_t kWorkerThreads = 16;

    explicit Runtime(std::size_t workers = kWorkerThreads) : workers(workers) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context loop{1};
    boost::asio::thread_pool workers;
};

}  // namespace corvane::api
