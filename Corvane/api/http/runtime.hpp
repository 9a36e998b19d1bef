#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace corvane::api {

// The server's one event loop and its worker threads. The loop runs on the server thread;
// plain handlers and blocking work run on the workers (enough of them that a few blocked
// handlers never starve the rest).
//
// Work that waits on the outside world (OutsideHandler) has a bounded pool of its own: a slow
// or trickling address, or a desktop helper that hangs, then holds only those threads, and the
// routes that read the store always find a worker. A pool rather than async I/O on the loop,
// because the HTTP client and the updater it serves are blocking by design (the updater's
// download thread uses them too); every such wait ends at its own deadline, so a full pool
// frees up in turn.
//
// Video frames for thumbnails wait for FFmpeg on threads of their own too, as many as may run
// at once: a page that asks for a hundred frames holds those three, never the workers.
struct Runtime {
    static constexpr std::size_t kWorkerThreads = 16;
    static constexpr std::size_t kOutsideThreads = 16;
    static constexpr std::size_t kFrameThreads = 3;

    explicit Runtime(std::size_t workers = kWorkerThreads,
                     std::size_t outside_threads = kOutsideThreads)
        : workers(workers), outside(outside_threads), frames(kFrameThreads) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context loop{1};
    boost::asio::thread_pool workers;
    boost::asio::thread_pool outside;
    boost::asio::thread_pool frames;
};

}  // namespace corvane::api
