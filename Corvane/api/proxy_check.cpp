// The proxy test. The only translation unit of the local API that instantiates Beast's client
// side: the test writes its own absolute-form request to the proxy, so credentials never go
// into an address, and many tests share one loop, each step under its own timer.
#include "api/proxy_check.hpp"

#include "platform/secrets.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "util/http_client.hpp"
#include "util/name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <utility>

namespace corvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultGeoAuthority = "ip-api.com";
constexpr std::string_view kGeoTarget = "/json/?fields=status,query,country,countryCode";
// A geolocation answer is a few dozen bytes; anything this large is not one.
constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;

// What a test needs of a row, the password in plain.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

ProxyTestResult dead() {
    return ProxyTestResult{"dead", std::nullopt, "", ""};
}

// None when the row cannot name a reachable proxy: no host, a port outside 1 to 65535, or a
// sealed password that this user's key cannot open.
std::optional<Target> target_of(const db::Row& row) {
    const db::Value& port = row.at("port");
    if (!port.is_int() || port.as_int() < 1 || port.as_int() > 65535) return std::nullopt;
    Target target;
    target.host = row.text_or_empty("host");
    if (target.host.empty()) return std::nullopt;
    target.port = static_cast<std::uint16_t>(port.as_int());
    target.username = row.text_or_empty("username");
    try {
        target.password = platform::secrets::unprotect(row.text_or_empty("password"));
    } catch (const platform::secrets::SecretError&) {
        return std::nullopt;
    }
    return target;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bhttp::request<bhttp::empty_body> geo_request(const Target& target, const GeoService& geo) {
    const std::string address = "http://" + geo.authority + std::string(kGeoTarget);
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, address, 11};
    request.set(bhttp::field::host, geo.authority);
    request.set(bhttp::field::user_agent, util::http::user_agent());
    request.set(bhttp::field::accept, "application/json");
    request.set(bhttp::field::connection, "close");
    if (!target.username.empty() && !target.password.empty()) {
        request.set(bhttp::field::proxy_authorization,
                    "Basic " + base64(target.username + ":" + target.password));
    }
    return request;
}

// The proxy's addresses: its IP address as written, else its name looked up in time.
asio::awaitable<std::vector<tcp::endpoint>> endpoints_of(const Target& target,
                                                         std::chrono::steady_clock::duration step) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(target.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, target.port)};
    // Named before the wait: g++ 12 mishandles temporaries in an expression holding one.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const std::string port = std::to_string(target.port);
    const std::stop_token never;
    auto [lookup_ec, results] = co_await util::lookup_in_time(target.host, port, step, never);
    std::vector<tcp::endpoint> endpoints;
    if (lookup_ec) co_return endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// The body of a 2xx answer of the geolocation service through the proxy; none on any failure.
asio::awaitable<std::optional<std::string>> fetch_through(const Target& target,
                                                          const GeoService& geo) {
    const auto step = util::clock::scaled(kProxyStepSeconds);
    const auto endpoints = co_await endpoints_of(target, step);
    if (endpoints.empty()) co_return std::nullopt;

    const auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    stream.expires_after(step);
    if (auto [ec, endpoint] = co_await stream.async_connect(endpoints, kNoThrow); ec) {
        co_return std::nullopt;
    }
    auto request = geo_request(target, geo);
    stream.expires_after(step);
    if (auto [ec, bytes] = co_await bhttp::async_write(stream, request, kNoThrow); ec) {
        co_return std::nullopt;
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    stream.expires_after(step);
    if (auto [ec, bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
        ec) {
        co_return std::nullopt;
    }
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return std::nullopt;
    while (!parser.is_done()) {
        stream.expires_after(step);
        auto [ec, bytes] = co_await bhttp::async_read_some(stream, buffer, parser, kNoThrow);
        if (ec) co_return std::nullopt;
    }
    co_return std::move(parser.get().body());
}

std::string text_member(const json::object& answer, std::string_view key) {
    const auto* value = answer.if_contains(key);
    if (value == nullptr || !value->is_string()) return "";
    return std::string(value->get_string());
}

// The rows of one check, handed out one at a time to a few testers on the loop.
struct Batch {
    std::vector<db::Row> rows;
    GeoService geo;
    std::vector<ProxyTestResult> results;
    std::size_t next = 0;
    std::size_t testers = 0;
    util::AsyncEvent finished;
};

// Tests the next untested row until none is left; the last tester to end ends the batch.
asio::awaitable<void> tester(std::shared_ptr<Batch> batch) {
    while (batch->next < batch->rows.size()) {
        const std::size_t index = batch->next++;
        // Named before the wait. See docs/DEVELOPING.md, coroutine pitfalls.
        auto test = check_proxy_async(std::move(batch->rows[index]), batch->geo);
        batch->results[index] = co_await std::move(test);
    }
    if (--batch->testers == 0) batch->finished.set();
}

}  // namespace

GeoService geo_service() {
    const char* setting = std::getenv("PIVRA_GEO_URL");
    if (setting == nullptr || *setting == '\0') return {std::string(kDefaultGeoAuthority)};
    const auto url = boost::urls::parse_uri(setting);
    if (url && url->scheme_id() == boost::urls::scheme::http && !url->host().empty() &&
        !url->has_userinfo() && !url->has_query() &&
        (url->encoded_path().empty() || url->encoded_path() == "/")) {
        return {std::string(url->encoded_host_and_port())};
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        util::diag::logger("proxies")->warn(
            "PIVRA_GEO_URL không phải địa chỉ http://máy[:cổng] hợp lệ, dùng {}",
            kDefaultGeoAuthority);
    }
    return {std::string(kDefaultGeoAuthority)};
}

asio::awaitable<ProxyTestResult> check_proxy_async(db::Row row, GeoService geo) {
    const auto target = target_of(row);
    if (!target) co_return dead();
    const auto started = std::chrono::steady_clock::now();
    const auto body = co_await fetch_through(*target, geo);
    if (!body) co_return dead();
    boost::system::error_code ec;
    const json::value answer = json::parse(*body, ec);
    if (ec || !answer.is_object()) co_return dead();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    co_return ProxyTestResult{"alive", elapsed.count(), text_member(answer.get_object(), "query"),
                              text_member(answer.get_object(), "country")};
}

asio::awaitable<std::vector<ProxyTestResult>> check_proxies(std::vector<db::Row> rows,
                                                            GeoService geo) {
    if (rows.empty()) co_return std::vector<ProxyTestResult>{};
    const auto executor = co_await asio::this_coro::executor;
    auto batch = std::make_shared<Batch>();
    batch->results.resize(rows.size());
    batch->rows = std::move(rows);
    batch->geo = std::move(geo);
    batch->testers = std::min(batch->rows.size(), static_cast<std::size_t>(kProxyTestsAtOnce));
    for (std::size_t i = 0, n = batch->testers; i < n; ++i)
        asio::co_spawn(executor, tester(batch), asio::detached);
    co_await batch->finished.wait();
    co_return std::move(batch->results);
}

ProxyTestResult _check_proxy(const db::Row& row, const GeoService& geo) {
    asio::io_context io(1);
    std::optional<ProxyTestResult> result;
    std::exception_ptr error;
    asio::co_spawn(io, check_proxy_async(row, geo),
                   [&](std::exception_ptr failure, ProxyTestResult outcome) {
                       error = failure;
                       if (!failure) result = std::move(outcome);
                   });
    io.run();
    if (error) std::rethrow_exception(error);
    return *result;
}

}  // namespace corvane::api
