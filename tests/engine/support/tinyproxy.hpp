#pragma once

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvane::test {

// A real HTTP proxy on 127.0.0.1, with its own configuration in a folder of its own; with a
// user name it asks every client to log in (Basic). Ended with the object.
class Tinyproxy {
public:
    struct Login {
        std::string username;
        std::string password;
    };

    explicit Tinyproxy(std::optional<Login> login = std::nullopt);
    ~Tinyproxy();

    int port() const { return port_; }
    // Its log: one line per connection and per refused log-in, among others.
    std::string log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<platform::Process> process_;
};

}  // namespace corvane::test
