/*
 * Checks how the client carries a call to the tab: when it attaches, when it evaluates the helper
 * again, when it makes a new session and when it lets a failure stand. Several tests make a
 * trivial call first to obtain a session, disturb one thing, then compare client_->session() with
 * the earlier pointer to see whether the client reconnected. Time is scaled down only after the
 * session exists, so that opening keeps its full time limits.
 */
#include "muse_fixture.hpp"

#include "engine/cdp.hpp"
#include "engine/muse/address.hpp"
#include "util/clock.hpp"
#include "util/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane::test {
namespace {

namespace json = boost::json;
using engine::cdp::CDPError;
using engine::muse::BROWSER_CLOSED;

class PageCalls : public MuseBrowserTest {
protected:
    // A second tab on `url`, loaded, as a browser left by an earlier run would have it.
    void open_loaded_tab(const std::string& url) {
        // The DevTools endpoint for a new tab wants PUT and takes the address as the whole query
        // string.
        engine::cdp::endpoint_request(*client_->chrome().port(), "PUT", "/json/new?" + url, 3);
        ASSERT_TRUE(eventually([&] {
            const auto targets = engine::cdp::list_targets(*client_->chrome().port());
            for (const auto& target : targets.as_array()) {
                if (target.at("url") == json::value(url)) return true;
            }
            return false;
        }));
    }
};

TEST_F(PageCalls, FirstCallAttachesToTheMuseTabOfARunningBrowser) {
    start_browser();
    open_loaded_tab(engine::muse::MUSE_URL());
    // Starting the browser and opening a tab attach nothing; the session comes with the first page
    // call.
    ASSERT_EQ(client_->session(), nullptr);
    // The page may still be loading: a call made then may fail, a later one gets through.
    json::value path;
    EXPECT_TRUE(eventually([&] {
        try {
            path = js("window.__cv.path()");
        } catch (const CDPError&) {
            return false;
        }
        return path == json::value("/thread/new");
    }));
    ASSERT_NE(client_->session(), nullptr);
    EXPECT_EQ(tab_address(), engine::muse::MUSE_URL());
    // One launch shows that the call joined the running browser instead of starting another.
    EXPECT_EQ(launches(), 1u);
}

TEST_F(PageCalls, AnOperationWithoutAValueGivesNull) {
    start_browser();
    // `void 0` is undefined, which JSON cannot express, so the client hands back null.
    EXPECT_TRUE(js("void 0").is_null());
    // ensure_ready() was not called, so the tab is not on the service's page and path() answers
    // "blank".
    EXPECT_EQ(js("window.__cv.path()"), json::value("blank"));
}

TEST_F(PageCalls, BrowserGoneFailsEveryCallAndTheStateSaysWhy) {
    start_browser();
    js("1");
    run(client_->shutdown());
    EXPECT_EQ(client_->session(), nullptr);
    // Two attempts, because the first failure must not leave a session behind or bring the browser
    // back for the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(failure_of("window.__cv.path()"), BROWSER_CLOSED);
        EXPECT_EQ(client_->session(), nullptr);
    }
    // state() does not throw here: it returns the reason in `error` with its three flags false.
    const auto state = run(client_->state());
    EXPECT_EQ(state.error, BROWSER_CLOSED);
    EXPECT_FALSE(state.connected || state.hasChat || state.loginPage);
}

struct HelperFailure {
    const char* name;
    int failures;       // evaluations of the helper that throw
    const char* error;  // the call's error; null: the call succeeds
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const HelperFailure& c, std::ostream* out) {
    *out << c.name;
}

class HelperThrows : public PageCalls, public ::testing::WithParamInterface<HelperFailure> {};

// The helper gets two evaluations per call. With one failure, the first throws, the second returns
// the real helper and the call succeeds. With two, both throw and the call fails with the second
// error. Either way the count is 2 and the session stays.
TEST_P(HelperThrows, OnALiveSessionIsEvaluatedOnceMoreOnTheSameSession) {
    start_browser();
    js("1");
    const auto session = client_->session();
    std::atomic<int> evaluations{0};
    const int failures = GetParam().failures;
    client_->set_helper_source([&evaluations, failures] {
        const int n = ++evaluations;
        // The thrown message has a second line, while the expected text ends at "hỏng lần 2", so
        // this also checks that only the first line is reported.
        if (n <= failures)
            return "throw new Error('hỏng lần " + std::to_string(n) + "\\nchi tiết')";
        return std::string(engine::muse::page_helper_text());
    });
    if (GetParam().error) {
        EXPECT_EQ(failure_of("window.__cv.path()"), GetParam().error);
    } else {
        EXPECT_EQ(js("window.__cv.path()"), json::value("blank"));
    }
    EXPECT_EQ(evaluations.load(), 2);
    EXPECT_EQ(client_->session(), session);
    EXPECT_TRUE(session->alive());
}

INSTANTIATE_TEST_SUITE_P(Page, HelperThrows,
                         ::testing::Values(HelperFailure{"Once", 1, nullptr},
                                           HelperFailure{"Twice", 2, "Error: hỏng lần 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageCalls, AHelperThatNeverAnswersTimesOutWithoutReconnecting) {
    start_browser();
    js("1");
    const auto session = client_->session();
    // This promise never settles, so the evaluation can end only by its time limit. A timeout is
    // not taken for a dead session, hence the same pointer afterwards.
    client_->set_helper_source([] { return std::string("new Promise(() => {})"); });
    util::clock::set_scale(0.05);
    EXPECT_THROW(js("window.__cv.path()"), util::TimeoutError);
    EXPECT_EQ(client_->session(), session);
}

TEST_F(PageCalls, AnOperationThatThrowsIsNotRepeated) {
    start_browser();
    js("window.__calls = 0");
    // The page counts before it throws, so a repeated evaluation would leave 2 in window.__calls.
    EXPECT_EQ(failure_of("(() => { window.__calls += 1; throw new Error('lỗi trang'); })()"),
              "Error: lỗi trang");
    EXPECT_EQ(js("window.__calls"), json::value(1));
}

TEST_F(PageCalls, ATabSentToTheLoginHostIsFollowedThereAndBroughtBack) {
    start_browser();
    run(client_->ensure_ready());
    util::clock::set_scale(0.2);
    control("navigate", json::object{{"account", kAccount}, {"to", "login"}});
    // The page hears it at its next look at the machine and leaves for another site.
    const std::string login = "http://login.localhost:" + std::to_string(sim_->port()) + "/login";
    // state() has to keep working while the tab moves to another site, so it is polled until it
    // reports the login page.
    EXPECT_TRUE(eventually([&] {
        const auto state = run(client_->state());
        return state.loginPage && !state.hasChat;
    }));
    // A prefix is compared, which lets the login address carry more after its path.
    EXPECT_TRUE(tab_address().starts_with(login)) << tab_address();
    // The session is still good: opening takes the tab back to the service.
    EXPECT_TRUE(run(client_->ensure_ready()).ready());
    EXPECT_EQ(tab_address(), engine::muse::MUSE_URL());
}

TEST_F(PageCalls, CallsThatFindTheSessionDeadTogetherShareOneNewSession) {
    start_browser();
    js("1");
    const auto old = client_->session();
    run(old->close());
    // Both calls find the session dead. Were each to reconnect on its own, the later
    // reconnection would close the session the earlier call had just made.
    run([&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        json::value ignored;
        auto first = util::spawn_task(executor, page_call(*client_, "1", ignored));
        // Runs beside `first` on the same loop. `ignored` lives in this coroutine's frame, so
        // `first` is joined before the frame ends.
        co_await client_->_js("2");
        co_await first.join();
        EXPECT_EQ(first.error(), nullptr);
    }());
    ASSERT_NE(client_->session(), old);
    EXPECT_TRUE(client_->session()->alive());
    // Tabs are counted as well as sessions: a second reconnection that opened its own tab would
    // give 2 here.
    std::size_t pages = 0;
    const auto targets = engine::cdp::list_targets(*client_->chrome().port());
    for (const auto& target : targets.as_array())
        pages += target.at("type") == json::value("page") ? 1 : 0;
    EXPECT_EQ(pages, 1u);
}

}  // namespace
}  // namespace corvane::test
