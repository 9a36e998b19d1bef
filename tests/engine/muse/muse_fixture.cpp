/*
 * Gives a test its own simulator and a client pointed at it through PIVRA_MUSE_URL, and turns the
 * client's coroutines into blocking calls on the test's loop. The simulator starts first because
 * its address is what goes into the variable. Teardown runs the other way: session, client,
 * simulator, variable. Signing in plants a cookie over DevTools, so no login page is visited.
 */
#include "muse_fixture.hpp"

#include "util/clock.hpp"

#include <boost/json/serialize.hpp>

#include <stdlib.h>

namespace corvane::test {

namespace json = boost::json;

namespace {

// Parameters are built outside the coroutines: g++ 12 miscompiles braced initialiser lists
// inside them. See docs/DEVELOPING.md, coroutine pitfalls.
json::object cookie_for(const std::string& url, const std::string& value) {
    return {{"name", "muse_sid"}, {"value", value}, {"url", url}, {"httpOnly", true}};
}

json::object cookie_request(const std::string& account) {
    return {{"account", account}};
}

}  // namespace

boost::asio::awaitable<void> sign_in(engine::chrome::ChromeInstance& browser,
                                     musesim::Simulator& sim, std::string account) {
    const auto cookie = sim.control("sign-in", cookie_request(account)).at("value");
    const auto s = co_await browser.page_session("");
    co_await s->send("Network.setCookie",
                     cookie_for(sim.base_url() + "/", std::string(cookie.as_string())));
    co_await s->close();
}

boost::asio::awaitable<void> page_call(engine::muse::MuseClient& client, std::string expression,
                                       json::value& answer) {
    // `answer` is written only on success and is held by reference, so the caller keeps it alive
    // until the task is joined.
    answer = co_await client._js(std::move(expression));
}

void MuseBrowserTest::SetUp() {
    BrowserTest::SetUp();
    musesim::Options options;
    options.state_dir = install_ / "muse-sim";
    sim_ = std::make_unique<musesim::Simulator>(options);
    ::setenv("PIVRA_MUSE_URL", sim_->base_url().c_str(), 1);
    client_ = std::make_unique<engine::muse::MuseClient>(
        kAccount, workers_.get_executor(),
        [this](const std::string& line) { lines_.push_back(line); });
}

void MuseBrowserTest::TearDown() {
    // The session belongs to this test's loop.
    if (client_) run(client_->close());
    client_.reset();
    sim_.reset();
    ::unsetenv("PIVRA_MUSE_URL");
    BrowserTest::TearDown();
}

void MuseBrowserTest::start_browser(bool signed_in) {
    run(client_->chrome().start());
    if (signed_in) run(sign_in(client_->chrome(), *sim_, kAccount));
}

void MuseBrowserTest::scale_from_next_page_call(double factor) {
    // The scale changes when the client asks for the helper source. The previous source is
    // captured and still called, so a counter installed earlier, as in MuseOperations, keeps
    // counting.
    client_->set_helper_source([factor, source = client_->helper_source()] {
        util::clock::set_scale(factor);
        return source();
    });
}

void MuseBrowserTest::show(const std::string& path) {
    // Serialising makes the path a quoted JavaScript literal. A failed ASSERT leaves this method
    // but not the test that called it.
    ASSERT_EQ(js("window.__cv.goto(" + json::serialize(json::value(path)) + ")"), true) << path;
}

json::value MuseBrowserTest::control(const std::string& op, json::value body) const {
    return sim_->control(op, std::move(body));
}

void MuseBrowserTest::configure(json::object settings) const {
    // Overwrites a `name` given by the caller, so the settings go to this test's account.
    settings["name"] = kAccount;
    control("account", std::move(settings));
}

std::vector<json::object> MuseBrowserTest::logged(const std::string& op) const {
    return log_entries(*sim_, op);
}

json::value MuseBrowserTest::js(const std::string& expression, double timeout) {
    return run(client_->_js(expression, timeout));
}

std::string MuseBrowserTest::failure_of(const std::string& expression) {
    // Only CDPError becomes text; a timeout, for one, passes through to the test. The text for a
    // call that succeeded makes a comparison fail readably.
    try {
        js(expression);
    } catch (const engine::cdp::CDPError& error) {
        return error.what();
    }
    return "(no CDPError)";
}

std::string MuseBrowserTest::tab_address() {
    // Asks the session directly, not through _js, so the helper is not evaluated and a session
    // must already be attached.
    return std::string(run(client_->session()->evaluate("location.href")).as_string());
}

}  // namespace corvane::test
