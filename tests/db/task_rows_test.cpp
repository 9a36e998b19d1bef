/*
 * Checks how the JSON text in a task's refs and outputs columns is decoded. norm_refs is tried
 * alone on parsed JSON first. Then rows that went through the database are given to task_row,
 * which builds a TaskRow, and to append_task_json, which writes the whole row as JSON text; both
 * must show refs in the same normalised form.
 */
#include "db/task_rows.hpp"

#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace corvane::db {
namespace {

std::vector<RefItem> norm(const char* json) {
    return norm_refs(boost::json::parse(json));
}

TEST(NormRefs, ReadsBothFormsAndSkipsTheRest) {
    // A bare string becomes a path with role "ref" and no label. Objects whose path is empty or
    // missing are dropped, and so is the number.
    EXPECT_EQ(norm(R"(["/a.png", {"path": "/lan.png", "role": "character", "label": "Lan"},
                      {"path": ""}, {"role": "model"}, 5])"),
              (std::vector<RefItem>{{"/a.png", "ref", ""}, {"/lan.png", "character", "Lan"}}));
    // An empty role falls back to "ref" and a null label to empty text; unknown keys are ignored.
    EXPECT_EQ(norm(R"([{"path": "/b.png", "role": "", "label": null, "extra": 1}])"),
              (std::vector<RefItem>{{"/b.png", "ref", ""}}));
    // An empty bare string is kept, unlike an empty path inside an object.
    EXPECT_EQ(norm(R"([""])"), (std::vector<RefItem>{{"", "ref", ""}}));
    EXPECT_EQ(norm(R"([null, [], {"path": null}])"), std::vector<RefItem>{});
    for (const char* empty : {"null", "[]", "\"\""})
        EXPECT_TRUE(norm(empty).empty()) << empty;
    EXPECT_EQ(boost::json::serialize(RefItem{"/x", "video", ""}.to_json()),
              R"({"path":"/x","role":"video","label":""})");
}

class TaskRows : public test::StoreTest {
protected:
    // Deletes earlier tasks first, since the id is always 't' and a second call in one test would
    // break the primary key. Refs and outputs are stored as given, so broken JSON can be put in as
    // well.
    Row task_with(const Value& refs, const Value& outputs) {
        const std::string project = one("SELECT id FROM projects")->text("id");
        x("DELETE FROM tasks");
        x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, outputs, status, "
          "created_at, updated_at) VALUES('t', ?, 1, 'image', 'p', '9:16', ?, ?, 'idle', 1, 2)",
          {project, refs, outputs});
        return *one("SELECT * FROM tasks WHERE id='t'");
    }
};

TEST_F(TaskRows, DecodesRefsAndOutputsAndKeepsTheRest) {
    const Row stored = task_with(R"(["/old.png", {"path": "/v.mp4", "role": "video"}])",
                                 R"(["P/001.png", "P/002.png"])");
    const TaskRow t = task_row(stored);
    EXPECT_EQ(t.refs, (std::vector<RefItem>{{"/old.png", "ref", ""}, {"/v.mp4", "video", ""}}));
    EXPECT_EQ(t.outputs, boost::json::parse(R"(["P/001.png", "P/002.png"])"));
    EXPECT_EQ(t.text("kind"), "image");
    EXPECT_EQ(t.integer("seq"), 1);
    // Decoding works on a copy: the row passed in still holds the original text.
    EXPECT_EQ(stored.text("refs"), R"(["/old.png", {"path": "/v.mp4", "role": "video"}])");

    // The text starts non-empty to show that the function appends and does not overwrite.
    std::string text = "[";
    append_task_json(text, stored, util::kJsonCompact);
    EXPECT_EQ(text.find(R"([{"id":"t",)"), 0u);
    EXPECT_NE(text.find(R"("refs":[{"path":"/old.png","role":"ref","label":""},)"
                        R"({"path":"/v.mp4","role":"video","label":""}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("outputs":["P/001.png","P/002.png"])"), std::string::npos);
    // Skips the leading bracket, which is never closed, so that the rest parses as one object.
    const auto json = boost::json::parse(text.substr(1)).as_object();
    EXPECT_EQ(json.at("account_id"), nullptr);
    EXPECT_EQ(json.at("seq"), 1);
    EXPECT_EQ(json.at("prompt"), "p");
    // Each column gives exactly one member, so none is lost or written twice.
    EXPECT_EQ(json.size(), stored.size());
}

TEST_F(TaskRows, EmptyListsAndBrokenJson) {
    // Empty text is not valid JSON, yet for refs it means an empty list just as "[]" does.
    const TaskRow empty = task_row(task_with("", "[]"));
    EXPECT_TRUE(empty.refs.empty());
    EXPECT_TRUE(empty.outputs.as_array().empty());
    EXPECT_THROW(task_row(task_with("[]", "[broken")), std::exception);
    std::string text;
    EXPECT_THROW(append_task_json(text, task_with("[broken", "[]"), util::kJsonCompact),
                 std::exception);
    // A row selected without its refs column is an error, so callers have to select it even when
    // they need only the outputs.
    EXPECT_THROW(task_row(*one("SELECT id, outputs FROM tasks")), std::out_of_range);
}

}  // namespace
}  // namespace corvane::db
