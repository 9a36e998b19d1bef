// The only translation unit that instantiates Beast's client side: every call runs a private
// io_context on the calling thread, so the time limits are Beast's own per-operation timers,
// each cut short by the call's deadline.
#include "util/http_client.hpp"

#include "util/clock.hpp"
#include "util/name_lookup.hpp"
#include "version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace corvane::util::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using PieceSink = std::function<void(std::string_view)>;
using Instant = std::chrono::steady_clock::time_point;

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so that each step can name itself in the message fail() builds.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Guards g_ca_file, which one thread may replace while calls on others read it.
std::mutex g_ca_mutex;
std::optional<std::filesystem::path> g_ca_file;

// Where one exchange goes, taken from its address.
struct Address {
    bool tls = false;
    std::string host;  // name or IP address, IPv6 without brackets
    std::string port;
    // Differs from `host`: an IPv6 address keeps its brackets here and a port stays only if
    // written, while the lookup and the certificate check take the bare `host`.
    std::string host_header;  // host and port as the address writes them
    std::string target;       // path and query
};

// Everything one exchange needs besides its address.
struct Call {
    // These references point into perform() and its caller, so a Call lives for one pass of the
    // redirect loop. `request` is perform()'s own copy, already rewritten for the redirects
    // followed so far.
    const Request& request;
    const Options& options;
    const PieceSink& on_piece;
    const std::stop_token& stop;
    std::chrono::steady_clock::duration limit;  // of one step
    Instant deadline;                           // of the whole call

    // When the step starting now must end: its own limit, or the call's deadline if sooner.
    Instant step_end() const {
        // With a limit of 15 s and 4 s left before the deadline, the step gets 4 s.
        return std::min(std::chrono::steady_clock::now() + limit, deadline);
    }
};

// How an exchange ended: the body was delivered, or the server points elsewhere.
struct Outcome {
    int status = 0;
    // Set only for a redirect to follow; perform() takes its absence as the end of the call.
    std::optional<std::string> location;
};

// Whole numbers lose their decimals: 15.0 gives "15", 2.5 gives "2.5".
std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// Turns a failed step into the exception the caller sees, and the order of the tests matters. A
// stop closes the socket, so the waiting step fails with an ordinary error that must not be
// reported as a network fault. The deadline and the step limit both arrive as the same time-out
// code, and only the clock tells them apart.
[[noreturn]] void fail(const Address& address, const Call& call, std::string_view step,
                       const error_code& ec) {
    if (call.stop.stop_requested()) throw Stopped();
    if (ec == beast::error::timeout && std::chrono::steady_clock::now() >= call.deadline) {
        throw HttpError("Quá " + seconds_text(call.options.deadline) + " giây chưa tải xong từ " +
                        address.host);
    }
    if (ec == beast::error::timeout) {
        throw HttpError("Quá " + seconds_text(call.options.timeout) +
                        " giây không có phản hồi từ " + address.host);
    }
    throw HttpError("Lỗi " + std::string(step) + " với " + address.host + ": " + ec.message());
}

[[noreturn]] void too_large(const Options& options) {
    throw HttpError("Dữ liệu máy chủ gửi về vượt quá giới hạn " + std::to_string(options.max_body) +
                    " byte");
}

// Other 3xx replies, such as 304, are not followed and end as a status error in read_reply.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Accepts only an absolute address with a scheme. The result owns its text, whereas the parsed
// view points into `text`.
urls::url parse_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) throw HttpError("Địa chỉ không hợp lệ: " + std::string(text));
    return urls::url(*parsed);
}

// Runs for the first address and again for each redirect, before any connection is made, so the
// scheme rules hold for every hop.
Address address_of(const urls::url_view& url, const Options& options) {
    Address address;
    if (url.scheme_id() == urls::scheme::https) {
        address.tls = true;
    } else if (url.scheme_id() != urls::scheme::http) {
        throw HttpError("Địa chỉ không phải http hay https: " + std::string(url.buffer()));
    }
    if (options.https_only && !address.tls) {
        throw HttpError("Chỉ được kết nối qua https: " + std::string(url.buffer()));
    }
    address.host = url.host_address();
    if (address.host.empty()) {
        throw HttpError("Địa chỉ không có tên máy chủ: " + std::string(url.buffer()));
    }
    address.port = url.has_port() ? std::string(url.port()) : (address.tls ? "443" : "80");
    address.host_header = std::string(url.encoded_host_and_port());
    address.target = std::string(url.encoded_target());
    if (address.target.empty() || address.target.front() != '/') {
        address.target.insert(0, "/");
    }
    return address;
}

// Built anew for each https exchange, so a file given to set_ca_file counts from the next exchange
// on. Protocols below TLS 1.2 are refused.
ssl::context client_context() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_default_verify_paths();
    error_code ignored;
    // The error is dropped because the CA file is optional: without it the machine's own store
    // still decides.
    context.load_verify_file(ca_file().string(), ignored);
    ERR_clear_error();  // a missing CA file leaves its error queued; later calls must not see it
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

// Throws std::invalid_argument, not HttpError, for a method Beast does not know; the match is
// case-sensitive, so "get" is refused.
bhttp::request<bhttp::string_body> make_request(const Address& address, const Request& request) {
    const auto verb = bhttp::string_to_verb(request.method);
    if (verb == bhttp::verb::unknown) {
        throw std::invalid_argument("unknown HTTP method " + request.method);
    }
    bhttp::request<bhttp::string_body> message{verb, address.target, 11};
    message.set(bhttp::field::host, address.host_header);
    message.set(bhttp::field::user_agent, user_agent());
    // set() replaces a field of the same name, so these must come after the defaults above to
    // override them; of two entries with one name, the last is sent.
    for (const auto& [name, value] : request.headers)
        message.set(name, value);
    message.body() = request.body;
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    message.prepare_payload();
    return message;
}

asio::awaitable<tcp::resolver::results_type> resolve(const Address& address, const Call& call) {
    // The lookup is not an operation of the socket and its timer cannot end it, so the time left
    // is passed on as a duration.
    const auto limit = call.step_end() - std::chrono::steady_clock::now();
    auto [ec, results] = co_await lookup_in_time(address.host, address.port, limit, call.stop);
    // Gives the lookup's time-out the code that fail() recognises; otherwise it would be reported
    // as a plain error.
    if (ec == asio::error::timed_out) ec = beast::error::timeout;
    if (ec) fail(address, call, "tìm địa chỉ", ec);
    co_return results;
}

// Reads the reply's head, then its body piece by piece into the caller's sink.
template <class Stream>
asio::awaitable<Outcome> read_reply(Stream& stream, const Address& address, const Call& call) {
    // The timer belongs to the TCP stream at the bottom, also under TLS, so one way of setting
    // limits serves both kinds of stream.
    auto& socket = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);  // counted below, against the caller's limit

    socket.expires_at(call.step_end());
    auto [head_ec, head_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
    if (head_ec) fail(address, call, "đọc phản hồi", head_ec);

    const int status = static_cast<int>(parser.get().result_int());
    // A redirect without a Location, or with redirects switched off, falls through to the status
    // error below. The body of a followed one is left unread, since the next exchange opens its
    // own connection.
    if (is_redirect(status) && call.options.max_redirects > 0) {
        const auto location = parser.get()[bhttp::field::location];
        if (!location.empty()) co_return Outcome{status, std::string(location)};
    }
    if (status < 200 || status > 299) {
        throw HttpStatusError(
            status, "Máy chủ " + address.host + " trả về lỗi HTTP " + std::to_string(status));
    }
    // Refuses a declared length before any of the body is read; a chunked reply declares none and
    // is caught by the count in the loop.
    if (const auto length = parser.content_length(); length && *length > call.options.max_body) {
        too_large(call.options);
    }

    std::vector<char> piece(call.options.piece_size);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        // The parser writes straight into `piece` and lowers body.size to the room left, so both
        // fields must be set again before each read. With 262144 bytes of room and 200000 left
        // over, 62144 have arrived.
        body.data = piece.data();
        body.size = piece.size();
        // Each read gets a fresh limit, so a slow but steady body may go on until the call's
        // deadline.
        socket.expires_at(call.step_end());
        auto [ec, bytes] = co_await bhttp::async_read_some(stream, buffer, parser, kNoThrow);
        // Only says that `piece` is full, which is the normal end of a read here.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) fail(address, call, "đọc dữ liệu", ec);
        const std::size_t got = piece.size() - body.size;
        // A read may consume nothing but chunk framing; the sink is never called with an empty
        // piece.
        if (got == 0) continue;
        // Counted before the piece is handed over, so the sink never gets more than max_body bytes
        // in all, though it may already hold earlier pieces when the limit is hit.
        received += got;
        if (received > call.options.max_body) too_large(call.options);
        call.on_piece(std::string_view(piece.data(), got));
        // The sink runs on the loop's own thread, so the close posted by a stop has to wait while
        // it works; this test ends the call without another read.
        if (call.stop.stop_requested()) throw Stopped();
    }
    co_return Outcome{status, std::nullopt};
}

// Takes one connection through lookup, connect, TLS handshake, request and reply, renewing the
// time limit before each step. Every failure leaves as an exception, which run_exchange carries
// out of the loop.
template <class Stream>
asio::awaitable<Outcome> converse(Stream& stream, const Address& address, const Call& call) {
    auto& socket = beast::get_lowest_layer(stream);
    const auto endpoints = co_await resolve(address, call);
    socket.expires_at(call.step_end());
    // The endpoints are tried in turn until one accepts, all within this one limit.
    if (auto [ec, endpoint] = co_await socket.async_connect(endpoints, kNoThrow); ec) {
        fail(address, call, "kết nối", ec);
    }
    // Must be decided at compile time: a plain tcp_stream has no handshake or native_handle to
    // compile against.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        // Server name indication carries host names only, so it is skipped for an IP address.
        if (!is_ip_address(address.host) &&
            !SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str())) {
            fail(address, call, "kết nối an toàn",
                 error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
        }
        // Must be set before the handshake, which consults it. Chain verification alone would
        // accept a valid certificate issued for another host.
        stream.set_verify_callback(ssl::host_name_verification(address.host));
        socket.expires_at(call.step_end());
        if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow); ec) {
            fail(address, call, "kết nối an toàn", ec);
        }
    }
    auto message = make_request(address, call.request);
    socket.expires_at(call.step_end());
    if (auto [ec, bytes] = co_await bhttp::async_write(stream, message, kNoThrow); ec) {
        fail(address, call, "gửi yêu cầu", ec);
    }
    co_return co_await read_reply(stream, address, call);
}

// Runs one exchange to its end on `io`, on this thread. A stop closes the socket from inside
// the loop, which ends whatever operation is waiting.
template <class Stream>
Outcome run_exchange(asio::io_context& io, Stream& stream, const Address& address,
                     const Call& call) {
    std::optional<Outcome> outcome;
    std::exception_ptr error;
    // Only queues the coroutine; nothing runs until io.run(). The handler keeps the exception so
    // that it can be rethrown outside the loop.
    asio::co_spawn(io, converse(stream, address, call),
                   [&](std::exception_ptr failure, Outcome result) {
                       error = failure;
                       if (!failure) outcome = std::move(result);
                   });
    {
        // The callback runs on the thread that asks for the stop, where touching the stream would
        // race with the loop, so it posts the close instead. If the stop came earlier, it runs
        // right here. Leaving the block unregisters it, and waits for one in progress, before `io`
        // and `stream` can go away.
        std::stop_callback on_stop(
            call.stop, [&] { asio::post(io, [&] { beast::get_lowest_layer(stream).close(); }); });
        io.run();
    }
    if (error) std::rethrow_exception(error);
    return *outcome;
}

Outcome exchange(const Address& address, const Call& call) {
    // Declared before the stream so that it is destroyed after it; the stream's socket and timers
    // depend on it.
    asio::io_context io;
    if (!address.tls) {
        beast::tcp_stream stream(io);
        return run_exchange(io, stream, address, call);
    }
    ssl::context context = client_context();
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    return run_exchange(io, stream, address, call);
}

// Follows redirects until an exchange delivers a body, with a new connection for each. `request`
// and `url` carry the state from hop to hop.
void perform(const Request& first, const Options& options, const PieceSink& on_piece,
             const std::stop_token& stop) {
    if (stop.stop_requested()) throw Stopped();
    Request request = first;
    urls::url url = parse_url(first.url);
    // Fixed once, outside the loop, so that redirects use up the same allowance instead of
    // renewing it.
    const Instant deadline = std::chrono::steady_clock::now() + clock::scaled(options.deadline);
    for (int redirects = 0;; ++redirects) {
        const Address address = address_of(url, options);
        const Call call{request, options, on_piece, stop, clock::scaled(options.timeout), deadline};
        const Outcome outcome = exchange(address, call);
        if (!outcome.location) return;
        // With max_redirects 2, the replies at counts 0 and 1 are followed and a third redirect
        // throws.
        if (redirects >= options.max_redirects) {
            throw HttpError("Máy chủ " + address.host + " chuyển hướng quá " +
                            std::to_string(options.max_redirects) + " lần");
        }
        urls::url next;
        const auto reference = urls::parse_uri_reference(*outcome.location);
        if (!reference || !urls::resolve(url, *reference, next)) {
            throw HttpError("Máy chủ " + address.host + " chuyển hướng tới địa chỉ không hợp lệ");
        }
        // Holds even when https_only is off; going from http to https is allowed.
        if (address.tls && next.scheme_id() != urls::scheme::https) {
            throw HttpError("Từ chối chuyển hướng từ https sang " + std::string(next.buffer()));
        }
        // As browsers do: 303, and 301/302 after a POST, continue as a GET without a body.
        if (outcome.status == 303 ||
            (request.method == "POST" && (outcome.status == 301 || outcome.status == 302))) {
            request.method = "GET";
            request.body.clear();
        }
        url = std::move(next);
    }
}

}  // namespace

std::string user_agent() {
    return "PivraVideoZelbar/" + std::string(paths::VERSION);
}

std::string fetch(const Request& request, const Options& options, std::stop_token stop) {
    std::string body;
    // When perform() throws, the pieces gathered so far are discarded with `body`.
    perform(
        request, options, [&](std::string_view piece) { body.append(piece); }, stop);
    return body;
}

void stream(const Request& request, const Options& options,
            const std::function<void(std::string_view piece)>& on_piece, std::stop_token stop) {
    perform(request, options, on_piece, stop);
}

void download_to_file(const Request& request, const Options& options,
                      const std::filesystem::path& file,
                      const std::function<void(std::size_t piece_bytes)>& on_progress,
                      std::stop_token stop) {
    std::ofstream out;
    // Called with every piece but opens only once. A call that fails before any body arrives
    // therefore leaves an existing file untouched; one that fails later leaves the part already
    // written.
    const auto open = [&] {
        if (out.is_open()) return;
        out.open(file, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("Không tạo được file " + file.string());
    };
    perform(
        request, options,
        [&](std::string_view piece) {
            open();
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) throw Error("Không ghi được file " + file.string());
            on_progress(piece.size());
        },
        stop);
    open();  // an empty body still leaves its (empty) file
    // Closing writes out what is still buffered, so the stream is tested once more afterwards to
    // notice a disk that filled up at the end.
    out.close();
    if (!out) throw Error("Không ghi được file " + file.string());
}

void set_ca_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_file = file;
}

std::filesystem::path ca_file() {
    {
        // The lock covers only the copy of the path; the lookup below needs no shared state.
        std::lock_guard lock(g_ca_mutex);
        if (g_ca_file) return *g_ca_file;
    }
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return executable.parent_path() / "cacert.pem";
}

}  // namespace corvane::util::http
