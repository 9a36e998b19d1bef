/*
 * Checks which tab page_session picks, and which DevTools commands it sends while setting up a
 * session, against a fake endpoint instead of a launched browser. SetUp points the ChromeInstance
 * at the fake's port; a case then sets the target list, asks for a session, and compares the
 * chosen id or the requests and commands the fake recorded. Ids in USER_TABS mark tabs that must
 * not be picked. That set is global, and EngineTest's constructor empties it, so a case can fill
 * it without undoing it afterwards.
 */
#include "engine/chrome.hpp"

#include "support/engine_env.hpp"
#include "support/fake_devtools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::engine::chrome {
namespace {

namespace json = boost::json;
using test::FakeDevTools;
using ::testing::ElementsAre;

// page_session against a fake browser endpoint, whose target list each case sets.
class PageSession : public test::EngineTest {
protected:
    void SetUp() override { browser_.set_port(server_.port()); }

    // The id of the target whose session page_session gave.
    std::string chosen(std::string_view hint) {
        const auto session = run(browser_.page_session(hint));
        run(session->close());
        const auto& url = session->ws_url;
        // The target id is whatever follows the last slash: an address ending in
        // "/devtools/page/B" gives "B".
        return url.substr(url.rfind('/') + 1);
    }

    json::object target(const std::string& id, const std::string& type, const std::string& url) {
        // Starts from the fake's ordinary page entry and overwrites only the type, so a refusal
        // can only be due to the type.
        auto entry = server_.page(id, url);
        entry["type"] = type;
        return entry;
    }

    FakeDevTools server_;
    ChromeInstance browser_{"0123456789ab"};
};

struct ChoiceCase {
    const char* name;
    std::vector<std::string> pages;  // "<id> <url>"
    std::vector<std::string> user_tabs;
    std::string hint;
    std::string chosen;
};

class Choice : public PageSession, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, TakesTheFirstPageWithTheHintElseTheFirstPage) {
    const auto& c = GetParam();
    // This worker stands first in the list and its address contains the hint of every case below,
    // so each case also shows that a target which is not a page is passed over even when it
    // matches.
    json::array targets{target("W", "service_worker", "https://muse.example/sw.js")};
    for (const auto& page : c.pages) {
        const auto blank = page.find(' ');
        targets.push_back(server_.page(page.substr(0, blank), page.substr(blank + 1)));
    }
    server_.set_targets(std::move(targets));
    USER_TABS.insert(c.user_tabs.begin(), c.user_tabs.end());
    EXPECT_EQ(chosen(c.hint), c.chosen);
}

// In second_has_hint the match B wins over the earlier A. In user_windows_are_passed_over the only
// match, A, is in USER_TABS, so the choice falls back to the first page left, B, although it lacks
// the hint.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(ChoiceCase{"second_has_hint",
                                 {"A https://other.example/", "B https://muse.example/thread/1"},
                                 {},
                                 "muse.example",
                                 "B"},
                      ChoiceCase{"no_hint_anywhere",
                                 {"A https://other.example/", "B about:blank"},
                                 {},
                                 "muse.example",
                                 "A"},
                      ChoiceCase{"hint_is_case_sensitive",
                                 {"A about:blank", "B https://MUSE.example/"},
                                 {},
                                 "muse.example",
                                 "A"},
                      ChoiceCase{"user_windows_are_passed_over",
                                 {"A https://muse.example/thread/1", "B about:blank"},
                                 {"A"},
                                 "muse.example",
                                 "B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageSession, OpensABlankTabWhenEveryPageIsAUserWindow) {
    server_.set_targets({server_.page("A", "https://muse.example/"),
                         target("X", "background_page", "chrome-extension://x/bg.html")});
    USER_TABS.insert("A");
    const std::string id = chosen("muse.example");
    // The order matters: the list is read, a blank tab is requested because nothing qualifies, the
    // list is read again, and only then is the new tab's socket opened.
    EXPECT_THAT(server_.http_requests(), ElementsAre("GET /json", "PUT /json/new?about:blank",
                                                     "GET /json", "GET /devtools/page/" + id));
    EXPECT_NE(id, "A");
}

TEST_F(PageSession, FailsWhenNoPageEverQualifies) {
    server_.set_targets({});
    USER_TABS.insert("NEW0");  // the tab the fake opens is taken too
    // Opening a tab does not help here, so the search has to end with an Error instead of handing
    // out a tab of the user's.
    EXPECT_THROW(run(browser_.page_session("x")), Error);
}

struct ProxyCase {
    const char* name;
    std::optional<ProxyRecord> proxy;
    std::vector<std::string> methods;
};

class FetchDomain : public PageSession, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(FetchDomain, IsSetUpOnlyForAUserName) {
    server_.set_targets({server_.page("A", "about:blank")});
    browser_.set_proxy(GetParam().proxy);
    // Called for its side effects; the id is dropped. The session is already closed when the
    // recorded methods are compared.
    chosen("x");
    EXPECT_EQ(server_.methods(), GetParam().methods);
}

// The user name alone decides: a password without one ("ignored") adds no command, while "u" with
// an empty password still adds Fetch.enable.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchDomain,
    ::testing::Values(ProxyCase{"no_proxy", std::nullopt, {"Emulation.setFocusEmulationEnabled"}},
                      ProxyCase{"no_user_name",
                                ProxyRecord{"127.0.0.1", 3128, "", "ignored"},
                                {"Emulation.setFocusEmulationEnabled"}},
                      ProxyCase{"user_name",
                                ProxyRecord{"127.0.0.1", 3128, "u", ""},
                                {"Emulation.setFocusEmulationEnabled", "Fetch.enable"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageSession, FetchIsEnabledForEveryRequestWithAuthentication) {
    server_.set_targets({server_.page("A", "about:blank")});
    browser_.set_proxy(ProxyRecord{"127.0.0.1", 3128, "u", "p"});
    chosen("x");
    // Index 1 is the second command, after the focus emulation at index 0, hence id 2. Comparing
    // raw text pins the key order and spacing as well as the values.
    EXPECT_EQ(server_.raw_commands().at(1),
              R"({"id": 2, "method": "Fetch.enable", "params": {"handleAuthRequests": true, )"
              R"("patterns": [{"urlPattern": "*"}]}})");
}

TEST_F(PageSession, FocusEmulationThatFailsDoesNotMatter) {
    FakeDevTools refusing([](FakeDevTools::Peer& peer, const json::object& command) {
        peer.fail(command.at("id").to_number<std::int64_t>(), {{"message", "not here"}});
    });
    refusing.set_targets({refusing.page("A", "about:blank")});
    // Replaces the port that SetUp took from server_.
    browser_.set_port(refusing.port());
    const auto session = run(browser_.page_session("x"));
    EXPECT_TRUE(session->alive());
    run(session->close());
}

TEST_F(PageSession, OnlyWebPagesOpenInUserWindows) {
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings",
                                  "http://example.com/", "ftp://127.0.0.1/", "not a url"}) {
        EXPECT_THROW(run(browser_.open_view(url)), ValidationError) << url;
    }
    // An empty request log shows that the address is judged before the browser is contacted at
    // all.
    EXPECT_THAT(server_.http_requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace corvane::engine::chrome
