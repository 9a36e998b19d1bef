#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    boost::json::value json() const;
};

// A blocking HTTP/1.1 client for one loopback port, one connection per request. Unless the
// caller gives them, it sends Host "127.0.0.1:<port>" and, with a body, a JSON content type.
class HttpClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit HttpClient(int port) : port_(port) {}

    HttpReply send(const std::string& method, const std::string& target,
                   const std::string& body = "", const Headers& headers = {}) const;
    HttpReply get(const std::string& target, const Headers& headers = {}) const {
        return send("GET", target, "", headers);
    }
    HttpReply post(const std::string& target, const std::string& body,
                   const Headers& headers = {}) const {
        return send("POST", target, body, headers);
    }

    int port() const { return port_; }

private:
    int port_;
};

// `text` with every byte outside [A-Za-z0-9._~-] (and "/" when `keep_slash`) percent-encoded.
std::string percent_encoded(std::string_view text, bool keep_slash);

}  // namespace corvane::test
