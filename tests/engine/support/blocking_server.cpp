/*
 * Accepts loopback connections on one thread and serves each on its own, so that stop() can wake
 * and join them all. The constructor already listens, so the port is known and clients can queue
 * before start().
 */
#include "support/blocking_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

namespace corvane::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Only for blocking calls; never run.
asio::io_context& blocking_io() {
    static asio::io_context io;
    return io;
}
}  // namespace

BlockingServer::BlockingServer() {
    tcp::acceptor acceptor(blocking_io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    // release() gives up the descriptor without closing it, which leaves listener_ as its only
    // owner.
    listener_ = util::files::Fd(acceptor.release());
}

BlockingServer::~BlockingServer() {
    stop();
}

void BlockingServer::start() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

void BlockingServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (const auto& fd : connections_)
            ::shutdown(fd.get(), SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The accepting thread is joined first, so workers_ can no longer grow while it is walked. The
    // lock is free by now, as workers may need it to finish.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
    connections_.clear();
}

void BlockingServer::wait_for_stop() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [&] { return stopping_; });
}

void BlockingServer::accept_loop() {
    tcp::acceptor acceptor(blocking_io(), tcp::v4(), listener_.get());
    for (;;) {
        boost::system::error_code ec;
        auto socket = std::make_shared<tcp::socket>(acceptor.accept(ec));
        std::lock_guard lock(mutex_);
        // Tested under the lock: a connection accepted after stop() began is dropped, since
        // nothing would break it later.
        if (ec || stopping_) break;
        socket->set_option(tcp::no_delay(true), ec);
        connections_.emplace_back(::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0));
        workers_.emplace_back([this, socket] { serve(*socket); });
    }
    // The descriptor is closed by the destructor, once nothing uses it.
    acceptor.release();
}

}  // namespace corvane::test
