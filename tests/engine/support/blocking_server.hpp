#pragma once

#include "util/files.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::test {

// A blocking TCP server on 127.0.0.1 for tests: one thread accepts, one thread serves each
// connection. A derived server calls start() when it is fully made and stop() first thing in
// its destructor; stop() breaks every open connection and waits for the threads.
class BlockingServer {
public:
    BlockingServer(const BlockingServer&) = delete;
    BlockingServer& operator=(const BlockingServer&) = delete;
    virtual ~BlockingServer();

    int port() const { return port_; }

protected:
    BlockingServer();
    void start();
    void stop();

    // Serves one connection on its own thread.
    virtual void serve(boost::asio::ip::tcp::socket& socket) = 0;
    // Blocks a serving thread until the server stops.
    void wait_for_stop();

    // Guards the derived server's records too.
    mutable std::mutex mutex_;

private:
    void accept_loop();

    int port_ = 0;
    util::files::Fd listener_;
    std::thread acceptor_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    // A duplicate descriptor of each connection, for breaking it from stop(): it stays valid
    // whatever the serving thread does with its own, and is closed last.
    std::vector<util::files::Fd> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace corvane::test
