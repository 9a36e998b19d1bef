// The local API of a development build: the page, the language, the static folder with its
// file answers, the status, activity log and project routes, and the store's routes while the
// guides endpoint is slow.
#include "api/local_api.hpp"
#include "api/lifecycle.hpp"
#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "support/idle_services.hpp"
#include "support/loopback_server.hpp"
#include "support/server_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

// A log line's text, or a JSON string itself.
std::string text_of(const boost::json::value& v) {
    const auto& s = v.is_object() ? v.at("text").as_string() : v.as_string();
    return std::string(s.data(), s.size());
}

// Holds __LANG__ once and __VER__ twice. They are filled in when the page is served at "/", while
// /index.html returns this text unchanged.
const std::string kPage =
    "<html lang=\"__LANG__\"><link href=\"/style.css?v=__VER__\">"
    "<script type=\"module\" src=\"/main.js?v=__VER__\"></script></html>";

class LocalApi : public test::ServerTest {
protected:
    // The files and their times are in place before serve(), and the services are built before
    // make_app(), which is handed their runner and tasks. A test that changes a file later relies
    // on the server reading it again.
    void SetUp() override {
        ServerTest::SetUp();
        const fs::path folder = p().STATIC;
        fs::create_directories(folder / "lib");
        write_file(folder / "index.html", kPage);
        write_file(folder / "style.css", "body{}");
        write_file(folder / "main.js", "import \"./lib/api.js\";");
        write_file(folder / "lib" / "api.js", "export const api = {};");
        write_file(folder / "logo.png", "\x89PNG");
        // In the folder, but not an interface file.
        write_file(folder / "notes.txt", "plain");
        // Lies next to the static folder, not in it, as the target of the paths that try to climb
        // out.
        write_file(folder.parent_path() / "secret.txt", "secret");
        // The letters repeat every 26 bytes, so slices from nearby offsets differ: byte 990 is 'c'
        // and byte 995 is 'h'. A range cut at the wrong place therefore shows in the body.
        std::string clip(1000, '\0');
        for (std::size_t i = 0; i < clip.size(); ++i)
            clip[i] = static_cast<char>('a' + i % 26);
        write_file(folder / "icon.png", clip);
        set_mtime("style.css", 1'700'000'000);
        set_mtime("main.js", 1'700'000'100);
        // The imported module is the newest of the three, so a page stamp that took it into
        // account would read 1700000200.
        set_mtime("lib/api.js", 1'700'000'200);
        services_.emplace(runtime().loop);
        serve(make_app({services_->runner, services_->tasks, runtime().workers.get_executor(),
                        runtime().frames.get_executor()}));
    }

    // The file clock may count from another epoch than Unix time, hence the conversion. Call this
    // after writing a file, since writing sets its time to the present.
    void set_mtime(const std::string& name, std::int64_t seconds) {
        const auto time = std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds(std::chrono::seconds(seconds)));
        fs::last_write_time(p().STATIC / name, time);
    }

    // Optional because it needs the loop of the runtime, so it can only be built once the base
    // set-up has run.
    std::optional<test::IdleServices> services_;
};

TEST_F(LocalApi, ThePageCarriesItsStampAndLanguage) {
    const auto page = client().get("/");
    EXPECT_EQ(page.status, 200);
    // The newest of the two stamped files: the modules they import are revalidated instead.
    EXPECT_EQ(page.body,
              "<html lang=\"vi\"><link href=\"/style.css?v=1700000100\">"
              "<script type=\"module\" src=\"/main.js?v=1700000100\"></script></html>");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_NE(page.header("Content-Security-Policy")->find("script-src 'self'"), std::string::npos);

    // Now the style sheet is the newer file. The stamp follows whichever of the two is newest and
    // is worked out again without a restart.
    set_mtime("style.css", 1'800'000'000);
    EXPECT_NE(client().get("/").body.find("?v=1800000000"), std::string::npos);
}

TEST_F(LocalApi, TheLanguageIsEnglishOnlyForExactlyEn) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::string lang;  // of the page afterwards
    };
    // The cases share one server and run in order, so lang is the state left by all cases so far.
    // After "en" was accepted, the refused "fr" must leave the page English.
    const std::vector<Case> cases{
        {R"({"lang":"EN"})", 400, R"({"detail":"lang"})", "vi"},
        {R"({"lang":"en"})", 200, R"({"ok":true})", "en"},
        {R"({"lang":"fr"})", 400, R"({"detail":"lang"})", "en"},
        {R"({"lang":"vi"})", 200, R"({"ok":true})", "vi"},
        {R"({"language":"en"})", 422,
         R"({"detail":[{"loc":["body","lang"],"msg":"Thiếu trường bắt buộc","type":"missing"}]})",
         "vi"},
    };
    for (const auto& c : cases) {
        const auto reply = client().post("/api/lang", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        EXPECT_NE(client().get("/").body.find("lang=\"" + c.lang + "\""), std::string::npos)
            << c.body;
    }
    // Written straight to the store, past the check of the route: a stored value that is not
    // exactly "en" still gives the Vietnamese page.
    db::set_setting("lang", "EN");
    EXPECT_NE(client().get("/").body.find("lang=\"vi\""), std::string::npos);
}

TEST_F(LocalApi, APageThatCannotBeStampedIsTheCatchAllError) {
    // The stamp needs the time of main.js, so without that file the page can't be built. The
    // answer is a JSON error, not a page with an empty stamp.
    fs::remove(p().STATIC / "main.js");
    const auto reply = client().get("/");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json().at("ok"), false);
}

// The body is compared whole, so a refusal must be exactly the JSON 404 and carry nothing of the
// file.
struct FileCase {
    std::string target;
    int status;
    std::string type;
    std::string body;
};

TEST_F(LocalApi, TheStaticFolderAnswersTheInterfaceFilesOnly) {
    // A query does not change which file is served. notes.txt exists and is still refused, as are
    // a folder, an encoded slash and a "." segment, even where the path would lead to a real file.
    // The rest try to climb out with plain, encoded and backslash forms, or put a zero byte before
    // a valid name.
    const std::vector<FileCase> cases{
        {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/style.css?v=123", 200, "text/css; charset=utf-8", "body{}"},
        {"/main.js", 200, "application/javascript", "import \"./lib/api.js\";"},
        {"/lib/api.js", 200, "application/javascript", "export const api = {};"},
        {"/logo.png", 200, "image/png", "\x89PNG"},
        {"/index.html", 200, "text/html; charset=utf-8", kPage},
        {"/notes.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/lib", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/lib/", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/lib%2fapi.js", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/lib/./api.js", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/missing.css", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/sub/missing/deeper.js", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/../secret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/%2e%2e/secret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/lib/%2E%2E/%2e%2e/secret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/..%2fsecret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/..%5csecret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/sub\\..\\..\\secret.txt", 404, "application/json", R"({"detail":"Not Found"})"},
        {"/%00style.css", 404, "application/json", R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // A static address exists for reading only, so posting to it is 405 and not 404.
    EXPECT_EQ(client().post("/style.css", "{}").status, 405);
}

TEST_F(LocalApi, AModuleIsRevalidatedAndAChangedOneArrivesNew) {
    const auto first = client().get("/lib/api.js");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    // Without an ETag this becomes an empty string, and the 304 check below then reports the
    // failure.
    const std::string etag = first.header("ETag").value_or("");
    const auto current = client().get("/lib/api.js", {{"If-None-Match", etag}});
    EXPECT_EQ(current.status, 304);
    EXPECT_EQ(current.header("Cache-Control"), "no-cache");

    write_file(p().STATIC / "lib" / "api.js", "export const api = { changed: true };");
    // The time is set by hand after the write, moving from ...200 to ...300, so the result does
    // not depend on the clock at the moment of the test.
    set_mtime("lib/api.js", 1'700'000'300);
    const auto changed = client().get("/lib/api.js", {{"If-None-Match", etag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "export const api = { changed: true };");

    // The stamped address changes with the file, so it may be kept.
    EXPECT_EQ(client().get("/main.js?v=1700000100").header("Cache-Control"), "max-age=86400");
}

TEST_F(LocalApi, FileAnswersServeRangesAndRevalidation) {
    const auto whole = client().get("/icon.png");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 1000u);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    // value() throws when the header is missing, which ends the test before the cases are built on
    // an empty validator.
    const std::string etag = whole.header("ETag").value();
    const std::string modified = whole.header("Last-Modified").value();

    struct Case {
        std::string name;
        test::HttpClient::Headers headers;
        int status;
        std::string range;  // Content-Range
        std::string body;
    };
    // The file has 1000 bytes, numbered 0 to 999. An end past the file is cut back, so 998-5000
    // gives two bytes; a start at 1000 or a suffix of zero matches nothing and is 416. Backwards,
    // multiple and foreign-unit ranges are ignored and the whole file is sent with 200. A stale
    // If-Range also drops the range, as the caller's earlier part belongs to another state of the
    // file.
    const std::vector<Case> cases{
        {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", whole.body.substr(0, 10)},
        {"open end", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", whole.body.substr(990)},
        {"suffix", {{"Range", "bytes=-5"}}, 206, "bytes 995-999/1000", whole.body.substr(995)},
        {"end past the file",
         {{"Range", "bytes=998-5000"}},
         206,
         "bytes 998-999/1000",
         whole.body.substr(998)},
        {"start past the file", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", ""},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, "bytes */1000", ""},
        {"backwards", {{"Range", "bytes=9-2"}}, 200, "", whole.body},
        {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 200, "", whole.body},
        {"other unit", {{"Range", "items=0-1"}}, 200, "", whole.body},
        {"matching If-Range",
         {{"Range", "bytes=0-1"}, {"If-Range", etag}},
         206,
         "bytes 0-1/1000",
         whole.body.substr(0, 2)},
        {"stale If-Range", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "", whole.body},
        {"current ETag", {{"If-None-Match", etag}}, 304, "", ""},
        {"one of several ETags", {{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
        {"stale ETag", {{"If-None-Match", "\"x\""}}, 200, "", whole.body},
        {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
        {"modified since",
         {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}},
         200,
         "",
         whole.body},
    };
    for (const auto& c : cases) {
        const auto reply = client().get("/icon.png", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // A missing Content-Range reads as an empty string, so the same comparison also checks
        // that whole and 304 answers do not carry one.
        EXPECT_EQ(reply.header("Content-Range").value_or(""), c.range) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }

    // HEAD announces the length that GET would send, but without a body.
    const auto head = client().send("HEAD", "/icon.png");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(head.body, "");
}

TEST_F(LocalApi, LargeFilesArriveWhole) {
    // 9 MiB plus 17 bytes is 9437201, which is no multiple of a usual buffer size, so the last
    // piece is a short one. The pattern repeats every 251 bytes and does not line up with
    // power-of-two blocks, so a lost, repeated or swapped block changes the content.
    std::string big(9 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 % 251);
    write_file(p().STATIC / "favicon.png", big);
    const auto reply = client().get("/favicon.png");
    EXPECT_EQ(reply.status, 200);
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
    EXPECT_TRUE(reply.body == big);
    const auto tail = client().get("/favicon.png", {{"Range", "bytes=300000-"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == big.substr(300000));
}

TEST_F(LocalApi, TheReadyLineIsWrittenBeforeTheFirstAnswer) {
    const auto logs = client().get("/api/logs").json().at("logs").as_array();
    // The ready line is the only entry, so the request that reads the log has not added one of its
    // own.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(text_of(logs[0]), ready_line());
    EXPECT_EQ(ready_line(), "[HỆ THỐNG] Pivra Video Zelbar v0.3.22 đã sẵn sàng.");
}

TEST_F(LocalApi, StatusCountsTasksByStatus) {
    // With no tasks, counts is an empty object; statuses are not listed with zeros.
    EXPECT_EQ(client().get("/api/status").body,
              R"({"version":"0.3.22","dispatching":false,"active":0,"counts":{}})");
    const std::string project = db::q("SELECT id FROM projects")[0].text("id");
    int seq = 0;
    for (const char* status : {"queued", "done", "done", "error"}) {
        // The rows go straight into the store and not through a route, so each keeps the status
        // given here.
        db::x(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
            "updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
            {db::new_id(), project, ++seq, "image", "p", "9:16", status, 1.0, 1.0});
    }
    const auto status = client().get("/api/status").json().as_object();
    EXPECT_EQ(status.at("counts"), (boost::json::object{{"done", 2}, {"error", 1}, {"queued", 1}}));
    const auto projects = client().get("/api/projects").json().at("projects").as_array();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(text_of(projects[0].at("name")), "Mặc định");
    // The project's n covers its tasks of every status: 1 queued, 2 done and 1 error make 4.
    EXPECT_EQ(projects[0].at("n"), 4);
}

TEST_F(LocalApi, TheLogFeedComesInPagesAfterSince) {
    const auto before = client().get("/api/logs").json().at("logs").as_array();
    // The id of the newest line before the test writes its own, so the ready line stays out of the
    // pages below.
    const auto since = before.back().at("id").as_int64();
    for (int i = 0; i < 301; ++i)
        db::log("dòng " + std::to_string(i));
    const auto first =
        client().get("/api/logs?since=" + std::to_string(since)).json().at("logs").as_array();
    ASSERT_EQ(first.size(), 300u);
    EXPECT_EQ(text_of(first.front()), "dòng 0");
    const auto last_id = first.back().at("id").as_int64();
    const auto rest =
        client().get("/api/logs?since=" + std::to_string(last_id)).json().at("logs").as_array();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(text_of(rest[0]), "dòng 300");
    // last_id + 1 is the id of the final line, and nothing follows it.
    EXPECT_TRUE(client()
                    .get("/api/logs?since=" + std::to_string(last_id + 1))
                    .json()
                    .at("logs")
                    .as_array()
                    .empty());
    const auto invalid = client().get("/api/logs?since=abc");
    EXPECT_EQ(invalid.status, 422);
    // The error names where the bad value was, the query parameter since, and not just that there
    // was one.
    EXPECT_EQ(invalid.json().at("detail").at(0).at("loc"), (boost::json::array{"query", "since"}));
}

// The whole API with its guides endpoint trickling a byte every 100 ms, for minutes.
class SlowGuides : public LocalApi {
protected:
    // The endpoint and the variable must be ready before the base set-up, which makes the API. The
    // variable is cleared again right after, so fixtures set up later in the same process don't
    // inherit the address.
    void SetUp() override {
        endpoint_.emplace();
        // 3000 steps of 100 ms last 300 seconds, far longer than the fetches are allowed to wait.
        const test::Reply trickling = test::trickling_reply(3000, "{}", 100ms);
        endpoint_->handle([trickling](const test::Received&) { return trickling; });
        // Read once, when the API is made.
        ::setenv("PIVRA_GUIDES_URL", endpoint_->url("/guides").c_str(), 1);
        LocalApi::SetUp();
        ::unsetenv("PIVRA_GUIDES_URL");
    }
    // The endpoint goes first, so fetches still waiting on it can end before the server is torn
    // down. The clock scale reaches beyond this test and has to be put back to 1. Resetting an
    // endpoint that the test has already dropped does nothing.
    void TearDown() override {
        endpoint_.reset();
        util::clock::set_scale(1);
        LocalApi::TearDown();
    }

    // Optional so that a test can take the endpoint away while requests are waiting on it.
    std::optional<test::LoopbackServer> endpoint_;
};

// Twenty guides fetches waiting on the endpoint (the guides screen reloaded while it is slow)
// leave the routes that read the store answering.
TEST_F(SlowGuides, TheStoreRoutesAnswerWhileGuidesFetchesWait) {
    // The fetch's 10 seconds become 30: the fetches are surely still waiting when the store's
    // routes have answered.
    util::clock::set_scale(3);
    std::vector<std::future<test::HttpReply>> fetches;
    for (int i = 0; i < 20; ++i) {
        fetches.push_back(
            std::async(std::launch::async, [this] { return client().get("/api/guides"); }));
    }
    // Goes on before all 20 have arrived, as some fetches may be held back before they reach the
    // endpoint.
    EXPECT_TRUE(endpoint_->wait_for_requests(16));
    const std::vector<std::string> targets = {"/api/projects", "/api/settings"};
    std::vector<std::future<test::HttpReply>> replies;
    for (const auto& target : targets) {
        replies.push_back(
            std::async(std::launch::async, [this, target] { return client().get(target); }));
    }
    // The wait is bounded and its result only stored. Calling get() here could block for as long
    // as the endpoint trickles if a route were stuck.
    std::vector<bool> answered;
    for (auto& reply : replies)
        answered.push_back(reply.wait_for(60s) == std::future_status::ready);
    // Counted before the endpoint is dropped, because that is what ends the fetches. Waiting zero
    // seconds only asks whether a fetch is done, and each one that is not adds 1.
    std::size_t still_fetching = 0;
    for (auto& fetch : fetches)
        still_fetching += fetch.wait_for(0s) == std::future_status::timeout;
    // The endpoint goes away: every fetch ends, offline, and whatever waited is answered.
    endpoint_.reset();
    // By now nothing is held up by the endpoint, so get() returns even for a route that was too
    // slow, and the stored flag reports it.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_TRUE(answered[i]) << targets[i];
        EXPECT_EQ(replies[i].get().status, 200) << targets[i];
    }
    // All 20 must still have been waiting; otherwise the store routes could have answered after
    // the load was gone, and the test would show nothing.
    EXPECT_EQ(still_fetching, fetches.size());
    for (auto& fetch : fetches)
        EXPECT_EQ(fetch.get().body, R"({"guides":[],"offline":true})");
}

}  // namespace
}  // namespace corvane::api
