// The media browser's routes on the whole local API with the fake Muse: the account list,
// account access and its refusals, the checks that come before any page call, the message a
// send builds, and the address a conversation opens at.
#include "allmedia/conversation_routes.hpp"
#include "allmedia/media_browser.hpp"
#include "allmedia/media_cache.hpp"
#include "allmedia/media_files.hpp"
#include "allmedia/save_route.hpp"
#include "engine/muse/address.hpp"
#include "support/png.hpp"
#include "task_api_fixture.hpp"
#include "util/files.hpp"
#include "worker/naming.hpp"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <set>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The plain tests call the allmedia helpers directly, mostly from tables of inputs and expected
// results. The AllMediaRoutes tests send HTTP requests through get_json and post_json, which check
// the status and hand back the parsed body. What a route did behind its reply is then read from
// the fake Muse: its recorded calls, the messages it was sent and the views it opened. Accounts
// have to be added before the request that names them, and the refusal tests depend on some ids
// having no account.
TEST(AllMediaPageCalls, ArgumentsKeepLettersAndEscapeWhatJsonMust) {
    EXPECT_EQ(allmedia::_q(std::string("Đã xong")), "\"Đã xong\"");
    // The expected text is a raw literal, so its backslashes are really in the output: the quote,
    // the backslash and the line break each become a two-character escape.
    EXPECT_EQ(allmedia::_q(std::string("a\"b\\c\n")), R"("a\"b\\c\n")");
    // A parsed value is written with a space after each colon and comma, which differs from the
    // compact form that Boost's own serializer gives.
    EXPECT_EQ(allmedia::_q(json::parse(R"({"a":[1,"ô"]})")), R"({"a": [1, "ô"]})");
    // Both the id and the title become quoted JavaScript strings. Without the escape, the quote in
    // x"y would end the first argument early and change the call.
    EXPECT_EQ(allmedia::session_op_expression("rename", "x\"y", "Tên mới"),
              R"(window.__cv.renameSession("x\"y", "Tên mới"))");
}

TEST(AllMediaPageCalls, EachOperationHasItsExpression) {
    // Pin and unpin share one page function and differ in its boolean. Operation names are
    // compared exactly, so a capital letter or a trailing space matches nothing and gives no
    // expression. A title is passed each time, and the operations listed here leave it out.
    const struct {
        const char* op;
        const char* expression;
    } cases[] = {
        {"delete", R"(window.__cv.deleteSession("s1"))"},
        {"pin", R"(window.__cv.pinSession("s1", true))"},
        {"unpin", R"(window.__cv.pinSession("s1", false))"},
        {"seen", R"(window.__cv.markSeen("s1"))"},
        {"cancel", R"(window.__cv.cancel("s1"))"},
        {"Delete", ""},
        {"rename ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allmedia::session_op_expression(c.op, "s1", "t"), c.expression) << c.op;
}

TEST(AllMediaPageCalls, HistoryLimitStaysBetween20And500) {
    // Values outside the range move to the nearer end: 5 and -3 become 20, 10000 becomes 500. The
    // ends themselves pass unchanged.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{5, 20},    {20, 20},     {200, 200},
                                                           {500, 500}, {10000, 500}, {-3, 20}};
    for (const auto& [given, sent] : cases)
        EXPECT_EQ(allmedia::bounded_limit(given), sent) << given;
}

TEST(AllMediaAccess, PreparesAfter120SecondsOrWhenTheSessionDied) {
    // The age has to exceed 120 seconds: 1000 - 880 = 120 still counts as prepared, 1000 - 879 =
    // 121 does not. A dead session overrides the age, so a page prepared 10 seconds ago is
    // prepared again.
    const struct {
        double now;
        std::optional<double> ready_at;
        bool alive;
        bool prepares;
    } cases[] = {
        {1000, std::nullopt, true, true},  // never prepared: time 0
        {1000, 880, true, false},          // exactly 120 s
        {1000, 879, true, true},           // 121 s
        {1000, 990, false, true},          // the window closed meanwhile
        {1000, 990, true, false},
    };
    for (const auto& c : cases) {
        // The age in the failure message treats a missing time as 0, in the same way as the rule
        // being tested.
        EXPECT_EQ(allmedia::_needs_preparation(c.now, c.ready_at, c.alive), c.prepares)
            << c.now - c.ready_at.value_or(0) << " " << c.alive;
    }
}

TEST(AllMediaCache, ExtensionsAreShortLowerCaseRunsOfLettersAndDigits) {
    // The query is cut off first, so a.tar?x=y.png gives .tar and not .png. The dot must then
    // stand in the last path part and not at its start, which rules out dir.d/file and .hidden.
    // What follows it must be short and made of letters and digits; a colon, a space or eleven
    // letters lead to .bin.
    const std::pair<const char*, const char*> cases[] = {
        {"/workspace/outputs/IMG.PNG?v=2", ".png"},
        {"/workspace/outputs/clip.mp4", ".mp4"},
        {"C:\\out\\a.JPG", ".jpg"},
        {"/workspace/outputs/noext", ".bin"},
        {"/workspace/.hidden", ".bin"},
        {"/workspace/..a.webp", ".webp"},
        {"/workspace/dir.d/file", ".bin"},
        {"/workspace/a.tar?x=y.png", ".tar"},
        {"/workspace/a.p:ng", ".bin"},
        {"/workspace/a.abcdefghijk", ".bin"},
        {"/workspace/a.ab cd", ".bin"},
        {"/workspace/a.", ".bin"},
        {"", ".bin"},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(allmedia::cache_extension(path), extension) << path;
}

TEST(AllMediaCache, OpenChromeAddressesEncodeTheIdAsOneSegment) {
    ::setenv("PIVRA_MUSE_URL", "http://muse.localhost:7070", 1);
    EXPECT_EQ(allmedia::thread_address(""), "http://muse.localhost:7070/");
    EXPECT_EQ(allmedia::thread_address("0f8e2a4c-1b3d"),
              "http://muse.localhost:7070/thread/0f8e2a4c-1b3d");
    // Left as they are, the slash, question mark and hash would begin a new segment, a query and a
    // fragment. The letter é takes two escapes because it is two bytes in UTF-8.
    EXPECT_EQ(allmedia::thread_address("a/b?c#d é"),
              "http://muse.localhost:7070/thread/a%2Fb%3Fc%23d%20%C3%A9");
    ::unsetenv("PIVRA_MUSE_URL");
}

TEST(AllMediaFiles, ThumbnailWidthsNamesAndFrameSeeks) {
    // The width is held between 120 and 720: 50 is raised to 120, 2000 is lowered to 720, and 360
    // stays.
    const std::pair<std::int64_t, int> widths[] = {{50, 120}, {120, 120}, {360, 360}, {2000, 720}};
    for (const auto& [w, width] : widths)
        EXPECT_EQ(allmedia::thumb_width(w), width) << w;
    // The thumbnail lies beside its source and carries the width in its name, so thumbnails of
    // different widths do not overwrite each other.
    EXPECT_EQ(allmedia::thumb_file("/c/0a1b.mp4", 360), fs::path("/c/0a1b_t360.jpg"));
    // A time before the start becomes 0, and the rest is rounded to three decimals, so 1.23456
    // gives 1.235.
    const std::pair<double, const char*> seeks[] = {
        {-3, "0.000"}, {0, "0.000"}, {2.5, "2.500"}, {1.23456, "1.235"}};
    for (const auto& [t, seek] : seeks)
        EXPECT_EQ(allmedia::frame_seek(t), seek) << t;
}

TEST(AllMediaFiles, SavedNamesFromLabelsAndPaths) {
    // The index counts from 0 but the name counts from 1 with at least two digits, so 0 gives 01
    // and 99 gives 100. Text after the last dot of a label is dropped, accents are removed, and
    // runs of other characters become one underscore. A label with no usable letters, such as 日本語,
    // falls back to media. The long label is cut right after its underscore, which loses the b.
    const struct {
        std::size_t index;
        const char* label;
        const char* path;
        const char* ext;
        const char* name;
    } cases[] = {
        {0, "Ảnh đẹp.png", "/o/x.png", ".png", "20250102_070809_01_Anh_dep.png"},
        {1, "clip", "/o/y.mp4", ".mp4", "20250102_070809_02_clip.mp4"},
        {8, "", "/workspace/outputs/banh-mochi.png", ".png", "20250102_070809_09_banh_mochi.png"},
        {99, "pic.2 final", "/o/z.png", ".png", "20250102_070809_100_pic.png"},
        {0, "★☆!!", "/o/z.png", ".png", "20250102_070809_01_media.png"},
        {0, "日本語", "/o/z.png", ".png", "20250102_070809_01_media.png"},
        {0, "", "/workspace/outputs/noext", ".bin", "20250102_070809_01_noext.bin"},
        {0, "a/b.c/d.png", "/o/z.png", ".png", "20250102_070809_01_a_b_c_d.png"},
        {0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b", "/o/z.png", ".png",
         "20250102_070809_01_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allmedia::saved_name("20250102_070809", c.index, c.label, c.path, c.ext), c.name)
            << c.label;
    }
}

TEST(AllMediaFiles, NumberedNamesAndTakenOnes) {
    // Number 1 means the plain name. From 2 on, the number goes before the last extension, so
    // b.tar.gz becomes b.tar_2.gz. A dot in a folder name or at the start of a file name begins no
    // extension, and the number then goes at the end.
    const std::tuple<const char*, int, const char*> cases[] = {
        {"a.mp4", 1, "a.mp4"},       {"a.mp4", 2, "a_2.mp4"}, {"a", 3, "a_3"},
        {".hidden", 2, ".hidden_2"}, {"x.y/b", 2, "x.y/b_2"}, {"x\\b.tar.gz", 2, "x\\b.tar_2.gz"},
    };
    for (const auto& [name, n, numbered] : cases)
        EXPECT_EQ(util::files::numbered_name(name, n), numbered) << name << " " << n;

    const auto dir = fs::path(::testing::TempDir()) / "am-save-copy";
    // Files left by an earlier run would hold names and shift the numbers expected below.
    fs::remove_all(dir);
    fs::create_directories(dir / "x_2.png");  // a folder holds the name too
    util::files::write_whole(dir / "x.png", "old");
    util::files::write_whole(dir / "src", "new");
    // x.png is held by a file and x_2.png by a folder, so the third name is the first free one.
    EXPECT_EQ(allmedia::_save_copy(dir / "src", dir, "x.png"), dir / "x_3.png");
    // The file that already had the name keeps its content; a save never writes over it.
    EXPECT_EQ(util::files::read_whole(dir / "x.png"), "old");
    EXPECT_EQ(util::files::read_whole(dir / "x_3.png"), "new");
    // A link holds its name too, even one that leads nowhere.
    fs::create_symlink(dir / "nowhere", dir / "x_4.png");
    // x_3.png now exists from the first copy, and x_4.png is the link. A check that follows links,
    // as fs::exists does, would report the dangling link as absent and pick the fourth name.
    EXPECT_EQ(allmedia::_save_copy(dir / "src", dir, "x.png"), dir / "x_5.png");
    EXPECT_TRUE(fs::is_symlink(dir / "x_4.png"));
    // A source that cannot be read leaves nothing; no copy is left under a temporary name.
    EXPECT_THROW(allmedia::_save_copy(dir / "missing", dir, "x.png"), fs::filesystem_error);
    std::set<std::string> left;
    // A directory is walked in no fixed order, so the names are gathered in a set before they are
    // compared.
    for (const auto& entry : fs::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{"src", "x.png", "x_2.png", "x_3.png", "x_4.png", "x_5.png"}));
    fs::remove_all(dir);
}

TEST(AllMediaFiles, VideosToMergeByTheirWholePath) {
    // Case does not matter, but the path is taken literally: in contrast to cache_extension, no
    // query is cut off, so e.mp4?v=2 is not counted as a video. An extension on a folder does not
    // count either.
    const std::pair<const char*, bool> cases[] = {
        {"/o/a.mp4", true},      {"/o/B.MOV", true},  {"/o/c.webm", true},    {"/o/d.png", false},
        {"/o/e.mp4?v=2", false}, {"/o.mp4/f", false}, {"C:\\o\\g.Mp4", true},
    };
    for (const auto& [path, video] : cases)
        EXPECT_EQ(worker::counts_as_video(path), video) << path;
}

class AllMediaRoutes : public TaskApiTest {
protected:
    json::value get_json(const std::string& target, int status = 200) const {
        const auto reply = client().get(target);
        // EXPECT lets the helper go on after a wrong status, so the failure shows the target and
        // the body, and the caller still gets the parsed reply to compare.
        EXPECT_EQ(reply.status, status) << target << " " << reply.body;
        return reply.json();
    }
    json::value post_json(const std::string& target, const json::value& body,
                          int status = 200) const {
        const auto reply = post(target, body);
        EXPECT_EQ(reply.status, status) << target << " " << reply.body;
        return reply.json();
    }
    // This fits refusals whose detail is a text. The detail of a 422 is an array of entries, on
    // which as_string would throw, so that test reads it directly.
    static std::string detail(const json::value& reply) {
        return std::string(reply.at("detail").as_string());
    }
};

TEST_F(AllMediaRoutes, AccountsListsEveryAccountInOrderWithItsStatus) {
    EXPECT_EQ(get_json("/api/am/accounts"), json::parse(R"({"accounts":[]})"));
    const auto second = add_account("Bình", {{"status", "logged_out"}, {"enabled", 0}});
    const auto first = add_account("Ánh", {{"status", "ok"}});
    // The account added later is moved to the front, so the expected order can come from seq but
    // not from the order of insertion.
    db::x("UPDATE accounts SET seq=0 WHERE id=?", {first});
    // Boost compares objects without regard to key order but arrays element by element, so this
    // fixes the order of the accounts and not that of their fields. The disabled, logged-out
    // account is listed as well.
    EXPECT_EQ(get_json("/api/am/accounts"),
              json::parse(R"({"accounts":[{"id":")" + first +
                          R"(","name":"Ánh","status":"ok","enabled":1},{"id":")" + second +
                          R"(","name":"Bình","status":"logged_out","enabled":0}]})"));
}

TEST_F(AllMediaRoutes, AnUnknownAccountIsNotFoundOnEveryRoute) {
    const json::object who{{"account_id", "nobody"}, {"session_id", "s1"}};
    EXPECT_EQ(detail(get_json("/api/am/sessions?account_id=nobody", 404)),
              "Không có tài khoản này");
    EXPECT_EQ(detail(get_json("/api/am/history?account_id=nobody&session_id=s1", 404)),
              "Không có tài khoản này");
    EXPECT_EQ(detail(get_json("/api/am/media?account_id=nobody&path=/a.png", 404)),
              "Không có tài khoản này");
    json::object op = who;
    op["op"] = "pin";
    EXPECT_EQ(detail(post_json("/api/am/session", op, 404)), "Không có tài khoản này");
    EXPECT_EQ(detail(post_json("/api/am/delete_turn",
                               {{"account_id", "nobody"}, {"message_id", "m1"}}, 404)),
              "Không có tài khoản này");
    EXPECT_EQ(detail(post_json("/api/am/send", {{"account_id", "nobody"}, {"text", "chào"}}, 404)),
              "Không có tài khoản này");
    EXPECT_EQ(detail(get_json("/api/am/thumb?account_id=nobody&path=/a.mp4", 404)),
              "Không có tài khoản này");
    const json::object media{{"account_id", "nobody"}, {"path", "/a.mp4"}};
    for (const char* route : {"/api/am/localize", "/api/am/frame"})
        EXPECT_EQ(detail(post_json(route, media, 404)), "Không có tài khoản này") << route;
    // These two routes take a list of items, each with its own account, where the routes above
    // take one account for the whole request.
    for (const char* route : {"/api/am/save", "/api/am/merge"}) {
        EXPECT_EQ(detail(post_json(route, {{"items", json::array{media, media}}}, 404)),
                  "Không có tài khoản này")
            << route;
    }
    // This route differs from the others: it answers 400, with the reason placed behind its own
    // prefix.
    EXPECT_EQ(detail(post_json("/api/am/open_chrome", who, 400)),
              "Không mở được Chrome: Tài khoản tạo hội thoại này đã bị xoá");
    // None of the refusals above got as far as creating a Muse client.
    EXPECT_EQ(muse.clients_made(), 0);
}

TEST_F(AllMediaRoutes, MissingOrMistypedParametersAre422) {
    // No account is ever added in this test, so a 422 where a 404 could be expected shows that the
    // parameters are checked before the account is looked up.
    get_json("/api/am/sessions", 422);
    get_json("/api/am/history?account_id=a", 422);
    get_json("/api/am/history?account_id=a&session_id=s&limit=many", 422);
    get_json("/api/am/media?account_id=a&path=/x.png&size=big", 422);
    post_json("/api/am/session", {{"account_id", "a"}, {"op", "pin"}}, 422);
    post_json("/api/am/send", {{"account_id", "a"}, {"refs", "one"}}, 422);
    get_json("/api/am/thumb?account_id=a&path=/x.mp4&w=wide", 422);
    post_json("/api/am/frame", {{"account_id", "a"}, {"path", "/x.mp4"}, {"t", "late"}}, 422);
    post_json("/api/am/save", {{"items", "all"}}, 422);
    post_json("/api/am/merge", {{"name", "x"}}, 422);
    // The first item lacks account_id and the second is a number, not an object. Both are
    // reported, each with the path to its place in the body, instead of stopping at the first.
    const auto nested = post_json(
        "/api/am/save", {{"items", json::array{json::object{{"path", "/x.png"}}, 5}}}, 422);
    EXPECT_EQ(nested.at("detail").as_array()[0].at("loc"),
              json::parse(R"(["body","items",0,"account_id"])"));
    EXPECT_EQ(nested.at("detail").as_array()[1].at("loc"), json::parse(R"(["body","items",1])"));
}

TEST_F(AllMediaRoutes, OperationChecksComeBeforeTheAccount) {
    // The account does not exist, yet the reply is 400 and not 404, so the title was checked
    // first. A title of blanks and tabs counts as none.
    const json::object rename{
        {"account_id", "nobody"}, {"session_id", "s1"}, {"op", "rename"}, {"title", "  \t "}};
    EXPECT_EQ(detail(post_json("/api/am/session", rename, 400)), "Chưa nhập tên mới");
    json::object capital = rename;
    // The title is still blank here, but the operation name is what gets refused, so the name is
    // checked before the title.
    capital["op"] = "Rename";
    EXPECT_EQ(detail(post_json("/api/am/session", capital, 400)), "Thao tác không hợp lệ");
}

TEST_F(AllMediaRoutes, ALoggedOutAccountCannotBeOpened) {
    const auto id = add_account("Ánh", {{"status", "logged_out"}});
    // The logged-out state is set in both places, in the stored row and in the fake page, so the
    // two agree.
    muse.log_out(id);
    EXPECT_EQ(detail(get_json("/api/am/sessions?account_id=" + id, 400)),
              "Không mở được Muse của Ánh: Tài khoản chưa đăng nhập Muse");
}

TEST_F(AllMediaRoutes, ThePageIsPreparedOnceWhileItsSessionLives) {
    const auto id = add_account("Ánh");
    get_json("/api/am/sessions?account_id=" + id);
    get_json("/api/am/sessions?account_id=" + id);
    const auto calls = muse.calls(id);
    // The second request comes well within the 120 seconds, so it reuses the prepared page. The
    // list itself is not kept: each request asks the page again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ensure_ready"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "_js window.__cv.sessionsFull()"), 2);
}

TEST_F(AllMediaRoutes, ASendNeedsTextOrAnExistingFile) {
    const auto id = add_account("Ánh");
    fs::create_directories(install_.path() / "folder");
    // One path does not exist and the other is a folder. Neither counts as a file, and text of
    // blanks alone counts as none, so the request has nothing to send.
    const json::array refs{(install_.path() / "missing.png").string(),
                           (install_.path() / "folder").string()};
    EXPECT_EQ(detail(post_json("/api/am/send",
                               {{"account_id", id}, {"text", " \n "}, {"refs", refs}}, 400)),
              "Chưa nhập nội dung");
    EXPECT_TRUE(muse.says().empty());
}

TEST_F(AllMediaRoutes, ASendBuildsTheMessageOfItsMode) {
    const auto id = add_account("Ánh");
    const std::string image = file("anh.png");
    // The image has to exist on disk, because a path without a file behind it does not count as an
    // attachment.
    util::files::write_whole(image, tiny_png());
    // Image and video put a header line with the ratio before the text; 16:9 also gets a word for
    // its orientation, 21:9 does not. An unknown mode is sent like chat, without header or ratio.
    // Blanks around the text are removed.
    const struct {
        const char* mode;
        const char* ratio;
        const char* text;
        const char* message;
    } cases[] = {
        {"image", "16:9", "", "[Tạo ảnh · tỷ lệ 16:9 ngang]\nLàm theo tham chiếu đính kèm"},
        {"video", "21:9", " bay lên ", "[Tạo video · tỷ lệ 21:9]\nbay lên"},
        {"chat", "16:9", "", ""},
        {"other", "16:9", "  chào  ", "chào"},
    };
    for (const auto& c : cases) {
        const auto reply = post_json("/api/am/send", {{"account_id", id},
                                                      {"session_id", "s1"},
                                                      {"mode", c.mode},
                                                      {"ratio", c.ratio},
                                                      {"text", c.text},
                                                      {"refs", json::array{image}}});
        EXPECT_EQ(reply, json::parse(R"({"ok":true,"session_id":"s1"})"));
        // An assertion that stops the test is needed here, since back() on an empty list is
        // undefined.
        ASSERT_FALSE(muse.says().empty());
        EXPECT_EQ(muse.says().back().prompt, c.message) << c.mode;
    }
}

TEST_F(AllMediaRoutes, AnEmptyConversationIdStartsANewOne) {
    const auto id = add_account("Ánh");
    const auto reply =
        post_json("/api/am/send", {{"account_id", id}, {"session_id", ""}, {"text", "chào"}});
    ASSERT_EQ(muse.says().size(), 1u);
    EXPECT_NE(muse.says()[0].session, "");
    // The reply must name the conversation that the message really went to, so that the caller can
    // continue it.
    EXPECT_EQ(reply.at("session_id"), json::value(muse.says()[0].session));
}

TEST_F(AllMediaRoutes, OpenChromeOpensTheConversationInTheAccountsBrowser) {
    const auto id = add_account("Ánh");
    muse.set_browser(id, 9999, std::nullopt, {9999});
    post_json("/api/am/open_chrome", {{"account_id", id}, {"session_id", "a/b"}});
    post_json("/api/am/open_chrome", {{"account_id", id}});
    // The expected addresses are built on the base the engine itself uses, so the test holds
    // whatever that base is set to.
    const std::string base(engine::muse::MUSE_BASE());
    // The slash of the id a/b is escaped to stay within one segment. The request that named no
    // conversation opened the start page.
    EXPECT_EQ(muse.opened_views(id),
              (std::vector<std::string>{base + "/thread/a%2Fb", base + "/"}));
}

}  // namespace
}  // namespace corvane::test
