// The activity log's clearing and the project routes: create, rename, delete, renumber.
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "task_api_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace json = boost::json;

// Sends requests through the fixture's client and then reads the database, so a test can check
// both the reply and the rows it leaves behind. The store starts with one project, and the
// expected project counts include it. Tests that need a run in progress script the fake service
// first, turn dispatching on, and wait for the runner before asserting.
class ProjectRoutes : public test::TaskApiTest {
protected:
    // Dereferences the row without a check, so the id must belong to an existing project.
    std::string name_of(const std::string& id) const {
        return db::one("SELECT name FROM projects WHERE id=?", {id})->text("name");
    }
};

TEST_F(ProjectRoutes, ClearingTheLogKeepsNumbering) {
    db::log("một");
    // Read before the clearing, because afterwards there is no row left to take the id from.
    const auto last = db::logs_since(0).back().id;
    const auto cleared = client().send("DELETE", "/api/logs");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"ok":true})");
    EXPECT_TRUE(log_lines().empty());
    db::log("hai");
    const auto after = client().get("/api/logs?since=0").json().at("logs").as_array();
    ASSERT_EQ(after.size(), 1u);
    // Strictly greater: numbering that restarted after the clearing would hand out an id already
    // used.
    EXPECT_GT(after[0].at("id").as_int64(), last);
}

TEST_F(ProjectRoutes, NewProjectsAndNames) {
    struct Case {
        std::string name;
        std::string created;  // the new project's name
        std::string renamed;  // the name after renaming it with the same text
    };
    // Names are trimmed at both ends. A name that is blank after trimming falls back to a default,
    // and creating and renaming use different ones, hence two expected columns.
    const std::vector<Case> cases{
        {"   ", "Dự án mới", "Dự án"},
        {"  Phim ngắn \n", "Phim ngắn", "Phim ngắn"},
        {"Mùa hè", "Mùa hè", "Mùa hè"},
    };
    for (const auto& c : cases) {
        const auto reply = post("/api/projects", {{"name", c.name}});
        ASSERT_EQ(reply.status, 200) << c.name;
        const auto body = reply.json().as_object();
        ASSERT_EQ(body.size(), 2u);
        // Checks key order as well as content: "ok" comes first, then "id".
        EXPECT_EQ(body.begin()->key(), "ok");
        const std::string id(body.at("id").as_string());
        EXPECT_EQ(id.size(), 12u);
        EXPECT_EQ(name_of(id), c.created) << c.name;
        EXPECT_EQ(patch("/api/projects/" + id, {{"name", c.name}}).body, R"({"ok":true})");
        EXPECT_EQ(name_of(id), c.renamed) << c.name;
    }
    // Renaming an unknown id succeeds without inserting anything, so the count below is the
    // starting project plus the three cases, 4.
    EXPECT_EQ(patch("/api/projects/nothere", {{"name", "x"}}).body, R"({"ok":true})");
    EXPECT_EQ(count("SELECT COUNT(*) n FROM projects"), 4);
    const auto listed = client().get("/api/projects").json().at("projects").as_array();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].at("name"), "Mặc định");
    EXPECT_EQ(listed[3].at("name"), "Mùa hè");
    EXPECT_EQ(listed[1].as_object().size(), 4u);
}

TEST_F(ProjectRoutes, NameBodiesThatDoNotFit) {
    // Covers a missing name, a wrong type, null, a body that is not an object, and text that is
    // not JSON.
    for (const std::string body : {"{}", R"({"name":3})", R"({"name":null})", "[]", "not json"}) {
        for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/api/projects"}, {"PATCH", "/api/projects/x"}}) {
            // No project has the id "x", yet PATCH must answer 422 and not the plain ok an unknown
            // id gets with a fitting body.
            const auto reply = client().send(method, target, body);
            EXPECT_EQ(reply.status, 422) << method << " " << body;
            EXPECT_TRUE(reply.json().at("detail").is_array()) << body;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) n FROM projects"), 1);
}

TEST_F(ProjectRoutes, TheLastProjectStays) {
    const std::string only = db::one("SELECT id FROM projects")->text("id");
    add_task(only, "p");
    // With one project left, even an unknown id is refused. The explicit std::string gives both
    // list elements one type, which the braced list needs.
    for (const auto& target : {"/api/projects/" + only, std::string("/api/projects/nothere")}) {
        const auto reply = client().send("DELETE", target);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"detail":"Phải giữ lại ít nhất 1 dự án"})");
    }
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 1);
}

TEST_F(ProjectRoutes, DeletingAProjectStopsItsRunsAndDropsItsTasks) {
    const std::string kept = db::one("SELECT id FROM projects")->text("id");
    const auto other = add_task(kept, "kept");
    const auto project = add_project("Xoá", 2.0);
    const auto acc = add_account("A");
    // A run that never ends by itself, so only the deletion can bring the active count back to 0.
    muse.script_prompt("busy", {test::never_ends()});
    const auto busy = add_task(project, "busy", {{"status", "queued"}});
    add_task(project, "waiting");
    set_dispatching(true);
    ASSERT_TRUE(wait_running(busy));
    // Must be read now: the task's row goes with the project, and the cancel check needs this
    // value.
    const std::string conversation = task(busy).text("session_id");
    // With two projects present an unknown id is accepted, unlike when only one is left.
    EXPECT_EQ(client().send("DELETE", "/api/projects/nothere").body, R"({"ok":true})");

    const auto reply = client().send("DELETE", "/api/projects/" + project);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks WHERE project_id=?", {project}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) n FROM projects"), 1);
    // The cancels are compared only once the runner is idle, so the check does not race with the
    // run winding down.
    ASSERT_TRUE(wait_until([this] { return runner().active_count() == 0; }));
    EXPECT_EQ(muse.cancels(),
              (std::vector<std::pair<std::string, std::string>>{{acc, conversation}}));
    EXPECT_EQ(task(other).text("status"), "idle");
}

TEST_F(ProjectRoutes, RenumberingFollowsTheOrderAndTouchesNothingElse) {
    const auto project = add_project("P", 2.0);
    const auto a = add_task(project, "a", {{"seq", 7}});
    const auto b = add_task(project, "b", {{"seq", 3}, {"created_at", 2000.0}});
    const auto c = add_task(project, "c", {{"seq", 1}});
    const auto d = add_task(project, "d", {{"seq", 3}, {"created_at", 1500.0}});
    const auto e = add_task(add_project("Q", 3.0), "e", {{"seq", 9}});
    EXPECT_EQ(post("/api/projects/" + project + "/reseq", json::object{}).body, R"({"ok":true})");
    // Order is by seq, then by created_at for equal seq: c (1), d (3, 1500), b (3, 2000), a (7)
    // become 1 to 4. The task e keeps 9 because it is in another project.
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {c, 1}, {d, 2}, {b, 3}, {a, 4}, {e, 9}};
    for (const auto& [id, seq] : expected) {
        EXPECT_EQ(task(id).integer("seq"), seq) << task(id).text("prompt");
        // Renumbering must leave updated_at as it was, even on rows whose seq changed.
        EXPECT_EQ(task(id).real("updated_at"), 1000.0);
    }
    EXPECT_EQ(client().post("/api/projects/nothere/reseq", "").body, R"({"ok":true})");
}

}  // namespace
}  // namespace corvane::api
