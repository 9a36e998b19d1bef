// The guides list from an endpoint of the test's own, kept for offline use, and outside links
// handed to a test desktop.
#include "api/guide_routes.hpp"
#include "api/http/replies.hpp"
#include "db/store.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_desktop.hpp"
#include "support/server_fixture.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const json::value kDocument = json::parse(
    R"({"guides": [{"title": "Bắt đầu", "url": "https://example.org/1"}, {"title": "Ghép"}],)"
    R"( "updated": "2026-01-02"})");

// A desktop whose calls wait until the test lets them go, as a helper that hangs does.
class HangingDesktop final : public platform::Desktop {
public:
    void show_file(const fs::path&) override { hang(); }
    void open_folder(const fs::path&) override { hang(); }
    void open_url(const std::string&) override { hang(); }

    // Waits until `count` calls are hanging; false when a minute passed first.
    bool wait_for_hanging(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return hanging_ >= count; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    void hang() {
        std::unique_lock lock(mutex_);
        ++hanging_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t hanging_ = 0;
    bool let_go_ = false;
};

class Guides : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        endpoint_.handle([this](const test::Received&) {
            std::lock_guard lock(mutex_);
            return reply_;
        });
    }
    void TearDown() override {
        ServerTest::TearDown();
        util::clock::set_scale(1);
    }

    // Serves the routes with the guides at `url` (the test's endpoint when empty) and the
    // desktop given (the recording one when none), beside a plain route that reads the store.
    void start(std::string url = "", platform::Desktop* desktop = nullptr) {
        if (url.empty()) url = endpoint_.url("/api/pivra_guides.php");
        App app;
        app.startup = []() -> boost::asio::awaitable<void> { co_return; };
        app.shutdown = []() -> boost::asio::awaitable<void> { co_return; };
        add_guide_routes(app.router, {{url, cache()}, desktop ? *desktop : desktop_});
        app.router.add("GET", "/api/store", PlainHandler([](Request&) {
                           return json_reply(db::one("SELECT 1 AS one")->integer("one"));
                       }));
        serve(std::move(app));
    }
    void endpoint_answers(int status, std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = {status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
    // The endpoint sends a fresh document a byte every `gap`: a thousand of them.
    void endpoint_trickles(std::chrono::milliseconds gap) {
        std::lock_guard lock(mutex_);
        const std::string padding(1000, 'x');
        reply_ = {200, {}, R"({"guides": [], "padding": ")" + padding + "\"}"};
        reply_.trickle = gap;
    }
    std::string guides() const {
        const auto reply = client().get("/api/guides");
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
    fs::path cache() const { return p().DATA / "guides.json"; }
    // The data folder's entries, to see that no temporary file stays behind.
    std::vector<std::string> data_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(p().DATA))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::LoopbackServer endpoint_;
    test::RecordingDesktop desktop_;

private:
    std::mutex mutex_;
    test::Reply reply_;
};

const std::string kFreshAnswer =
    R"({"guides":[{"title":"Bắt đầu","url":"https://example.org/1"},{"title":"Ghép"}],)"
    R"("offline":false})";
const std::string kCachedAnswer =
    R"({"guides":[{"title":"Bắt đầu","url":"https://example.org/1"},{"title":"Ghép"}],)"
    R"("offline":true})";

TEST_F(Guides, AFreshListIsAnsweredAndKeptWhole) {
    start();
    const auto before = data_entries();
    endpoint_answers(200, json::serialize(kDocument));
    EXPECT_EQ(guides(), kFreshAnswer);
    const auto request = endpoint_.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/pivra_guides.php");
    EXPECT_EQ(request.header("User-Agent"), "PivraVideoZelbar/0.3.22");
    // The whole document, non-ASCII as it is, and nothing else left in the data folder.
    EXPECT_EQ(test::read_file(cache()), util::json_text(kDocument, util::kJsonUnicode));
    EXPECT_NE(test::read_file(cache()).find("Bắt đầu"), std::string::npos);
    auto expected = before;
    expected.push_back("guides.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(data_entries(), expected);

    // A document without a list: an empty fresh one, and the cache holds that document.
    endpoint_answers(200, R"({"news": "none"})");
    EXPECT_EQ(guides(), R"({"guides":[],"offline":false})");
    EXPECT_EQ(test::read_file(cache()), R"({"news": "none"})");
}

TEST_F(Guides, AFailedFetchAnswersTheCachedListOffline) {
    start();
    endpoint_answers(200, json::serialize(kDocument));
    ASSERT_EQ(guides(), kFreshAnswer);
    const std::string kept = test::read_file(cache());
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {500, R"({"guides": []})"}, {200, "not json"}, {200, "{\"guides\": [\"\xff\"]}"}}) {
        endpoint_answers(status, body);
        EXPECT_EQ(guides(), kCachedAnswer) << body;
        EXPECT_EQ(test::read_file(cache()), kept) << body;
    }
    // A document that is no record is kept, and has no list to give.
    endpoint_answers(200, "[1, 2]");
    EXPECT_EQ(guides(), R"({"guides":[],"offline":true})");
}

TEST_F(Guides, NoEndpointAndNoUsableCacheGiveAnEmptyListOffline) {
    start("http://127.0.0.1:1/api/pivra_guides.php");
    EXPECT_EQ(guides(), R"({"guides":[],"offline":true})");
    test::write_file(cache(), "{broken");
    EXPECT_EQ(guides(), R"({"guides":[],"offline":true})");
    test::write_file(cache(), json::serialize(kDocument));
    EXPECT_EQ(guides(), kCachedAnswer);
}

// A link that the desktop would not open never reaches the page, where it would be a link's
// address; the cache still keeps the document as it came.
TEST_F(Guides, OnlyWebLinksReachThePage) {
    start();
    const std::string document =
        R"j({"guides": [{"title": "a", "url": "javascript:alert(1)"},)j"
        R"( {"title": "b", "url": "HTTPS://example.org/b"},)"
        R"( {"title": "c", "url": "file:///etc/passwd"}, {"title": "d", "url": " https://x.org"},)"
        R"( {"title": "e", "url": 5}, {"title": "f"}, "text"]})";
    const std::string cleaned =
        R"({"guides":[{"title":"a","url":""},{"title":"b","url":"HTTPS://example.org/b"},)"
        R"({"title":"c","url":""},{"title":"d","url":""},{"title":"e","url":""},{"title":"f"},)"
        R"("text"],"offline":)";
    endpoint_answers(200, document);
    EXPECT_EQ(guides(), cleaned + "false}");
    EXPECT_EQ(json::parse(test::read_file(cache())), json::parse(document));
    endpoint_answers(500, "");
    EXPECT_EQ(guides(), cleaned + "true}");
}

// The fetch waits at most its 10 seconds in all, however steadily the endpoint trickles.
TEST_F(Guides, ATricklingEndpointGivesTheKeptListOnceTheDeadlineHasPassed) {
    start();
    test::write_file(cache(), json::serialize(kDocument));
    util::clock::set_scale(0.3);
    endpoint_trickles(100ms);
    EXPECT_EQ(guides(), kCachedAnswer);
    EXPECT_EQ(test::read_file(cache()), json::serialize(kDocument));
}

// Outside calls that hang, twenty at once, hold no thread that the store's routes need.
TEST_F(Guides, HangingOutsideLinksLeaveThePlainRoutesAnswering) {
    HangingDesktop desktop;
    start("", &desktop);
    std::vector<std::future<test::HttpReply>> opening;
    for (int i = 0; i < 20; ++i) {
        opening.push_back(std::async(std::launch::async, [this] {
            return client().post("/api/open-url", R"({"url": "https://example.org"})");
        }));
    }
    EXPECT_TRUE(desktop.wait_for_hanging(16));
    auto store = std::async(std::launch::async, [this] { return client().get("/api/store"); });
    EXPECT_EQ(store.wait_for(60s), std::future_status::ready);
    desktop.let_go();
    EXPECT_EQ(store.get().body, "1");
    for (auto& reply : opening)
        EXPECT_EQ(reply.get().body, R"({"ok":true})");
}

TEST_F(Guides, ACacheThatCannotBeWrittenKeepsTheFreshList) {
    start();
    fs::create_directories(cache() / "in the way");
    const auto before = data_entries();
    endpoint_answers(200, json::serialize(kDocument));
    EXPECT_EQ(guides(), kFreshAnswer);
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_EQ(data_entries(), before);
}

TEST_F(Guides, OnlyWebAddressesGoToTheDesktop) {
    start();
    // The longest address handed to a browser; one byte more is refused, and so is one that no
    // command line would hold (128 KiB).
    const std::string longest = "https://example.org/" + std::string(65536 - 20, 'a');
    const std::vector<std::string> opened = {"https://example.org/a?b=1", "HTTP://EXAMPLE.ORG",
                                             "hTtPs://vi.wikipedia.org/wiki/Việt_Nam", longest};
    for (const auto& url : opened) {
        const auto reply =
            client().post("/api/open-url", json::serialize(json::object{{"url", url}}));
        EXPECT_EQ(reply.body, R"({"ok":true})") << url.substr(0, 80);
    }
    std::vector<std::string> refused = {
        "example.org",          "ftp://example.org",       "javascript:alert(1)",
        " https://example.org", "https://example.org/a b", "https://example.org/\ta",
        "https://a\nb",         "https://a\x7f",           "https://a\u00a0b",
        "https://a\u2028b",     "http:/example.org"};
    refused.push_back(longest + "a");
    refused.push_back("https://example.org/" + std::string(128 * 1024, 'a'));
    for (const auto& url : refused) {
        const auto reply =
            client().post("/api/open-url", json::serialize(json::object{{"url", url}}));
        EXPECT_EQ(reply.status, 400) << url.substr(0, 80);
        EXPECT_EQ(reply.body, R"({"detail":"Link không hợp lệ"})") << url.substr(0, 80);
    }
    EXPECT_EQ(client().post("/api/open-url", "{}").status, 422);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& url : opened)
        expected.emplace_back("url", url);
    EXPECT_EQ(desktop_.calls(), expected);
}

}  // namespace
}  // namespace corvane::api
