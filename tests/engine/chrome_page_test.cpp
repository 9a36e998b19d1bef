/*
 * Works with the pages of a running browser through ChromeInstance: picking the working tab,
 * evaluating scripts, moving the window and opening windows for the user. page_session takes a
 * hint about the address and gives a connected session, which the tests then use for scripts and
 * window commands. Tabs are opened and listed through the browser's own endpoint, so those checks
 * do not depend on the session being tested. USER_TABS links the parts: open_view puts its tabs
 * there, and page_session must then leave them alone.
 */
#include "engine/chrome.hpp"

#include "support/engine_env.hpp"
#include "support/origin_server.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using cdp::CDPError;
using cdp::CDPSession;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One running browser per test, hidden as the program starts it.
class BrowserPage : public test::BrowserTest {
protected:
    // From here on port() holds a value, which the helpers below read without checking.
    void SetUp() override {
        BrowserTest::SetUp();
        run(browser_.start());
    }

    // Opens a tab on `url` through the browser's own endpoint.
    void open_tab(const std::string& url) {
        // Chrome accepts /json/new only as a PUT request. The address follows the question mark as
        // it is, without escaping.
        cdp::endpoint_request(*browser_.port(), "PUT", "/json/new?" + url, 3);
    }

    // The value comes back as JSON text, so a string keeps its quotes: "about:blank" is compared
    // with them.
    std::string evaluate_text(const std::shared_ptr<CDPSession>& s, const std::string& script) {
        return json::serialize(run(s->evaluate(script)));
    }

    std::string error_of(const std::shared_ptr<CDPSession>& s, const std::string& script) {
        try {
            run(s->evaluate(script));
        } catch (const CDPError& error) {
            return error.what();
        }
        return "(no CDPError)";
    }

    // No target is named, so the browser answers for the window of the session's own tab.
    json::object bounds_of(const std::shared_ptr<CDPSession>& s) {
        return run(s->send("Browser.getWindowForTarget")).at("bounds").as_object();
    }

    // The browser's page targets: id -> address.
    std::map<std::string, std::string> pages() {
        std::map<std::string, std::string> found;
        // Kept in a variable because as_array() returns a reference into it. Looping over a
        // temporary would leave that reference dangling.
        const auto targets = cdp::list_targets(*browser_.port());
        for (const auto& entry : targets.as_array()) {
            const auto& target = entry.as_object();
            // The endpoint also lists targets that are not tabs, such as workers.
            if (target.at("type") != "page") continue;
            found[std::string(target.at("id").as_string())] = target.at("url").as_string();
        }
        return found;
    }

    ChromeInstance browser_{"0123456789ab"};
    test::OriginServer site_;
};

TEST_F(BrowserPage, WorkingTabIsTheOneWithTheHint) {
    open_tab(site_.url("/other"));
    open_tab(site_.url("/muse/thread"));
    // Three are the two tabs opened here and the one the browser started with. Opening is not
    // instant, so the list is polled.
    ASSERT_TRUE(test::eventually([&] { return pages().size() == 3; }));
    std::string wanted;
    for (const auto& [id, url] : pages()) {
        if (url == site_.url("/muse/thread")) wanted = id;
    }
    const auto s = run(browser_.page_session("/muse/"));
    EXPECT_EQ(s->ws_url,
              "ws://127.0.0.1:" + std::to_string(*browser_.port()) + "/devtools/page/" + wanted);
    run(s->close());
}

TEST_F(BrowserPage, EvaluateSettlesPromisesAndReportsTheFirstLineOfAThrow) {
    // A hint that matches no tab is not an error: a session on some working tab is still returned.
    const auto s = run(browser_.page_session("no such page"));
    EXPECT_EQ(evaluate_text(s, "new Promise(r => setTimeout(() => r({a: [1, 'ả']}), 50))"),
              R"({"a":[1,"ả"]})");
    EXPECT_EQ(evaluate_text(s, "undefined"), "null");
    // The doubled backslash reaches the page as \n, so the message has two lines there and only
    // the first may come back.
    EXPECT_EQ(error_of(s, "(() => { throw new Error('hỏng rồi\\ndòng hai'); })()"),
              "Error: hỏng rồi");
    EXPECT_EQ(error_of(s, "Promise.reject(new TypeError('từ chối'))"), "TypeError: từ chối");
    EXPECT_TRUE(s->alive());
    run(s->close());
}

TEST_F(BrowserPage, VisibilityMovesTheWindowAndKeepsItsSize) {
    const auto s = run(browser_.page_session(""));
    run(ChromeInstance::set_visible(s, true));
    EXPECT_EQ(json::serialize(bounds_of(s)),
              R"({"left":80,"top":40,"width":1280,"height":860,"windowState":"normal"})");

    // The inner run() finishes while the arguments are being built, so the window id is known
    // before the outer command starts.
    run(s->send("Browser.setWindowBounds",
                {{"windowId", run(s->send("Browser.getWindowForTarget")).at("windowId")},
                 {"bounds", {{"width", 900}, {"height", 700}}}}));
    // Hiding only moves the window: the size of 900 by 700 set just before must survive, while the
    // position becomes -3000, -3000.
    run(ChromeInstance::set_visible(s, false));
    const auto hidden = bounds_of(s);
    EXPECT_EQ(hidden.at("left"), -3000);
    EXPECT_EQ(hidden.at("top"), -3000);
    EXPECT_EQ(hidden.at("width"), 900);
    EXPECT_EQ(hidden.at("height"), 700);
    EXPECT_EQ(hidden.at("windowState"), "normal");
    run(s->close());
}

class WindowStates : public BrowserPage, public ::testing::WithParamInterface<const char*> {
protected:
    void put_in_state(const std::shared_ptr<CDPSession>& s) {
        run(s->send("Browser.setWindowBounds",
                    {{"windowId", run(s->send("Browser.getWindowForTarget")).at("windowId")},
                     {"bounds", {{"windowState", GetParam()}}}}));
    }
};

// The protocol does not accept a position together with the maximized or minimized state, so the
// window has to become normal before it can be moved.
TEST_P(WindowStates, BecomeNormalWhenShownOrHidden) {
    const auto s = run(browser_.page_session(""));
    put_in_state(s);
    run(ChromeInstance::set_visible(s, false));
    const auto hidden = bounds_of(s);
    EXPECT_EQ(hidden.at("windowState"), "normal");
    EXPECT_EQ(hidden.at("left"), -3000);
    // Hiding made the window normal, so the state is set again to give showing the same starting
    // point.
    put_in_state(s);
    run(ChromeInstance::set_visible(s, true));
    EXPECT_EQ(json::serialize(bounds_of(s)),
              R"({"left":80,"top":40,"width":1280,"height":860,"windowState":"normal"})");
    run(s->close());
}

INSTANTIATE_TEST_SUITE_P(States, WindowStates, ::testing::Values("maximized", "minimized"));

// There is nothing to compare: run() passes exceptions on, so the test fails if either call
// throws. Both a closed session and a null pointer have to be accepted.
TEST_F(BrowserPage, VisibilityOnAGoneSessionIsQuiet) {
    const auto s = run(browser_.page_session(""));
    run(s->close());
    run(ChromeInstance::set_visible(s, true));
    run(ChromeInstance::set_visible(nullptr, false));
}

TEST_F(BrowserPage, UserWindowsAreNeverTheWorkingTab) {
    const auto working = run(browser_.page_session(""));
    run(browser_.open_view(site_.url("/thread/1")));
    run(browser_.open_view(site_.url("/thread/2")));

    ASSERT_EQ(USER_TABS.size(), 2u);
    // A new tab may be listed before it has its final address, so this is polled. The list is
    // sorted by id and not by opening time, hence the comparison as sets, and the size check rules
    // out duplicates.
    EXPECT_TRUE(test::eventually([&] {
        std::vector<std::string> shown;
        for (const auto& [id, url] : pages()) {
            if (USER_TABS.contains(id)) shown.push_back(url);
        }
        return shown.size() == 2 && std::set<std::string>(shown.begin(), shown.end()) ==
                                        std::set{site_.url("/thread/1"), site_.url("/thread/2")};
    }));
    EXPECT_THAT(USER_SESSIONS, IsEmpty());  // no proxy log-in: their sessions were closed

    // Even asked for their address, the next working session stays on the working tab.
    const auto again = run(browser_.page_session("/thread/"));
    EXPECT_EQ(evaluate_text(again, "location.href"), R"("about:blank")");
    run(again->close());
    run(working->close());
}

TEST_F(BrowserPage, UserWindowsOpenOnScreen) {
    run(browser_.open_view(site_.url("/thread/1")));
    // One window was opened, so the first entry is that window.
    const auto id = *USER_TABS.begin();
    const auto version = cdp::version_record(*browser_.port());
    // This session belongs to the browser as a whole and not to a tab, so the window query below
    // has to name its target.
    auto whole =
        std::make_shared<CDPSession>(std::string(version.at("webSocketDebuggerUrl").as_string()));
    run(whole->connect());
    const auto window = run(whole->send("Browser.getWindowForTarget", {{"targetId", id}}));
    EXPECT_EQ(json::serialize(window.at("bounds")),
              R"({"left":80,"top":40,"width":1280,"height":860,"windowState":"normal"})");
    run(whole->close());
}

}  // namespace
}  // namespace corvane::engine::chrome
