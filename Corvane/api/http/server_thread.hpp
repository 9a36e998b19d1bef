#pragma once

#include "api/http/server.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace corvane::api {

// True when a TCP connection to 127.0.0.1 on `port` succeeds: a server, or another instance
// of the program, is there.
bool port_busy(int port);

// Runs a server on a thread of its own. An error that ends the server is written to
// standard error, and the thread ends.
class ServerThread {
public:
    explicit ServerThread(Server& server);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // True once the server has stopped and its thread has ended.
    bool finished() const;
    // Waits at most `limit` for the server to stop by itself.
    bool wait_for(std::chrono::milliseconds limit) const;
    // Asks the server to stop and waits at most `limit`; false when it is still busy then,
    // in which case the thread is left behind.
    bool stop(std::chrono::milliseconds limit);

private:
    Server& server_;
    std::shared_future<void> done_;
    std::thread thread_;
};

}  // namespace corvane::api
