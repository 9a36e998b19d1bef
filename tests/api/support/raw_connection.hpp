#pragma once

#include "util/files.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::test {

// A plain loopback connection for what the HTTP client would never send: the bytes go out as
// they are, and what comes back is read raw.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Throws when the bytes cannot be sent.
    void send(std::string_view bytes);

    struct Received {
        std::string bytes;
        bool closed = false;  // the server closed the connection (or reset it)
    };
    // Everything that arrives until the server closes the connection, or until `limit` has
    // passed, whichever comes first.
    Received read_until_closed(std::chrono::milliseconds limit);

    int fd() const { return fd_.get(); }

private:
    util::files::Fd fd_;
};

// How many answers' status lines the bytes hold.
int count_answers(std::string_view bytes);

}  // namespace corvane::test
