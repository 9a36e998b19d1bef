// Paths from requests that hold a NUL, on the whole local API: the system would end such a path
// at the NUL and open another file than the one whose kind its end tells, so every route takes
// it for a file that does not exist.
#include "characters/characters.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "task_api_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::kConversation;

// `path`, a NUL, then `tail`.
std::string cut_at_nul(const std::string& path, const std::string& tail) {
    return path + '\0' + tail;
}

class OutsidePaths : public test::TaskApiTest {};

TEST_F(OutsidePaths, APathHoldingANulNamesNoFileOnAnyRoute) {
    const std::string secret = file("secret.db");
    test::write_file(secret, "bí mật của người dùng");
    const std::string heavy = file("heavy.bin", 11 * 1048576);
    const std::string lan = characters::create("Lan", {file("lan.png")});
    const auto project = add_project("P");
    const auto idle = add_task(project, "chờ");
    const auto holder = add_account("A", {{"enabled", 0}});
    const auto parent =
        add_task(project, "p", {{"session_id", kConversation}, {"account_id", holder}});
    const auto viewer = add_account("Ánh");
    // A Muse path cut the same way: it never names a conversation file either.
    const json::object muse_file{{"account_id", viewer},
                                 {"path", cut_at_nul("/files/0.mp4", ".mp4")}};
    const std::string muse_query = "account_id=" + viewer + "&path=" +
                                   test::percent_encoded(cut_at_nul("/files/0.mp4", ".mp4"), false);

    struct Case {
        std::string method;
        std::string target;
        json::object body;  // a GET has none
        int status;
        json::value detail;  // null: a success
    };
    const std::vector<Case> cases{
        {"GET",
         "/api/local-image?w=0&path=" + test::percent_encoded(cut_at_nul(secret, ".png"), false),
         {},
         404,
         "Not Found"},
        {"GET",
         "/api/local-video?path=" + test::percent_encoded(cut_at_nul(secret, ".mp4"), false),
         {},
         404,
         "Not Found"},
        {"POST",
         "/api/characters",
         {{"name", "Mai"}, {"images", {cut_at_nul(secret, ".png")}}},
         400,
         "Cần ít nhất 1 ảnh nhân vật"},
        {"PATCH", "/api/characters/" + lan, {{"add", {cut_at_nul(secret, ".png")}}}, 200, nullptr},
        {"POST",
         "/api/tasks",
         {{"project_id", project},
          {"kind", "remix"},
          {"prompts", {"a"}},
          {"videos", {cut_at_nul(secret, ".mp4")}},
          {"check_only", true}},
         400,
         "Remix video cần ít nhất 1 video tham chiếu"},
        // A file that does not exist weighs nothing: the heavy file does not count.
        {"POST",
         "/api/tasks",
         {{"project_id", project},
          {"kind", "image"},
          {"prompts", {"a"}},
          {"refs", {cut_at_nul(heavy, ".png")}},
          {"check_only", true}},
         200,
         nullptr},
        {"PATCH", "/api/tasks/" + idle, {{"refs", {cut_at_nul(heavy, ".png")}}}, 200, nullptr},
        {"POST",
         "/api/tasks/" + parent + "/continue",
         {{"prompt", "tiếp"}, {"refs", {cut_at_nul(heavy, ".png")}}, {"run", false}},
         200,
         nullptr},
        {"POST",
         "/api/am/send",
         {{"account_id", viewer}, {"text", " "}, {"refs", {cut_at_nul(secret, ".png")}}},
         400,
         "Chưa nhập nội dung"},
        {"GET", "/api/am/media?" + muse_query, {}, 404, "Không thấy file"},
        {"GET", "/api/am/thumb?" + muse_query, {}, 404, "Không thấy file"},
        {"POST", "/api/am/localize", muse_file, 404, "Không thấy file"},
        {"POST", "/api/am/frame", muse_file, 404, "Không thấy file"},
        {"POST", "/api/am/save", {{"items", json::array{muse_file}}}, 404, "Không thấy file"},
        {"POST",
         "/api/am/merge",
         {{"items", json::array{muse_file, muse_file}}},
         404,
         "Không thấy file"},
    };
    for (const auto& c : cases) {
        const auto reply =
            c.method == "GET" ? client().get(c.target) : call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
        if (reply.status == c.status && !c.detail.is_null()) {
            EXPECT_EQ(reply.json().at("detail"), c.detail) << c.method << " " << c.target;
        }
    }

    // Nothing of the file before the NUL was copied, sent or asked for.
    const auto saved = characters::all_characters();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].images.size(), 1u);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(paths::get().CHARACTERS), fs::directory_iterator()),
        1);
    EXPECT_TRUE(muse.says().empty());
    const auto calls = muse.calls(viewer);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& name) { return name.starts_with("download"); }),
              0);
    // Kept like a missing file, which the send leaves out; a continuation lists existing
    // files only.
    EXPECT_EQ(db::task_row(task(idle)).refs,
              (std::vector<db::RefItem>{{cut_at_nul(heavy, ".png"), "ref", ""}}));
    const auto continued = db::one("SELECT refs FROM tasks WHERE parent_seq IS NOT NULL");
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->text("refs"), "[]");
}

}  // namespace
}  // namespace corvane::api
