// Listing, creating and editing tasks over HTTP: the records that do not fit, the refusals with
// their texts, planning through the creating route, numbering, and edits with a rerun.
#include "characters/characters.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "task_api_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace corvane::api {
namespace {

namespace json = boost::json;
using db::RefItem;
using test::kConversation;

// "<stem>1" to "<stem><n>".
json::array numbered(const std::string& stem, int n) {
    // numbered("p", 3) gives "p1", "p2", "p3". With 1001 or 20001 it makes lists that go one past
    // a limit.
    json::array out;
    for (int i = 1; i <= n; ++i)
        out.emplace_back(stem + std::to_string(i));
    return out;
}

// Each test gets a fresh project, which create() uses by default and rows() reads from, so a test
// that works in another project has to query for its tasks itself.
class TaskRoutes : public test::TaskApiTest {
protected:
    void SetUp() override {
        TaskApiTest::SetUp();
        project = add_project("Dự án A", 2.0);
    }

    // Fills in the project and kind only where the test left them out, so a case can still send a
    // bad kind or another project. The body is taken by value, so the caller's object stays as it
    // was.
    json::object create(json::object body) const {
        if (!body.contains("project_id")) body["project_id"] = project;
        if (!body.contains("kind")) body["kind"] = "image";
        return body;
    }

    // Goes through db::task_row, so tests compare parsed references whatever form the column
    // holds. A test that cares about the stored text reads the "refs" column directly.
    std::vector<RefItem> refs_of(const std::string& id) const {
        return db::task_row(task(id)).refs;
    }

    // The project's tasks in number order.
    std::vector<db::Row> rows() const {
        return db::q("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {project});
    }

    // The stored path of a character's one image.
    std::string character(const std::string& name) {
        // The path is looked up by name after the creation, as the stored one need not be the file
        // handed in. An unknown name gives an empty string, which makes the comparison in the
        // calling test fail.
        characters::create(name, {file(name + ".png")});
        for (const auto& c : characters::all_characters()) {
            if (c.name == name) return c.images.at(0);
        }
        return "";
    }

    std::string project;
};

// A missing project_id is a 422, while an unknown project is just an empty list. The task numbered
// 5 is inserted before the one numbered 2, so a list in insertion order would fail.
TEST_F(TaskRoutes, TheListHoldsTaskRowsInNumberOrder) {
    const auto missing = client().get("/api/tasks");
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.json().at("detail").at(0).at("loc"), (json::array{"query", "project_id"}));
    EXPECT_EQ(client().get("/api/tasks?project_id=nothere").body, R"({"tasks":[]})");

    const auto second = add_task(project, "hai", {{"seq", 5}});
    const auto first =
        add_task(project, "một",
                 {{"seq", 2},
                  {"refs", R"(["a.png", {"path": "b.mp4", "role": "video"}, {"role": "x"}])"},
                  {"outputs", R"(["Du_an_A/Du_an_A_002.png"])"}});
    const auto tasks =
        client().get("/api/tasks?project_id=" + project).json().at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].at("id"), json::value(first));
    EXPECT_EQ(tasks[1].at("id"), json::value(second));
    const auto& row = tasks[0].as_object();
    // The JSON object keeps its keys in the order they were parsed, so this checks that "id" comes
    // first in the answer's text.
    EXPECT_EQ(row.begin()->key(), "id");
    EXPECT_FALSE(row.contains("ok"));
    // The three stored references come back as two: the bare string gets the role "ref" and an
    // empty label, the video keeps its role, and the entry without a path is dropped.
    EXPECT_EQ(row.at("refs"), json::parse(R"([{"path":"a.png","role":"ref","label":""},)"
                                          R"({"path":"b.mp4","role":"video","label":""}])"));
    EXPECT_EQ(row.at("outputs"), json::parse(R"(["Du_an_A/Du_an_A_002.png"])"));
    // add_task does not set the origin, so "muse" is a default and not something this test wrote.
    EXPECT_EQ(row.at("origin"), "muse");
}

// Bodies of the wrong shape are answered with 422 and the place of the first error. Types are not
// converted: "2" is no number for ref_group and "yes" is no boolean for run. An error inside a
// list carries the index counted from 0, so the 1 in ["a",1] is reported at index 1.
TEST_F(TaskRoutes, CreateBodiesThatDoNotFit) {
    struct Case {
        std::string body;
        json::array first_loc;
    };
    const std::vector<Case> cases{
        {"{}", {"body", "project_id"}},
        {R"({"project_id":"p","kind":"image","prompts":"a"})", {"body", "prompts"}},
        {R"({"project_id":"p","kind":"image","prompts":["a",1]})", {"body", "prompts", 1}},
        {R"({"project_id":"p","kind":null,"prompts":["a"]})", {"body", "kind"}},
        {R"({"project_id":"p","kind":"image","prompts":["a"],"ref_group":"2"})",
         {"body", "ref_group"}},
        {R"({"project_id":"p","kind":"image","prompts":["a"],"cont_session":5})",
         {"body", "cont_session"}},
        {R"({"project_id":"p","kind":"image","prompts":["a"],"run":"yes"})", {"body", "run"}},
        {"not json", {"body"}},
    };
    for (const auto& c : cases) {
        const auto reply = post_raw("/api/tasks", c.body);
        EXPECT_EQ(reply.status, 422) << c.body;
        EXPECT_EQ(reply.json().at("detail").at(0).at("loc"), c.first_loc) << c.body;
    }
    // The empty object lacks project_id, kind and prompts, and the three are reported together
    // rather than one per request.
    EXPECT_EQ(post_raw("/api/tasks", "{}").json().at("detail").as_array().size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 0);

    // A field the route does not know is ignored and does not make the body invalid.
    const auto extra = post("/api/tasks", create({{"prompts", {"a"}}, {"colour", "red"}}));
    EXPECT_EQ(extra.body, R"({"ok":true,"n":1})");
}

// Bodies of the right shape that ask for something impossible get a 400 with a text for the user.
// After all of them there must be no task, no new log line and no started runner.
TEST_F(TaskRoutes, RefusalsWriteNothing) {
    const auto text = file("notes.txt");
    const auto folder = (std::filesystem::path(file("x.png")).parent_path()).string();
    // 11 * 1048576 is 11534336 bytes, over the 10485760 that ACheckOnlyWritesNothing shows to be
    // the most one image may have.
    const auto heavy = file("heavy.png", 11 * 1048576);
    const auto acc = add_account("A");
    struct Case {
        json::object body;
        std::string detail;
    };
    // The first case is wrong twice, in its kind and its empty prompts, and so fixes that the kind
    // is checked first. For the remixes, x.mp4 does not exist and notes.txt is no video, so
    // neither counts as one. The references text and folder show that only the folder is refused.
    // Without shared mode 1001 references would need 1001 tasks, one each. In the last case 1000
    // prompts times 1000 model images would be 1000000 references, far over 20000, though each
    // list alone is within its limit.
    const std::vector<Case> cases{
        {create({{"kind", "gif"}, {"prompts", json::array{}}}), "Loại tác vụ không hợp lệ"},
        {create({{"prompts", {"", "  \n "}}}), "Chưa có prompt nào"},
        {create({{"kind", "remix"}, {"prompts", {"a"}}, {"videos", {file("x") + ".mp4"}}}),
         "Remix video cần ít nhất 1 video tham chiếu"},
        {create({{"kind", "remix"}, {"prompts", {"a"}}, {"videos", {text}}}),
         "Remix video cần ít nhất 1 video tham chiếu"},
        {create({{"kind", "remix"}, {"mode", "model"}, {"prompts", {"a"}}}),
         "Remix video cần ít nhất 1 video tham chiếu"},
        {create({{"mode", "model"}, {"prompts", {"a"}}}),
         "Chế độ người mẫu cần ít nhất 1 ảnh người mẫu"},
        {create({{"prompts", {"a"}}, {"cont_session", "../thread/x"}, {"cont_account", acc}}),
         "Mã hội thoại không hợp lệ"},
        {create({{"prompts", {"a"}}, {"cont_session", kConversation}, {"cont_account", "gone"}}),
         "Tài khoản của hội thoại không còn trong app"},
        {create({{"prompts", {"a"}}, {"cont_session", kConversation}}),
         "Tài khoản của hội thoại không còn trong app"},
        {create({{"prompts", {"a"}}, {"refs", {text, folder}}}),
         "File tham chiếu không phải file thường: " + folder},
        {create({{"mode", "model"}, {"prompts", {"a"}}, {"model_refs", {"/dev/zero"}}}),
         "File tham chiếu không phải file thường: /dev/zero"},
        {create({{"prompts", numbered("p", 1001)}}),
         "Quá nhiều prompt: tối đa 1000 prompt mỗi lần tạo"},
        {create({{"prompts", {"a"}}, {"refs", numbered("/r", 1001)}}),
         "Quá nhiều tác vụ: tối đa 1000 tác vụ mỗi lần tạo"},
        {create({{"prompts", {"a"}}, {"ref_mode", "shared"}, {"refs", numbered("/r", 20001)}}),
         "Quá nhiều tham chiếu: tối đa 20000 tham chiếu mỗi lần tạo"},
        // Every model image goes with every task: a small request, a huge plan.
        {create({{"mode", "model"},
                 {"prompts", numbered("p", 1000)},
                 {"model_refs", numbered("/m", 1000)}}),
         "Quá nhiều tham chiếu: tối đa 20000 tham chiếu mỗi lần tạo"},
    };
    // The log may already hold lines from the set-up, so it is compared with this snapshot and not
    // with an empty list.
    const auto lines = log_lines();
    for (const auto& c : cases) {
        const auto reply = post("/api/tasks", c.body);
        EXPECT_EQ(reply.status, 400) << c.detail;
        EXPECT_EQ(reply.json(), (json::object{{"detail", c.detail}}));
    }
    // This stands apart from the cases because its detail is an object with items, not a text. Two
    // prompts and two references make two tasks with one file each, so the heavy file falls to the
    // second, named "#2" by the number it would have had.
    const auto too_big =
        post("/api/tasks", create({{"prompts", {"a", "b"}}, {"refs", {text, heavy}}}));
    EXPECT_EQ(too_big.status, 400);
    EXPECT_EQ(too_big.json().at("detail").at("items").at(0).at("label"), "#2");
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 0);
    EXPECT_EQ(log_lines(), lines);
    EXPECT_FALSE(dispatching());
}

// A reference whose file is gone weighs nothing and is left out when the task is sent: it
// holds neither the creation nor an edit up.
TEST_F(TaskRoutes, MissingReferenceFilesAreKept) {
    const auto image = file("a.png");
    // The folder exists and only the file is missing, so the path is a plausible reference that
    // was deleted.
    const auto gone = (std::filesystem::path(image).parent_path() / "gone.png").string();
    const auto created = post(
        "/api/tasks",
        create({{"prompts", {"a"}}, {"ref_mode", "shared"}, {"refs", json::array{gone, image}}}));
    EXPECT_EQ(created.body, R"({"ok":true,"n":1})");
    ASSERT_EQ(rows().size(), 1u);
    const auto id = rows()[0].text("id");
    // The missing file stays in its place in front of the existing one, so the user's order
    // survives.
    EXPECT_EQ(refs_of(id), (std::vector<RefItem>{{gone, "ref", ""}, {image, "ref", ""}}));

    EXPECT_EQ(patch("/api/tasks/" + id, {{"refs", json::array{gone}}}).status, 200);
    EXPECT_EQ(refs_of(id), (std::vector<RefItem>{{gone, "ref", ""}}));
}

// Walks through the ways prompts and references are spread over tasks, in one project, so the
// numbers run on from one creation to the next. Between the steps the runner is paused or the body
// says not to run, which lets each check of dispatching() tell something about the request just
// made.
TEST_F(TaskRoutes, PlanningModesWithCharactersFirst) {
    const auto lan = character("Lan");
    std::vector<std::string> refs;
    for (int i = 1; i <= 7; ++i)
        refs.push_back(file("r" + std::to_string(i) + ".png"));
    // Seven references in groups of two need four tasks: 2 + 2 + 2 + 1. There are only three
    // prompts, so the fourth task starts again with the first one.
    const auto reply = post("/api/tasks", create({{"prompts", {"@Lan đi dạo", "biển", " núi "}},
                                                  {"refs", json::value_from(refs)},
                                                  {"ref_group", 2}}));
    EXPECT_EQ(reply.body, R"({"ok":true,"n":4})");
    auto made = rows();
    ASSERT_EQ(made.size(), 4u);
    const RefItem lan_ref{lan, "character", "Lan"};
    // The character is put in front of the group and does not use up one of its two places. Lan is
    // named in the first prompt only, and so appears in tasks 1 and 4, which share it.
    const std::vector<std::vector<RefItem>> expected{
        {lan_ref, {refs[0], "ref", ""}, {refs[1], "ref", ""}},
        {{refs[2], "ref", ""}, {refs[3], "ref", ""}},
        {{refs[4], "ref", ""}, {refs[5], "ref", ""}},
        {lan_ref, {refs[6], "ref", ""}},
    };
    // " núi " was sent with spaces around it and is stored trimmed.
    const std::vector<std::string> prompts{"@Lan đi dạo", "biển", "núi", "@Lan đi dạo"};
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& row = made[i];
        EXPECT_EQ(row.integer("seq"), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(row.text("prompt"), prompts[i]);
        EXPECT_EQ(db::task_row(row).refs, expected[i]) << i;
        EXPECT_EQ(row.text("status"), "queued");
        EXPECT_EQ(row.text("message"), "Chờ chạy");
        EXPECT_EQ(row.text("ratio"), "9:16");
        // The whole batch gets one creation time, so tasks made together cannot be told apart by
        // it; their order rests on seq.
        EXPECT_EQ(row.real("created_at"), made[0].real("created_at"));
        EXPECT_EQ(row.real("updated_at"), made[0].real("created_at"));
        EXPECT_TRUE(row.at("account_id").is_null());
        EXPECT_TRUE(row.at("cont_session").is_null());
    }
    // Compared as text, since parsing would hide the format: a space after each colon and comma,
    // and the keys in the order path, role, label.
    EXPECT_EQ(made[1].text("refs"), R"([{"path": ")" + refs[2] +
                                        R"(", "role": "ref", "label": ""}, )" + R"({"path": ")" +
                                        refs[3] + R"(", "role": "ref", "label": ""}])");
    EXPECT_TRUE(dispatching());
    EXPECT_EQ(log_lines().back(), "Đã thêm 4 tác vụ ảnh · 2 tác vụ có nhân vật và bắt đầu chạy");

    // The first creation set the runner going. It is paused here so that the later check can show
    // that "run": false leaves it off.
    set_dispatching(false);
    // One prompt with two rotating images makes two tasks, and the model image goes with both. The
    // prompt names Lan, but use_characters is off, so no character reference may appear.
    const auto model = post("/api/tasks", create({{"kind", "video"},
                                                  {"mode", "model"},
                                                  {"prompts", {"Lan mặc váy"}},
                                                  {"model_refs", {refs[0]}},
                                                  {"rotate_refs", {refs[1], refs[2]}},
                                                  {"rotate_label", ""},
                                                  {"ratio", "16:9"},
                                                  {"use_characters", false},
                                                  {"run", false}}));
    EXPECT_EQ(model.body, R"({"ok":true,"n":2})");
    made = rows();
    ASSERT_EQ(made.size(), 6u);
    EXPECT_EQ(made[5].integer("seq"), 6);
    // The last task holds the second rotating image. Its label was sent empty and falls back to
    // "bộ đồ".
    EXPECT_EQ(db::task_row(made[5]).refs, (std::vector<RefItem>{{refs[0], "model", "người mẫu"},
                                                                {refs[2], "rotate", "bộ đồ"}}));
    EXPECT_EQ(made[5].text("status"), "idle");
    EXPECT_EQ(made[5].text("message"), "");
    EXPECT_EQ(made[5].text("ratio"), "16:9");
    EXPECT_FALSE(dispatching());
    EXPECT_EQ(log_lines().back(), "Đã thêm 2 tác vụ video · chế độ người mẫu");

    const auto clip = file("clip.mp4");
    // A remix takes no notice of the model mode: it does not ask for a model image and keeps the
    // plain reference. Of the two entries in videos only the clip is a video; the image is
    // dropped, which leaves one task.
    const auto remix = post("/api/tasks", create({{"kind", "remix"},
                                                  {"mode", "model"},
                                                  {"prompts", {"nhảy"}},
                                                  {"videos", {clip, refs[0]}},
                                                  {"refs", {refs[1]}}}));
    EXPECT_EQ(remix.body, R"({"ok":true,"n":1})");
    EXPECT_EQ(db::task_row(rows().back()).refs,
              (std::vector<RefItem>{{clip, "video", "video tham chiếu"}, {refs[1], "ref", ""}}));
    EXPECT_EQ(rows().back().text("kind"), "remix");
    EXPECT_EQ(log_lines().back(), "Đã thêm 1 tác vụ remix video và bắt đầu chạy");

    // In shared mode each task gets the full list, so two prompts and two references make two
    // tasks with two references each, where the default would hand out one apiece.
    const auto shared = post("/api/tasks", create({{"prompts", {"a", "b"}},
                                                   {"ref_mode", "shared"},
                                                   {"refs", {refs[0], refs[1]}},
                                                   {"run", false}}));
    EXPECT_EQ(shared.body, R"({"ok":true,"n":2})");
    EXPECT_EQ(refs_of(rows().back().text("id")),
              (std::vector<RefItem>{{refs[0], "ref", ""}, {refs[1], "ref", ""}}));
}

// Numbering goes on from the highest number and leaves gaps alone: after 2 and 9 come 10 and 11,
// not 3. It is kept per project, so the first task of the new project is number 1.
TEST_F(TaskRoutes, NumbersContinueAfterTheHighest) {
    add_task(project, "a", {{"seq", 2}});
    add_task(project, "b", {{"seq", 9}});
    post("/api/tasks", create({{"prompts", {"c", "d"}}, {"run", false}}));
    const auto made = rows();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[2].integer("seq"), 10);
    EXPECT_EQ(made[3].integer("seq"), 11);
    const auto empty = add_project("B", 3.0);
    post("/api/tasks", create({{"project_id", empty}, {"prompts", {"e"}}}));
    EXPECT_EQ(db::one("SELECT seq FROM tasks WHERE project_id=?", {empty})->integer("seq"), 1);
}

// Eight threads send five requests of three prompts each, 8 * 5 * 3 = 120 tasks. With 120 rows,
// 120 distinct numbers and a highest of 120, the numbers are exactly 1 to 120. Reading the highest
// number and inserting must therefore act as one step; if two requests could read it at the same
// time, both would use the same numbers.
TEST_F(TaskRoutes, CreationsAtTheSameMomentNeverShareANumber) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(post("/api/tasks", create({{"prompts", {"a", "b", "c"}}, {"run", false}}))
                              .status,
                          200);
            }
        });
    }
    // The counts below are only final once the last request has been answered.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 120);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT seq) n FROM tasks"), 120);
    EXPECT_EQ(count("SELECT MAX(seq) n FROM tasks"), 120);
}

// A check goes through the same planning and refusals as a real creation but leaves no trace. The
// image is exactly 10485760 bytes, the largest size let through, and the answer gives the 12 tasks
// that would be made.
TEST_F(TaskRoutes, ACheckOnlyWritesNothing) {
    std::vector<std::string> prompts;
    for (int i = 0; i < 12; ++i)
        prompts.push_back("p" + std::to_string(i));
    const auto lines = log_lines();
    const auto image = file("a.png", 10485760);
    const auto fits = post("/api/tasks", create({{"prompts", json::value_from(prompts)},
                                                 {"refs", {image}},
                                                 {"ref_mode", "shared"},
                                                 {"check_only", true}}));
    EXPECT_EQ(fits.body, R"({"ok":true,"n":12})");
    // One byte over the limit. The same body is sent with and without check_only, and both answers
    // must be identical, so a caller can show the check's refusal as the real one.
    const auto heavy = create({{"prompts", {"p"}}, {"refs", {file("b.png", 10485761)}}});
    auto checked = heavy;
    checked["check_only"] = true;
    const auto refused = post("/api/tasks", checked);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, post("/api/tasks", heavy).body);
    EXPECT_EQ(refused.json().at("detail").at("code"), "ref_too_big");
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 0);
    EXPECT_EQ(log_lines(), lines);
    EXPECT_FALSE(dispatching());
}

// The account is switched off, yet a conversation that belongs to it can still be continued. An
// empty cont_session means a new conversation, and the account sent with it is then ignored, so
// both columns stay null.
TEST_F(TaskRoutes, ANewTaskCanContinueAConversation) {
    const auto acc = add_account("A", {{"enabled", 0}});
    post("/api/tasks",
         create({{"prompts", {"a"}}, {"cont_session", kConversation}, {"cont_account", acc}}));
    post("/api/tasks", create({{"prompts", {"b"}}, {"cont_session", ""}, {"cont_account", acc}}));
    const auto made = rows();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].text("cont_session"), kConversation);
    EXPECT_EQ(made[0].text("account_id"), acc);
    EXPECT_TRUE(made[1].at("cont_session").is_null());
    EXPECT_TRUE(made[1].at("account_id").is_null());
}

// An edit is taken whole or not at all. A running task refuses both a change and a rerun, and in
// the last case a valid new prompt is sent with a folder as a reference, which must hold the
// prompt back too.
TEST_F(TaskRoutes, EditRefusalsChangeNothing) {
    const auto image = file("a.png");
    const auto folder = std::filesystem::path(image).parent_path().string();
    const auto running = add_task(project, "chạy", {{"status", "running"}});
    const auto idle = add_task(project, "chờ", {{"seq", 7}});
    struct Case {
        std::string target;
        json::object body;
        int status;
        json::value detail;
    };
    const std::vector<Case> cases{
        {"/api/tasks/nothere", {{"ratio", "1:1"}}, 404, "Không có tác vụ"},
        {"/api/tasks/" + running, {{"ratio", "1:1"}}, 400, "Tác vụ đang chạy, dừng trước khi sửa"},
        {"/api/tasks/" + running, {{"rerun", true}}, 400, "Tác vụ đang chạy, dừng trước khi sửa"},
        {"/api/tasks/" + idle,
         {{"prompt", "mới"}, {"refs", json::array{image, folder}}},
         400,
         json::string("File tham chiếu không phải file thường: " + folder)},
    };
    for (const auto& c : cases) {
        const auto reply = patch(c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.json().at("detail"), c.detail) << c.target;
    }
    const auto heavy = file("heavy.png", 11 * 1048576);
    const auto too_big = patch("/api/tasks/" + idle, {{"refs", {heavy}}});
    EXPECT_EQ(too_big.status, 400);
    // For an edit the label is the task's own number, 7 here, not a place in a plan. 11 * 1048576
    // bytes is reported as 11.0 in "mb".
    EXPECT_EQ(too_big.json().at("detail").at("items"),
              json::parse(R"([{"label":"#7","prompt":"","count":1,"mb":11.0}])"));
    for (const std::string body :
         {R"({"prompt":5})", R"({"refs":"a.png"})", R"({"rerun":"yes"})", "[]"}) {
        EXPECT_EQ(client().send("PATCH", "/api/tasks/" + idle, body).status, 422) << body;
    }
    // add_task wrote 1000 as the time of the last change, and an accepted edit moves it, so the
    // old value shows that the row was left alone.
    for (const auto& id : {running, idle}) {
        EXPECT_EQ(task(id).real("updated_at"), 1000.0);
        EXPECT_EQ(task(id).text("refs"), "[]");
    }
    EXPECT_EQ(task(running).text("ratio"), "9:16");
    EXPECT_FALSE(dispatching());
}

// An empty edit succeeds without touching updated_at. Changing the ratio must leave the references
// as they are: no character named X exists, so matching the prompt again would lose the stored
// one.
TEST_F(TaskRoutes, EditingTheRatioOrNothing) {
    const auto image = file("a.png");
    const std::string refs = R"([{"path": ")" + image + R"(", "role": "character", "label": "X"}])";
    const auto id = add_task(project, "@X", {{"refs", refs}});
    EXPECT_EQ(patch("/api/tasks/" + id, json::object{}).body, R"({"ok":true})");
    EXPECT_EQ(task(id).real("updated_at"), 1000.0);
    EXPECT_EQ(patch("/api/tasks/" + id, {{"ratio", "1:1"}}).body, R"({"ok":true})");
    EXPECT_EQ(task(id).text("ratio"), "1:1");
    EXPECT_EQ(task(id).text("refs"), refs);
    EXPECT_GT(task(id).real("updated_at"), 1000.0);
}

// A new prompt replaces the character references with those it names and keeps the others. Unlike
// a creation, an edit stores the prompt with its outer spaces, and the name Minh is found without
// an "@".
TEST_F(TaskRoutes, EditingThePromptRenewsItsCharacters) {
    const auto lan = character("Lan");
    const auto minh = character("Minh");
    const auto image = file("a.png");
    const auto id = add_task(project, "@Lan",
                             {{"refs", R"([{"path": ")" + lan + R"(", "role": "character", )" +
                                           R"("label": "Lan"}, ")" + image + R"("])"}});
    patch("/api/tasks/" + id, {{"prompt", " Minh ở nhà "}});
    EXPECT_EQ(task(id).text("prompt"), " Minh ở nhà ");
    EXPECT_EQ(refs_of(id), (std::vector<RefItem>{{minh, "character", "Minh"}, {image, "ref", ""}}));

    patch("/api/tasks/" + id, {{"prompt", "không ai"}});
    EXPECT_EQ(refs_of(id), (std::vector<RefItem>{{image, "ref", ""}}));
    const auto stored = task(id).text("refs");
    patch("/api/tasks/" + id, {{"prompt", "vẫn không ai"}});
    // With no character before or after, the references come out the same, and the column must
    // keep its exact text.
    EXPECT_EQ(task(id).text("refs"), stored);

    // Sent references win, normalised, and bring no characters.
    patch("/api/tasks/" + id,
          {{"prompt", "@Lan"},
           {"refs", json::array{json::value(image), json::object{{"path", lan}, {"label", "Lan"}},
                                json::object{{"path", ""}}, 5}}});
    // The prompt names Lan, but the sent list decides alone: her image stays a plain "ref" because
    // no role was sent with it. The entry with an empty path and the number 5 are dropped.
    EXPECT_EQ(refs_of(id), (std::vector<RefItem>{{image, "ref", ""}, {lan, "ref", "Lan"}}));
}

// A rerun clears the conversation and account columns whatever state the task was in, but does not
// requeue each one. The finished and the failed task go back to "queued"; the one already waiting
// keeps its place and its attempts; the merged one stays "done".
TEST_F(TaskRoutes, ARerunStartsOverInANewConversation) {
    const auto done = add_task(project, "xong",
                               {{"status", "done"},
                                {"session_id", kConversation},
                                {"account_id", "acc9"},
                                {"attempts", 2},
                                {"outputs", R"(["A/a.png"])"}});
    const auto queued = add_task(project, "chờ",
                                 {{"status", "queued"},
                                  {"message", "Chờ chạy"},
                                  {"attempts", 1},
                                  {"session_id", kConversation},
                                  {"account_id", "acc9"}});
    const auto merge = add_task(project, "ghép", {{"status", "done"}, {"origin", "merge"}});
    const auto continued = add_task(project, "tiếp",
                                    {{"status", "error"},
                                     {"account_id", "acc9"},
                                     {"cont_session", kConversation},
                                     {"cont_skip", R"(["x|1"])"}});
    for (const auto& id : {done, queued, merge, continued}) {
        // Paused before each edit, or the first rerun would leave the runner on and the check
        // after the other three would prove nothing.
        set_dispatching(false);
        EXPECT_EQ(patch("/api/tasks/" + id, {{"rerun", true}}).body, R"({"ok":true})");
        EXPECT_TRUE(dispatching());
        const auto row = task(id);
        for (const char* column : {"session_id", "account_id", "cont_session", "cont_skip"})
            EXPECT_TRUE(row.at(column).is_null()) << row.text("prompt") << " " << column;
    }
    EXPECT_EQ(task(done).text("status"), "queued");
    EXPECT_EQ(task(done).text("message"), "Chờ chạy");
    // Attempts start again from 0 for the finished task, while its earlier outputs are kept.
    EXPECT_EQ(task(done).integer("attempts"), 0);
    EXPECT_EQ(task(done).text("outputs"), R"(["A/a.png"])");
    EXPECT_EQ(task(queued).integer("attempts"), 1);
    EXPECT_EQ(task(merge).text("status"), "done");
    EXPECT_EQ(task(continued).text("status"), "queued");
}

}  // namespace
}  // namespace corvane::api
