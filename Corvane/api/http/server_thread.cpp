/*
 * Probes a local port and runs a server on a thread of its own. The constructor starts the thread,
 * which fulfils a future once the server's run has ended. Waiting, the finished check and stopping
 * all look at that one future, and the destructor uses it to choose between joining and detaching.
 */
#include "api/http/server_thread.hpp"

#include "util/files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

namespace corvane::api {

bool port_busy(int port) {
    const util::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

ServerThread::ServerThread(Server& server) : server_(server) {
    std::promise<void> done;
    done_ = done.get_future().share();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
        try {
            server_.run();
        } catch (const std::exception& error) {
            std::cerr << "Máy chủ dừng vì lỗi: " << error.what() << std::endl;
        }
        // Reached after a caught error too, so waiters wake whether run() returned or threw.
        done.set_value();
    });
}

ServerThread::~ServerThread() {
    if (!thread_.joinable()) return;
    if (finished()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool ServerThread::finished() const {
    return wait_for(std::chrono::milliseconds(0));
}

bool ServerThread::wait_for(std::chrono::milliseconds limit) const {
    return done_.wait_for(limit) == std::future_status::ready;
}

bool ServerThread::stop(std::chrono::milliseconds limit) {
    server_.request_exit();
    if (!wait_for(limit)) return false;
    // After this join the thread is no longer joinable, so the destructor returns at its first
    // line.
    thread_.join();
    return true;
}

}  // namespace corvane::api
