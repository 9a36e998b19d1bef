/*
 * Drives a launched browser through a proxy and checks the log-in from both ends: challenges_
 * counts what the browser reports, and site_ records what reached the origin server. A typical
 * case starts the proxy, starts the browser with its credentials, takes a tab, attaches the
 * counter and then loads a page. The counter must be attached before the load, since it sees only
 * later events. It does not answer challenges; the session from page_session does that by itself.
 */
#include "engine/chrome.hpp"

#include "support/engine_env.hpp"
#include "support/origin_server.hpp"
#include "support/tinyproxy.hpp"
#include "util/clock.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using cdp::CDPSession;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

json::object navigation_to(const std::string& url) {
    return {{"url", url}};
}

// Navigates the tab and waits until a document has loaded there; gives its address and title.
asio::awaitable<std::string> load(std::shared_ptr<CDPSession> s, std::string url) {
    // Both parameters are taken by value, so the coroutine holds its own copies across every
    // suspension.
    co_await s->send("Page.navigate", navigation_to(url));
    // 300 tries with pauses of 0.05 s give a page about 15 s at the normal clock scale.
    for (int attempt = 0; attempt < 300; ++attempt) {
        // The script yields an empty text until the page is ready. Without the about:blank test,
        // the tab's blank start page, which is already complete, would be taken for the result.
        const auto state = co_await s->evaluate(
            "document.readyState === 'complete' && location.href !== 'about:blank'"
            " ? location.href + ' ' + document.title : ''");
        if (state.is_string() && !state.get_string().empty())
            co_return std::string(state.get_string());
        co_await util::clock::sleep(0.05);
    }
    // A timeout gives a text and not an error: cases that compare the result fail on it, and cases
    // that expect no page can ignore it.
    co_return "(nothing loaded)";
}

class ProxyLogIn : public test::BrowserTest {
protected:
    // The working session of a browser started with this proxy.
    std::shared_ptr<CDPSession> working_session(const test::Tinyproxy& proxy, std::string username,
                                                std::string password) {
        run(browser_.start(
            ProxyRecord{"127.0.0.1", proxy.port(), std::move(username), std::move(password)}));
        return run(browser_.page_session(""));
    }

    // Counts the log-in challenges the browser reports, per request.
    void count_challenges(CDPSession& s) {
        s.on("Fetch.authRequired", [this](const json::object& event) {
            const auto& challenge = event.at("authChallenge").as_object();
            // The key is the source, a blank and the request id, so cases can match on the prefix
            // "Proxy " or "Server " while repeats of one request add up.
            ++challenges_[std::string(challenge.at("source").as_string()) + " " +
                          std::string(event.at("requestId").as_string())];
        });
    }

    ChromeInstance browser_{"0123456789ab"};
    test::OriginServer site_;
    std::map<std::string, int> challenges_;
};

TEST_F(ProxyLogIn, PagesLoadThroughTheProxyWithItsLogIn) {
    test::Tinyproxy proxy(test::Tinyproxy::Login{"khach", "mat-khau"});
    const auto s = working_session(proxy, "khach", "mat-khau");
    count_challenges(*s);
    EXPECT_EQ(run(load(s, site_.url("/trang"))), site_.url("/trang") + " xin chào");
    // Has to stop the case when it fails, because front() on an empty list is undefined.
    ASSERT_THAT(site_.requests(), Not(IsEmpty()));
    // The Via header naming tinyproxy proves that the request did not go to the site directly.
    EXPECT_THAT(site_.requests().front().headers.at("via"), ::testing::HasSubstr("tinyproxy"));
    // The proxy keeps the log-in to itself.
    for (const auto& request : site_.requests()) {
        EXPECT_FALSE(request.headers.contains("proxy-authorization"));
    }
    run(s->close());
}

TEST_F(ProxyLogIn, AWrongPasswordGetsNowhere) {
    test::Tinyproxy proxy(test::Tinyproxy::Login{"khach", "dung"});
    const auto s = working_session(proxy, "khach", "sai");
    count_challenges(*s);
    run(load(s, site_.url("/trang")));
    // Shows that the proxy really challenged the browser; otherwise the empty request list below
    // could just mean that nothing was tried.
    EXPECT_THAT(challenges_, Contains(::testing::Key(::testing::StartsWith("Proxy "))));
    EXPECT_THAT(site_.requests(), IsEmpty());
    run(s->close());
}

TEST_F(ProxyLogIn, AProxyThatKeepsRefusingIsAnsweredThreeTimesPerRequest) {
    // Unlike tinyproxy, which answers a wrong log-in with 401, this one challenges again.
    test::OriginServer refusing(test::OriginServer::Role::refusing_proxy);
    run(browser_.start(ProxyRecord{"127.0.0.1", refusing.port(), "khach", "sai"}));
    const auto s = run(browser_.page_session(""));
    count_challenges(*s);
    run(load(s, site_.url("/trang")));
    ASSERT_THAT(challenges_, Not(IsEmpty()));
    for (const auto& [request, count] : challenges_) {
        EXPECT_EQ(count, 4) << request << ": three answers with the log-in, then a refusal";
    }
    // Counts only requests carrying the log-in. The page's first request goes without it and three
    // more follow with it, so four challenges go with a count of 3. A proxy sees the full address
    // as target, hence the lookup by site_.url("/trang") and not by "/trang".
    std::map<std::string, int> with_log_in;
    for (const auto& request : refusing.requests()) {
        if (request.headers.contains("proxy-authorization")) ++with_log_in[request.target];
    }
    // The browser may send requests of its own through the proxy too; the page's is the one here.
    EXPECT_EQ(with_log_in[site_.url("/trang")], 3);
    EXPECT_THAT(site_.requests(), IsEmpty());
    run(s->close());
}

TEST_F(ProxyLogIn, WithoutAUserNameNothingIsPaused) {
    test::Tinyproxy proxy;
    const auto s = working_session(proxy, "", "");
    // Any paused request would put an entry into challenges_, which has to stay empty: without a
    // user name the Fetch domain is not enabled.
    s->on("Fetch.requestPaused", [this](const json::object&) { ++challenges_["paused"]; });
    EXPECT_EQ(run(load(s, site_.url("/trang"))), site_.url("/trang") + " xin chào");
    EXPECT_THAT(site_.requests().front().headers.at("via"), ::testing::HasSubstr("tinyproxy"));
    EXPECT_THAT(challenges_, IsEmpty());
    run(s->close());
}

TEST_F(ProxyLogIn, ASitesOwnLogInNeverGetsTheProxyCredentials) {
    test::Tinyproxy proxy(test::Tinyproxy::Login{"khach", "bi-mat"});
    const auto s = working_session(proxy, "khach", "bi-mat");
    count_challenges(*s);
    run(load(s, site_.url("/secret")));
    // The source "Server" tells the site's own challenge from the proxy's, and shows that /secret
    // did ask for a log-in.
    EXPECT_THAT(challenges_, Contains(::testing::Key(::testing::StartsWith("Server "))));
    for (const auto& request : site_.requests()) {
        EXPECT_FALSE(request.headers.contains("authorization")) << request.target;
    }
    run(s->close());
}

TEST_F(ProxyLogIn, UserWindowsKeepAnsweringTheProxy) {
    test::Tinyproxy proxy(test::Tinyproxy::Login{"khach", "mat-khau"});
    run(browser_.start(ProxyRecord{"127.0.0.1", proxy.port(), "khach", "mat-khau"}));
    run(browser_.open_view(site_.url("/thread/1")));
    // Guards the dereference of begin() on the next line.
    ASSERT_EQ(USER_SESSIONS.size(), 1u);
    // These are references into the global map, so the session stays owned by it. It is not closed
    // here; the base TearDown drops it.
    const auto& [id, kept] = *USER_SESSIONS.begin();
    EXPECT_TRUE(USER_TABS.contains(id));
    EXPECT_TRUE(kept->alive());
    // A link the user follows there goes through the proxy too.
    EXPECT_EQ(run(load(kept, site_.url("/thread/2"))), site_.url("/thread/2") + " xin chào");
    // A set, because the browser may also ask for addresses other than the two pages. The site
    // sees targets as paths, without the host.
    std::set<std::string> seen;
    for (const auto& request : site_.requests())
        seen.insert(request.target);
    EXPECT_TRUE(seen.contains("/thread/1"));
    EXPECT_TRUE(seen.contains("/thread/2"));
}

}  // namespace
}  // namespace corvane::engine::chrome
