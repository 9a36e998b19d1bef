#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

namespace corvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// HTTP header names ignore case; names of different length never match.
bool same_name(const std::string& a, const std::string& b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Gives the first match when a header is repeated.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

boost::json::value HttpReply::json() const {
    return boost::json::parse(body);
}

HttpReply HttpClient::send(const std::string& method, const std::string& target,
                           const std::string& body, const Headers& headers) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    // set replaces, so a caller's header wins over the two above.
    for (const auto& [name, value] : headers)
        request.set(name, value);
    request.keep_alive(false);
    request.body() = body;
    // Works out Content-Length, so it must come after the body is set.
    request.prepare_payload();
    http::write(socket, request);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 1 GiB, well above the parser's default limit, for large downloads.
    parser.body_limit(std::uint64_t{1} << 30);
    // A HEAD reply may announce a length but has no body; without this the read would wait for
    // one.
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser);
    const auto& response = parser.get();

    HttpReply reply;
    reply.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = response.body();
    return reply;
}

std::string percent_encoded(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, so "ể" becomes %E1%BB%83: 0xE1 >> 4 is 14, giving 'E', and 0xE1 & 15 is 1.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-' ||
            (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace corvane::test
