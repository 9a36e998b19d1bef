/*
 * Judges a request by its header and puts fixed headers on answers. The tests in guard run in
 * order: the Host line, then the origin when the method is neither GET nor HEAD, then the media
 * type of an announced body. The first test that fails ends the check with a complete JSON
 * refusal, and nullopt means that all of them passed. Refusals get their safety headers here, so
 * the caller can send them as they come.
 */
#include "api/http/guard.hpp"

#include "api/http/replies.hpp"
#include "util/files.hpp"

#include <string>

namespace corvane::api {
namespace {

constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// The port is part of the comparison: with port 8080, "LOCALHOST:8080" matches the name
// "localhost", but "localhost" alone does not. Only the incoming host is lowered, so the entries
// in `names` must be lower case already.
bool is_own_host(std::string_view host, int port, const std::vector<std::string>& names) {
    const std::string lower = util::files::lower_ascii(host);
    for (const auto& name : names) {
        if (lower == name + ":" + std::to_string(port)) return true;
    }
    return false;
}

bool is_own_origin(std::string_view origin, int port, const std::vector<std::string>& names) {
    const std::string lower = util::files::lower_ascii(origin);
    for (const auto& name : names) {
        if (lower == "http://" + name + ":" + std::to_string(port)) return true;
    }
    return false;
}

// "application/json", with or without parameters such as a charset.
bool is_json_type(std::string_view content_type) {
    const std::string lower = util::files::lower_ascii(content_type);
    // Without a ';' find gives npos, and substr then keeps the whole text.
    const std::string_view media = std::string_view(lower).substr(0, lower.find(';'));
    // Drops blanks left before the ';', so "application/json ; charset=utf-8" still matches. Empty
    // or all-blank text gives npos and is no JSON type.
    const auto last = media.find_last_not_of(" \t");
    return last != std::string_view::npos && media.substr(0, last + 1) == "application/json";
}

// The header announces a body, whether or not any of it has been read yet.
bool declares_body(const Request& request) {
    if (request.header("Transfer-Encoding")) return true;
    const auto length = request.header("Content-Length");
    // A length of "0" or "000" announces no body, while "10" does.
    return length && length->find_first_not_of('0') != std::string_view::npos;
}

Response refuse(int status, std::string detail) {
    Response response = json_reply(boost::json::object{{"detail", detail}}, status);
    add_safety_headers(response);
    return response;
}

}  // namespace

std::optional<Response> guard(const Request& request, int port,
                              const std::vector<std::string>& host_names) {
    // Two Host lines name two addresses; which one a proxy or cache would take is anyone's
    // guess.
    if (count_headers(request.headers, "Host") > 1)
        return refuse(400, "Yêu cầu có nhiều dòng Host");
    const auto host = request.header("Host");
    if (!host || !is_own_host(*host, port, host_names)) {
        return refuse(403, "Chỉ nhận yêu cầu gửi tới địa chỉ của app");
    }
    if (request.method != "GET" && request.method != "HEAD") {
        // Both headers may be absent, and a request with neither passes this step. A repeated
        // Origin is refused even when the value read here is our own.
        const auto origin = request.header("Origin");
        const auto site = request.header("Sec-Fetch-Site");
        if ((origin && (count_headers(request.headers, "Origin") > 1 ||
                        !is_own_origin(*origin, port, host_names))) ||
            (site && util::files::lower_ascii(*site) == "cross-site")) {
            return refuse(403, "Không nhận yêu cầu từ trang web khác");
        }
    }
    if (declares_body(request)) {
        const auto type = request.header("Content-Type");
        if (!type || !is_json_type(*type)) return refuse(415, "Nội dung gửi lên phải là JSON");
    }
    return std::nullopt;
}

void add_safety_headers(Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cross-Origin-Resource-Policy", "same-origin");
    const auto type = response.header("Content-Type");
    // Tests the start only, so "text/html; charset=utf-8" gets the policy too. The Content-Type
    // must be set before this call, or the policy is left out.
    if (type && util::files::lower_ascii(*type).starts_with("text/html")) {
        response.set_header("Content-Security-Policy", std::string(kPagePolicy));
    }
}

}  // namespace corvane::api
