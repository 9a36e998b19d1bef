// POST /api/proxies/check of the running program over 200 loopback proxies: 100 answer for
// the geolocation service after 0 to 990 ms, 100 take the connection and never answer. Prints
// the wall time against 1.2 x (one 12 s step + the slowest answer) and the program's threads.
// Usage: proxy_check_bench PROGRAM
#include "platform/process.hpp"
#include "util/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = corvane::util::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The two counts must stay equal: main deals the listeners out by turns and then indexes the
// answering ones up to this number.
constexpr int kAnswering = 100;
constexpr int kSilent = 100;
constexpr std::string_view kAnswer =
    R"({"status":"success","query":"198.51.100.23","country":"Việt Nam","countryCode":"VN"})";

// A proxy that answers every request for the service itself, after `delay`.
asio::awaitable<void> answer(tcp::socket socket, std::chrono::milliseconds delay) {
    std::string head;
    auto [ec, bytes] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A timer rather than a sleep: all the proxies share one thread, and a sleep would hold up the
    // other answers.
    asio::steady_timer wait(socket.get_executor(), delay);
    co_await wait.async_wait(asio::use_awaitable);
    // The length is counted in bytes, as HTTP wants it; the accented letter in the country name
    // takes three of them in UTF-8.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(kAnswer.size()) + "\r\n\r\n" + std::string(kAnswer);
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// Keeps a reference to the acceptor, which must therefore stay at its address while this runs.
// Each connection gets its own coroutine, so one that is waiting out its delay does not keep the
// next from being accepted.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::chrono::milliseconds delay) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), delay), asio::detached);
    }
}

// This constructor opens, binds and listens in one go, on a port the kernel chooses, so clients
// can connect before anything accepts.
tcp::acceptor listener(asio::io_context& io) {
    return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

std::string local(int port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The limit of 60 s leaves room for the check itself, whose goal is under 16 s, so a missed goal
// is still measured instead of cut off.
std::string call(const std::string& method, const std::string& url, const std::string& body = "") {
    http::Request request{method, url, {}, body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    return http::fetch(request, {.timeout = 60, .deadline = 60});
}

// Reads the kernel's own count; stoi skips the blank after the label. Gives -1 when the process
// has no readable status, which cannot raise the maximum kept by the sampler.
int threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// The temporary acceptor closes when the statement ends, so nothing listens on the port returned.
int free_port(asio::io_context& io) {
    return listener(io).local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: proxy_check_bench PROGRAM\n";
        return 2;
    }
    // Declared before the acceptors, which are bound to it and must be destroyed first.
    asio::io_context io;
    std::vector<tcp::acceptor> answering;
    std::vector<tcp::acceptor> silent;  // listening, never accepting: the kernel takes the
                                        // connection and the request, nobody answers
    std::string lines;
    for (int i = 0; i < kAnswering + kSilent; ++i) {
        // Even numbers answer and odd ones stay silent, so the two kinds alternate in the list
        // sent to the program. Growing the vectors may move acceptors, which is harmless as no
        // coroutine refers to one yet.
        auto& acceptor = (i % 2 == 0 ? answering : silent).emplace_back(listener(io));
        lines += "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "\n";
    }
    // The delays run from 0 to 990 ms in steps of 10.
    for (int i = 0; i < kAnswering; ++i) {
        asio::co_spawn(io, serve(answering[i], std::chrono::milliseconds(10 * i)), asio::detached);
    }
    // Started after the coroutines are queued, since run() returns at once when there is no work;
    // their pending accepts then keep it going.
    std::thread servers([&] { io.run(); });

    const fs::path install =
        fs::temp_directory_path() / ("corvane-proxy-bench-" + std::to_string(::getpid()));
    fs::create_directories(install);
    fs::create_symlink(fs::absolute(argv[1]), install / "corvane");
    const int port = free_port(io);
    // A loopback address without a listener: requests to it are refused at once and do not leave
    // the machine.
    const std::string nowhere = local(free_port(io), "/");
    // Names under .invalid never resolve, so the geolocation address can only be answered by a
    // proxy that is handed the request.
    corvane::platform::Process program({.argv = {(install / "corvane").string(), "--server"},
                                        .env = {{"CORVANE_PORT", std::to_string(port)},
                                                {"PIVRA_GEO_URL", "http://geo.invalid"},
                                                {"PIVRA_UPDATE_URL", nowhere},
                                                {"PIVRA_STATS_URL", nowhere}}});
    // The program needs time to start listening. After 201 waits of 50 ms, about 10 s, the next
    // failure is thrown on.
    for (int tries = 0;; ++tries) {
        try {
            call("GET", local(port, "/api/status"));
            break;
        } catch (const http::HttpError&) {
            if (tries > 200) throw;
            std::this_thread::sleep_for(50ms);
        }
    }
    call("POST", local(port, "/api/proxies"),
         boost::json::serialize(boost::json::object{{"text", lines}}));

    // Taken before the check begins, as the baseline for the maximum below.
    const int idle_threads = threads_of(program.pid());
    std::atomic<bool> checking{true};
    std::atomic<int> most_threads{idle_threads};
    std::thread sampler([&] {
        while (checking) {
            // Only this thread writes the maximum, so reading and storing it in two steps loses
            // nothing. A peak shorter than the 20 ms between samples can be missed.
            most_threads = std::max(most_threads.load(), threads_of(program.pid()));
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // The call blocks until the program answers, so the wall time covers the whole check as a
    // client sees it.
    const std::string checked = call("POST", local(port, "/api/proxies/check"));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    // Must be cleared before the join, or the sampler would loop for good.
    checking = false;
    sampler.join();

    std::int64_t slowest_ms = 0;
    const auto listed = boost::json::parse(call("GET", local(port, "/api/proxies")));
    for (const auto& proxy : listed.at("proxies").as_array()) {
        // An entry without a whole number here is passed over; as_int64 would throw on it.
        if (proxy.at("ping_ms").is_int64()) {
            slowest_ms = std::max(slowest_ms, proxy.at("ping_ms").as_int64());
        }
    }
    // With a slowest answer of 990 ms the goal is 1.2 x 12.99 s, about 15.6 s.
    const double bound = 1.2 * (12.0 + double(slowest_ms) / 1000.0);
    std::cout << "answer: " << checked << "\n"
              << "wall time " << wall.count() << " s; slowest answer " << slowest_ms
              << " ms; goal at most 1.2 x (12 s + slowest answer) = " << bound << " s ("
              << (wall.count() <= bound ? "met" : "missed") << ")\n"
              << "program threads: " << idle_threads << " idle, at most " << most_threads.load()
              << " during the check\n";

    ::kill(program.pid(), SIGTERM);
    // Waits for the program to be gone before its folder is removed.
    program.wait();
    // The accept loops never finish by themselves, so the context has to be stopped before the
    // join can return.
    io.stop();
    servers.join();
    fs::remove_all(install);
    return 0;
}
