/*
 * Answers HTTP requests on one connection until the client leaves, a write fails or keep-alive is
 * not asked for. Each request is stored with its target and headers before it is answered, so a
 * test can look it up in requests() once the page has loaded. The role is fixed at construction,
 * which lets serve() read it without the lock that guards the stored requests.
 */
#include "support/origin_server.hpp"

#include "util/files.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvane::test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

OriginServer::OriginServer(Role role) : role_(role) {
    start();
}

OriginServer::~OriginServer() {
    // Must run before the members that serve() uses are destroyed.
    stop();
}

std::string OriginServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<OriginServer::Request> OriginServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void OriginServer::serve(tcp::socket& socket) {
    // Outlives the single request because a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        Request seen{std::string(request.target()), {}};
        for (const auto& field : request) {
            // Lower-case keys let tests look a header up whatever its spelling on the wire. If a
            // field is repeated, the last value stays.
            seen.headers[util::files::lower_ascii(field.name_string())] =
                std::string(field.value());
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "text/html; charset=utf-8");
        // Checked before the path, so a refusing proxy answers 407 even for "/secret".
        if (role_ == Role::refusing_proxy) {
            response.result(http::status::proxy_authentication_required);
            response.set(http::field::proxy_authenticate, R"(Basic realm="proxy")");
        } else if (seen.target == "/secret") {
            response.result(http::status::unauthorized);
            response.set(http::field::www_authenticate, R"(Basic realm="origin")");
            response.body() = "<title>cần đăng nhập</title>";
        } else {
            response.body() = "<title>xin chào</title><p>" + seen.target + "</p>";
        }
        // The response repeats the client's keep-alive choice, which also decides below whether to
        // read again.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !request.keep_alive()) return;
    }
}

}  // namespace corvane::test
