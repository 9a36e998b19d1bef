#pragma once

#include "support/blocking_server.hpp"

#include <map>
#include <string>
#include <vector>

namespace corvane::test {

// A web site on 127.0.0.1 for pages that the browser loads: every path answers a small page
// whose title is "xin chào", except "/secret", which asks for a log-in (401). As a proxy that
// refuses every log-in, it answers everything with 407 instead.
class OriginServer : public BlockingServer {
public:
    struct Request {
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    enum class Role { site, refusing_proxy };

    explicit OriginServer(Role role = Role::site);
    ~OriginServer() override;

    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;

private:
    void serve(boost::asio::ip::tcp::socket& socket) override;

    const Role role_;
    std::vector<Request> requests_;
};

}  // namespace corvane::test
