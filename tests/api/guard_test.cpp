// The guard in front of every route: foreign hosts, foreign origins, cross-site fetches and
// bodies that are not declared JSON are refused, on the header alone; every answer carries the
// safety headers. Then what the wire itself may hold: broken framing, requests that never
// end, and a process out of descriptors.
#include "api/http/replies.hpp"
#include "support/raw_connection.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// Long enough for any answer on a loaded machine; a request the server left waiting runs
// into it.
constexpr auto kAnswerLimit = 10s;
constexpr std::size_t kBodyLimit = 64;
// How long the rest of a refused request is dropped before its connection closes.
constexpr std::chrono::milliseconds kLinger = 300ms;
constexpr std::size_t kOwnBodyLimit = 1024;

App guarded_app() {
    App app;
    app.router.add("GET", "/api/x", PlainHandler([](Request&) { return json_reply(ok()); }));
    app.router.add("POST", "/api/x", PlainHandler([](Request&) { return json_reply(ok()); }));
    app.router.add("POST", "/api/upload", PlainHandler([](Request& request) {
                       return json_reply(ok({{"size", request.body.size()}}));
                   }),
                   kOwnBodyLimit);
    return app;
}

class GuardedServer : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        serve(guarded_app(), {.body_limit = kBodyLimit, .linger_timeout = kLinger});
    }

    // "PORT" in the text stands for the server's port.
    std::string with_port(std::string text) const {
        const std::string port = std::to_string(client().port());
        for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at))
            text.replace(at, 4, port);
        return text;
    }

    // Sends the bytes on a connection of their own; what came back until it closed.
    test::RawConnection::Received exchange(const std::string& bytes,
                                           std::chrono::milliseconds limit = kAnswerLimit) const {
        test::RawConnection connection(client().port());
        connection.send(with_port(bytes));
        return connection.read_until_closed(limit);
    }
};

int status_of(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

struct GuardCase {
    std::string name;
    std::string method;
    std::string body;
    test::HttpClient::Headers headers;  // "PORT" in a value stands for the server's port
    int status;
};

TEST_F(GuardedServer, RefusesRequestsThatDoNotComeFromThePage) {
    const std::vector<GuardCase> cases{
        {"own address", "GET", "", {}, 200},
        {"localhost", "GET", "", {{"Host", "localhost:PORT"}}, 200},
        {"localhost in capitals", "GET", "", {{"Host", "LocalHost:PORT"}}, 200},
        {"foreign host", "GET", "", {{"Host", "evil.example:PORT"}}, 403},
        {"rebound name", "GET", "", {{"Host", "127.0.0.1.nip.io:PORT"}}, 403},
        {"other port", "GET", "", {{"Host", "127.0.0.1:1"}}, 403},
        {"host without port", "GET", "", {{"Host", "127.0.0.1"}}, 403},
        {"read with a foreign origin", "GET", "", {{"Origin", "https://evil.example"}}, 200},
        {"own origin", "POST", "{}", {{"Origin", "http://127.0.0.1:PORT"}}, 200},
        {"own origin by name", "POST", "{}", {{"Origin", "http://localhost:PORT"}}, 200},
        {"foreign origin", "POST", "{}", {{"Origin", "https://evil.example"}}, 403},
        {"null origin", "POST", "{}", {{"Origin", "null"}}, 403},
        {"same host, other port", "POST", "{}", {{"Origin", "http://127.0.0.1:8080"}}, 403},
        {"cross-site fetch", "POST", "{}", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-origin fetch", "POST", "{}", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"text/plain JSON", "POST", "{}", {{"Content-Type", "text/plain"}}, 415},
        {"form post", "POST", "{}", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"JSON with a charset",
         "POST",
         "{}",
         {{"Content-Type", "application/json; charset=utf-8"}},
         200},
        {"no body", "POST", "", {}, 200},
    };
    const std::string port = std::to_string(client().port());
    for (auto c : cases) {
        for (auto& [name, value] : c.headers) {
            if (const auto at = value.find("PORT"); at != std::string::npos) {
                value.replace(at, 4, port);
            }
        }
        const auto reply = client().send(c.method, "/api/x", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
        for (const auto& [name, value] : reply.headers) {
            EXPECT_FALSE(name.starts_with("Access-Control")) << c.name << ": " << name;
        }
        if (c.status != 200) {
            EXPECT_TRUE(reply.json().as_object().contains("detail")) << c.name;
        }
    }
}

TEST_F(GuardedServer, AnswersWithoutARouteCarryTheSafetyHeadersToo) {
    const auto reply = client().get("/nowhere");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST_F(GuardedServer, BodiesOverTheLimitAreRefused) {
    EXPECT_EQ(client().post("/api/x", R"({"a":")" + std::string(40, 'x') + "\"}").status, 200);
    const auto reply = client().post("/api/x", R"({"a":")" + std::string(100, 'x') + "\"}");
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"detail":"Dữ liệu gửi lên quá lớn: tối đa 64 byte"})");

    // A route with a limit of its own takes more, up to that limit.
    const std::string big = R"({"a":")" + std::string(500, 'x') + "\"}";
    EXPECT_EQ(client().post("/api/upload", big).body, R"({"ok":true,"size":508})");
    EXPECT_EQ(client().post("/api/upload", big + std::string(kOwnBodyLimit, ' ')).status, 413);

    // A chunked body is counted as it comes.
    const auto chunked = exchange(
        "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n40\r\n" +
        std::string(64, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(chunked.bytes), 413) << chunked.bytes;
    EXPECT_TRUE(chunked.closed);
}

// The index of the first connection that the server answers (or closes), or the number of
// connections when none does within `limit`.
std::size_t first_answered(const std::vector<std::unique_ptr<test::RawConnection>>& connections,
                           std::chrono::milliseconds limit) {
    std::vector<pollfd> wanted;
    for (const auto& connection : connections)
        wanted.push_back({connection->fd(), POLLIN, 0});
    if (::poll(wanted.data(), wanted.size(), static_cast<int>(limit.count())) <= 0) {
        return connections.size();
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].revents != 0) return i;
    }
    return connections.size();
}

// Large bodies are read and handled a few at a time. One more is turned away at once, before
// its body is read; a small body still passes; a place comes back once its request is answered.
TEST_F(GuardedServer, LargeBodiesBeyondTheLimitAreTurnedAway) {
    const std::string body = R"({"a":")" + std::string(500, 'x') + "\"}";  // 508 bytes: large here
    const std::string post = with_port(
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: "
        "application/json\r\nConnection: close\r\n");
    const std::string begun = body.substr(0, 16);
    const std::string rest = body.substr(16);
    std::vector<std::unique_ptr<test::RawConnection>> uploads;
    std::vector<std::string> endings;
    for (std::size_t i = 0; i <= LARGE_BODIES_AT_ONCE; ++i) {
        uploads.push_back(std::make_unique<test::RawConnection>(client().port()));
        // A chunked body of unknown length, to a route that takes more, counts as large too.
        if (i % 2 == 0) {
            uploads.back()->send(post + "Content-Length: 508\r\n\r\n" + begun);
            endings.push_back(rest);
        } else {
            uploads.back()->send(post + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + begun +
                                 "\r\n");
            endings.push_back("1ec\r\n" + rest + "\r\n0\r\n\r\n");
        }
    }
    const std::size_t turned_away = first_answered(uploads, kAnswerLimit);
    ASSERT_LT(turned_away, uploads.size()) << "no large body was turned away";
    const auto refusal = uploads[turned_away]->read_until_closed(kAnswerLimit);
    EXPECT_EQ(status_of(refusal.bytes), 503) << refusal.bytes;
    EXPECT_TRUE(refusal.bytes.ends_with(
        R"({"detail":"Đang nhận quá nhiều file lớn cùng lúc — đợi các file đang gửi xong rồi )"
        R"(thử lại"})"))
        << refusal.bytes;
    EXPECT_TRUE(refusal.closed);

    EXPECT_EQ(client().post("/api/x", R"({"a":1})").status, 200);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        if (i == turned_away) continue;
        uploads[i]->send(endings[i]);
        const auto answer = uploads[i]->read_until_closed(kAnswerLimit);
        EXPECT_TRUE(answer.bytes.ends_with(R"({"ok":true,"size":508})")) << i << answer.bytes;
    }
    EXPECT_EQ(client().post("/api/upload", body).body, R"({"ok":true,"size":508})");
}

struct RawCase {
    std::string name;
    std::string request;  // "PORT" stands for the server's port
    int status;
};

// Whatever the header alone refuses is answered at once, without waiting for the body that
// it announces, and the connection is closed: the body is never read.
TEST_F(GuardedServer, RefusalsComeBeforeTheBody) {
    const std::string own = "Host: 127.0.0.1:PORT\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string announced = "Content-Length: 60\r\n\r\n{\"a\":";
    const std::vector<RawCase> cases{
        {"text/plain",
         "POST /api/x HTTP/1.1\r\n" + own + "Content-Type: text/plain\r\n" + announced, 415},
        {"no type", "POST /api/x HTTP/1.1\r\n" + own + announced, 415},
        {"chunked text/plain",
         "POST /api/x HTTP/1.1\r\n" + own +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
         415},
        {"foreign host", "POST /api/x HTTP/1.1\r\nHost: evil.example:PORT\r\n" + json + announced,
         403},
        {"foreign origin",
         "POST /api/x HTTP/1.1\r\n" + own + "Origin: https://evil.example\r\n" + json + announced,
         403},
        {"cross-site fetch",
         "POST /api/x HTTP/1.1\r\n" + own + "Sec-Fetch-Site: cross-site\r\n" + json + announced,
         403},
        {"no such route", "POST /api/nothing HTTP/1.1\r\n" + own + json + announced, 404},
        {"wrong method", "PUT /api/x HTTP/1.1\r\n" + own + json + announced, 405},
        {"over the limit",
         "POST /api/x HTTP/1.1\r\n" + own + json + "Content-Length: 62914560\r\n\r\n{", 413},
        {"over the route's own limit",
         "POST /api/upload HTTP/1.1\r\n" + own + json + "Content-Length: 2000\r\n\r\n{", 413},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.request);
        EXPECT_EQ(status_of(reply.bytes), c.status) << c.name << ": " << reply.bytes;
        EXPECT_NE(reply.bytes.find("Connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_TRUE(reply.closed) << c.name;
    }
}

// Lines that may appear once only: two Host lines are refused, two Origin lines are foreign.
TEST_F(GuardedServer, RepeatedHostAndOriginLines) {
    const std::string own = "Host: 127.0.0.1:PORT\r\n";
    const std::string origin = "Origin: http://127.0.0.1:PORT\r\n";
    const std::string end = "Connection: close\r\n\r\n";
    const std::vector<RawCase> cases{
        {"one host", "GET /api/x HTTP/1.1\r\n" + own + end, 200},
        {"the same host twice", "GET /api/x HTTP/1.1\r\n" + own + own + end, 400},
        {"own host, then a foreign one",
         "GET /api/x HTTP/1.1\r\n" + own + "Host: evil.example:PORT\r\n" + end, 400},
        {"one own origin", "POST /api/x HTTP/1.1\r\n" + own + origin + end, 200},
        {"own origin twice", "POST /api/x HTTP/1.1\r\n" + own + origin + origin + end, 403},
        {"own origin, then a foreign one",
         "POST /api/x HTTP/1.1\r\n" + own + origin + "Origin: https://evil.example\r\n" + end, 403},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.request);
        EXPECT_EQ(status_of(reply.bytes), c.status) << c.name << ": " << reply.bytes;
        if (c.status == 400) {
            EXPECT_NE(reply.bytes.find(R"({"detail":"Yêu cầu có nhiều dòng Host"})"),
                      std::string::npos)
                << c.name;
        }
    }
}

// A request whose body has no sure end is refused and its connection closed, so the bytes after
// its header are never taken for a request of their own.
TEST_F(GuardedServer, FramingThatCannotBeTrustedIsRefused) {
    const std::string start =
        "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\n";
    const std::string smuggled = "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n";
    const std::vector<RawCase> cases{
        {"a coding other than chunked", start + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
        {"chunked, then another coding",
         start + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
        {"a coding with a length",
         start + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}" + smuggled, 400},
        {"chunked with a length",
         start + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}" + smuggled, 400},
        {"two different lengths",
         start + "Content-Length: 2\r\nContent-Length: 60\r\n\r\n{}" + smuggled, 400},
        {"a length that is no number", start + "Content-Length: 2x\r\n\r\n{}" + smuggled, 400},
        {"a broken chunk", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n" + smuggled,
         400},
        {"a request line that is no request line", "GET\r\n\r\n" + smuggled, 400},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.request);
        EXPECT_EQ(status_of(reply.bytes), c.status) << c.name << ": " << reply.bytes;
        EXPECT_EQ(test::count_answers(reply.bytes), 1) << c.name << ": " << reply.bytes;
        EXPECT_TRUE(reply.closed) << c.name;
    }
    // Chunked alone is sound: both requests are answered.
    const auto sound =
        exchange(start + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled +
                 "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                 "Connection: close\r\n\r\n");
    EXPECT_EQ(test::count_answers(sound.bytes), 3) << sound.bytes;
}

class ShortTimeouts : public GuardedServer {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        serve(guarded_app(), {.body_limit = kBodyLimit,
                              .header_timeout = std::chrono::milliseconds(300),
                              .idle_timeout = std::chrono::milliseconds(300),
                              .linger_timeout = kLinger});
    }
};

struct TimeoutCase {
    std::string name;
    std::string request;
    int status;  // of the one answer before the server closes the connection; 0: none comes
};

// No connection is held for ever: not by a request that never ends, nor by a kept-alive
// connection that sends nothing more. A body that stops in the middle is told so.
TEST_F(ShortTimeouts, ConnectionsThatSendNothingMoreAreClosed) {
    const std::string own = "Host: 127.0.0.1:PORT\r\n";
    const std::string post =
        "POST /api/x HTTP/1.1\r\n" + own + "Content-Type: application/json\r\n";
    const std::vector<TimeoutCase> cases{
        {"nothing at all", "", 0},
        {"half a request line", "GET /api/x HT", 0},
        {"a header without its end", "GET /api/x HTTP/1.1\r\n" + own, 0},
        {"a body that stops", post + "Content-Length: 10\r\n\r\n{\"a\"", 408},
        {"a chunked body that stops", post + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"", 408},
        {"an idle kept-alive connection", "GET /api/x HTTP/1.1\r\n" + own + "\r\n", 200},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.request);
        EXPECT_TRUE(reply.closed) << c.name;
        EXPECT_EQ(test::count_answers(reply.bytes), c.status == 0 ? 0 : 1)
            << c.name << ": " << reply.bytes;
        EXPECT_EQ(status_of(reply.bytes), c.status) << c.name << ": " << reply.bytes;
        if (c.status == 408) {
            EXPECT_TRUE(reply.bytes.ends_with(
                R"({"detail":"Dữ liệu gửi lên đến quá chậm: đã hết thời gian chờ"})"))
                << c.name << ": " << reply.bytes;
        }
    }
}

TEST_F(ShortTimeouts, AKeptAliveConnectionServesRequestsThatComeInTime) {
    test::RawConnection connection(client().port());
    const std::string request = with_port("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n");
    connection.send(request);
    std::this_thread::sleep_for(100ms);
    connection.send(request);
    const auto reply = connection.read_until_closed(kAnswerLimit);
    EXPECT_EQ(test::count_answers(reply.bytes), 2) << reply.bytes;
}

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Out of descriptors, a waiting connection cannot be taken; the server waits a moment between
// attempts instead of trying again and again, and takes it once descriptors are free again.
TEST_F(GuardedServer, RunningOutOfDescriptorsPausesTakingConnections) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor is the last one allowed: the client's socket takes it, and
    // the server finds none left for the connection.
    const int probe = ::dup(STDIN_FILENO);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::optional<test::RawConnection> connection;
    double spent = 0;
    try {
        connection.emplace(client().port());
        const double before = cpu_seconds();
        std::this_thread::sleep_for(500ms);
        spent = cpu_seconds() - before;
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A few attempts cost next to nothing; trying without a pause keeps a core busy.
    EXPECT_LT(spent, 0.1);

    connection->send(
        with_port("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n\r\n"));
    const auto reply = connection->read_until_closed(kAnswerLimit);
    EXPECT_EQ(status_of(reply.bytes), 200) << reply.bytes;
}

}  // namespace
}  // namespace corvane::api
