#pragma once

#include <string>

namespace corvane::engine {

// The HTTP proxy an account's browser goes through. It holds a secret: never log it, never
// put the user name or password on a command line or into a URL.
struct ProxyRecord {
    std::string host;
    int port = 0;
    std::string username;  // empty when the proxy needs no log-in
    std::string password;

    // A record without any field set counts as no proxy at all.
    bool empty() const { return host.empty() && port == 0 && username.empty() && password.empty(); }
    bool operator==(const ProxyRecord&) const = default;
};

}  // namespace corvane::engine
