/*
 * Signs in and opens the page before the test body, then counts page calls by wrapping the
 * client's helper source. Tests queue outcomes first and send messages afterwards, and can read
 * the resulting files over plain HTTP without involving the browser.
 */
#include "ops_fixture.hpp"

#include "support/http_client.hpp"
#include "util/clock.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace corvane::test {

namespace json = boost::json;

void MuseOperations::SetUp() {
    MuseBrowserTest::SetUp();
    start_browser();
    run(client_->ensure_ready());
    // The lambda holds its own share of the counter, so the count does not depend on the fixture's
    // address.
    client_->set_helper_source([calls = calls_, source = client_->helper_source()] {
        ++*calls;
        return source();
    });
}

void MuseOperations::queue(json::array outcomes) const {
    control("outcomes", json::object{{"account", kAccount}, {"outcomes", std::move(outcomes)}});
}

std::string MuseOperations::start_conversation() {
    return run(client_->submit("image", "mèo", "9:16", {}));
}

std::string MuseOperations::workspace_file(const std::string& path) const {
    const auto cookie = control("sign-in", json::object{{"account", kAccount}}).at("value");
    // Encoding leaves just the unreserved characters, so "/workspace/a.png" travels as
    // "%2Fworkspace%2Fa.png".
    const HttpReply reply = HttpClient(sim_->port())
                                .get("/api/files/content?path=" +
                                         boost::urls::encode(path, boost::urls::unreserved_chars),
                                     {{"Host", "muse.localhost:" + std::to_string(sim_->port())},
                                      {"Cookie", "muse_sid=" + std::string(cookie.as_string())}});
    EXPECT_EQ(reply.status, 200) << path;
    return reply.body;
}

std::int64_t MuseOperations::now_ms() {
    // The cast drops the fraction: 1.2345 seconds gives 1234.
    return static_cast<std::int64_t>(util::clock::now() * 1000);
}

}  // namespace corvane::test
