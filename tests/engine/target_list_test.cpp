/*
 * Checks the engine's HTTP calls to the DevTools endpoint against a fake browser: the target list,
 * the version record and the errors for a closed port and a bad status.
 */
#include "engine/cdp.hpp"
#include "engine/chrome.hpp"
#include "util/http_client.hpp"

#include "support/fake_devtools.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::cdp {
namespace {

using test::FakeDevTools;

TEST(TargetList, IsPassedOnAsTheBrowserGivesIt) {
    FakeDevTools browser;
    // The second target lacks the usual fields and has an unknown one, so filtering or filling in
    // entries would change the serialized text compared below.
    browser.set_targets({browser.page("A", "about:blank"), {{"id", "B"}, {"odd", true}}});
    const auto targets = list_targets(browser.port());
    EXPECT_EQ(boost::json::serialize(targets),
              R"([{"id":"A","type":"page","url":"about:blank","webSocketDebuggerUrl":")" +
                  browser.ws_url("/devtools/page/A") + R"("},{"id":"B","odd":true}])");
    EXPECT_THAT(browser.http_requests(), ::testing::ElementsAre("GET /json"));
}

TEST(TargetList, FailsAtOnceWhenNothingListens) {
    // The port was free a moment ago, so the connection should be refused rather than time out.
    EXPECT_THROW(list_targets(chrome::free_port()), util::http::HttpError);
}

TEST(VersionRecord, NamesTheBrowserWideTarget) {
    FakeDevTools browser;
    EXPECT_EQ(version_record(browser.port()).at("webSocketDebuggerUrl").as_string(),
              browser.ws_url("/devtools/browser/B"));
}

TEST(EndpointRequest, AnErrorStatusIsAnError) {
    FakeDevTools browser;
    try {
        // The fake answers 404 for paths it does not know; the error must carry that number and
        // not just be some failure.
        endpoint_request(browser.port(), "GET", "/json/unknown", 3);
        FAIL() << "no error";
    } catch (const util::http::HttpStatusError& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

}  // namespace
}  // namespace corvane::engine::cdp
