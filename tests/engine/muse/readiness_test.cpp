/*
 * Drives the client's readiness check against a simulated Muse and compares how it ends with what
 * the account's state calls for. One table covers login, session and machine states, and another
 * covers the VPN step that runs as part of ensure_ready. The tests between them check that a
 * running browser is reused and that a zero time limit ends at once. The browser is started before
 * the client is asked, and page loads are counted from the simulator's log as differences.
 */
#include "muse_fixture.hpp"

#include "engine/muse/address.hpp"
#include "engine/muse/errors.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::muse::GenerationError;
using engine::muse::NotLoggedIn;
using ::testing::IsEmpty;

struct ReadyCase {
    const char* name;
    bool signed_in;
    const char* settings;   // the simulated account's settings, as JSON
    const char* ending;     // "ready", or the error's kind and text
    bool probes;            // whether the login probe may run
    double time_scale = 1;  // from the first look at the page on
};

// GoogleTest finds this by argument lookup and prints the row's name in failure messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const ReadyCase& c, std::ostream* out) {
    *out << c.name;
}

class EnsureReady : public MuseBrowserTest, public ::testing::WithParamInterface<ReadyCase> {
protected:
    // Flattens a return value and both kinds of exception into one string, so a table row can
    // state any outcome as plain text.
    std::string ending() {
        try {
            return run(client_->ensure_ready()).ready() ? "ready" : "not ready";
        } catch (const NotLoggedIn& error) {
            // This handler comes before the general one, so a lost login keeps its own prefix even
            // where it is also a GenerationError.
            return std::string("NotLoggedIn: ") + error.what();
        } catch (const GenerationError& error) {
            return std::string("GenerationError: ") + error.what();
        }
    }
};

TEST_P(EnsureReady, TellsWhyThePageIsNotReady) {
    const ReadyCase& c = GetParam();
    start_browser(c.signed_in);
    // The scale is armed here but applies only from the next page call, which leaves the browser
    // start at normal speed.
    scale_from_next_page_call(c.time_scale);
    configure(json::parse(c.settings).as_object());
    EXPECT_EQ(ending(), c.ending);
    if (std::string_view(c.ending) == "ready") {
        EXPECT_EQ(tab_address(), engine::muse::MUSE_URL());
    }
    // Only the absence of a probe is checked. Rows that allow one do not require it.
    if (!c.probes) {
        EXPECT_THAT(logged("auth"), IsEmpty());
    }
    // The lock has to be free after a throw as well as after a return, or the next caller would
    // wait forever.
    EXPECT_FALSE(client_->ready_lock.locked());
}

// The row name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores. The two rows that time out differ in the state they report: "starting"
// when the probe is answered, None when it gets a 503.
INSTANTIATE_TEST_SUITE_P(
    Muse, EnsureReady,
    ::testing::Values(
        ReadyCase{"Ready", true, "{}", "ready", false},
        ReadyCase{"LoginPage", false, "{}", "NotLoggedIn: Tài khoản chưa đăng nhập Muse", false},
        ReadyCase{"SessionOver", true, R"({"login":"expired"})",
                  "NotLoggedIn: Phiên đăng nhập Muse đã hết", true, 0.1},
        ReadyCase{"MachineWakesLate", true, R"({"vm":"asleep","wake_after":1.5})", "ready", true},
        ReadyCase{
            "MachineNeverWakes", true, R"({"vm":"asleep","wake_after":null})",
            "GenerationError: Máy ảo Muse chưa dậy sau 180 giây (trạng thái starting), thử lại sau",
            true, 0.1},
        // A service that is down must not mark the account logged out.
        ReadyCase{
            "ServiceDown", true, R"({"vm":"asleep","wake_after":null,"auth_http":503})",
            "GenerationError: Máy ảo Muse chưa dậy sau 180 giây (trạng thái None), thử lại sau",
            true, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

class Readiness : public MuseBrowserTest {};

TEST_F(Readiness, ReusesARunningBrowserWithoutNavigating) {
    start_browser();
    run(client_->ensure_ready());
    // Sending through the page itself creates a real conversation, whose id gives the tab an
    // address other than the start page.
    const auto sent = js("window.__cv.send('xin chào', [], null)");
    const std::string id(sent.at("sessionId").as_string());
    show("/thread/" + id);
    // Counted after the move to the thread, so any later growth would come from ensure_ready.
    const auto loads = logged("page").size();

    EXPECT_TRUE(run(client_->ensure_ready()).ready());
    EXPECT_EQ(tab_address(), sim_->base_url() + "/thread/" + id);
    EXPECT_EQ(logged("page").size(), loads);
    EXPECT_EQ(launches(), 1u);
}

TEST_F(Readiness, NoTimeLeftMeansNotLoggedInWithoutLooking) {
    start_browser();
    EXPECT_THROW(run(client_->wait_ready(0)), NotLoggedIn);
    // A null session shows that the call gave up before attaching to the page.
    EXPECT_EQ(client_->session(), nullptr);
}

struct VpnCase {
    const char* name;
    const char* state;  // what the VPN step answers; null: it fails
    std::vector<std::string> lines;
    std::size_t reloads;
};

void PrintTo(const VpnCase& c, std::ostream* out) {
    *out << c.name;
}

class TouchVpn : public MuseBrowserTest, public ::testing::WithParamInterface<VpnCase> {};

TEST_P(TouchVpn, RunsOncePerBrowserAndReloadsAPageItChanged) {
    const VpnCase& c = GetParam();
    start_browser();
    run(client_->ensure_ready());
    int calls = 0;
    std::string asked_location;
    // The VPN is switched on only after the first ensure_ready, so the step meets a page that is
    // already loaded and a reload can be told apart from the first load.
    client_->set_vpn(true, "random-us");
    engine::muse::VpnHooks hooks;
    // Joining both arguments lets the test see in asked_location that the setting and the account
    // each arrived.
    hooks.pick_location = [](std::string_view setting, std::string_view account) {
        return std::string(setting) + "/" + std::string(account);
    };
    hooks.ensure =
        [&](int port, engine::muse::LogFn,
            std::string location) -> asio::awaitable<std::pair<std::string, std::string>> {
        ++calls;
        asked_location = location;
        EXPECT_EQ(port, client_->chrome().port());
        // The thrown text must end up in the log line of the failed row, while ensure_ready still
        // reports ready.
        if (!c.state) throw Error("không có mạng");
        co_return std::pair<std::string, std::string>{c.state, "United States - Miami"};
    };
    client_->set_vpn_hooks(std::move(hooks));
    const auto loads = logged("page").size();

    // The second call must not repeat the step. That holds for the failed row too, where calls
    // also stays at 1.
    EXPECT_TRUE(run(client_->ensure_ready()).ready());
    EXPECT_TRUE(run(client_->ensure_ready()).ready());

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asked_location, std::string("random-us/") + kAccount);
    // The port is remembered whatever the step's outcome.
    EXPECT_EQ(client_->vpn_port(), client_->chrome().port());
    EXPECT_EQ(lines_, c.lines);
    EXPECT_EQ(logged("page").size() - loads, c.reloads);
}

// Only "turned_on" means the connection changed under the page, so only that row expects a reload;
// "on" and a failure leave the page as it is.
INSTANTIATE_TEST_SUITE_P(
    Muse, TouchVpn,
    ::testing::Values(
        VpnCase{"TurnedOn",
                "turned_on",
                {"[VPN] Touch VPN đang bật trong Chrome tài khoản (United States - Miami)"},
                1},
        VpnCase{"AlreadyOn",
                "on",
                {"[VPN] Touch VPN đang bật trong Chrome tài khoản (United States - Miami)"},
                0},
        VpnCase{"Failed",
                nullptr,
                {"[VPN] ⚠ Không bật được Touch VPN, chạy tiếp không VPN: không có mạng"},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test
