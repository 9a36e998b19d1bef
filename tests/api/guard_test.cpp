// The guard in front of every route: foreign hosts, foreign origins, cross-site fetches and
// bodies that are not declared JSON are refused; every answer carries the safety headers.
#include "api/http/replies.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

class GuardedServer : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        App app;
        app.router.add("GET", "/api/x", PlainHandler([](Request&) { return json_reply(ok()); }));
        app.router.add("POST", "/api/x", PlainHandler([](Request&) { return json_reply(ok()); }));
        serve(std::move(app), {.body_limit = 64});
    }
};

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
}

}  // namespace
}  // namespace corvane::api
