/*
 * Talks to a loopback server over a blocking TCP socket, one connection per object. The
 * constructor connects or throws, send pushes bytes out unchanged, and read_until_closed gathers
 * what comes back until the peer closes or the time is up. The gathered bytes can then go to
 * count_answers, which needs no connection.
 */
#include "support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace corvane::test {

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // When this throws, ~RawConnection does not run, but fd_ is already built and is still
    // destroyed.
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would end
        // the test process.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

RawConnection::Received RawConnection::read_until_closed(std::chrono::milliseconds limit) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[1 << 14];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so spent time must return here.
        if (left.count() <= 0) return received;
        pollfd wanted{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return received;
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero is an orderly close; a negative result, such as a reset, counts as closed too.
        if (got <= 0) {
            received.closed = true;
            return received;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

int count_answers(std::string_view bytes) {
    int answers = 0;
    for (auto at = bytes.find("HTTP/1.1 "); at != std::string_view::npos;
         at = bytes.find("HTTP/1.1 ", at + 1)) {
        ++answers;
    }
    return answers;
}

}  // namespace corvane::test
