#include "db/store.hpp"

#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace corvane::db {
namespace {

class Store : public test::StoreTest {
protected:
    std::string add_project(const std::string& name) {
        const std::string id = new_id();
        x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {id, name, 1.0});
        return id;
    }
    void add_task(const std::string& project, int seq, const std::string& status = "idle") {
        x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
          "updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
          {new_id(), project, seq, "image", "p", "9:16", status, 1.0, 1.0});
    }
};

TEST_F(Store, QueriesReturnDetachedRowsInColumnOrder) {
    const auto rows = q("SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS d");
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    EXPECT_EQ(r.name(0), "a");
    EXPECT_EQ(r.integer("a"), 1);
    EXPECT_EQ(r.text("b"), "x");
    EXPECT_TRUE(r.at("c").is_null());
    EXPECT_EQ(r.real("d"), 2.5);
    EXPECT_EQ(r[1].as_text(), "x");
    EXPECT_THROW(r.at("missing"), std::out_of_range);

    EXPECT_FALSE(one("SELECT id FROM projects WHERE name=?", {"nobody"}));
    EXPECT_TRUE(q("SELECT id FROM projects WHERE name=?", {"nobody"}).empty());
}

TEST_F(Store, ChangeCountsAndCascade) {
    const std::string project = add_project("P");
    for (int seq = 1; seq <= 3; ++seq)
        add_task(project, seq);
    EXPECT_EQ(x("UPDATE tasks SET status='queued' WHERE project_id=?", {project}), 3);
    EXPECT_EQ(x("UPDATE tasks SET status='queued' WHERE project_id='none'"), 0);
    EXPECT_EQ(x("DELETE FROM projects WHERE id=?", {project}), 1);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM tasks")->integer("n"), 0);
}

TEST_F(Store, ManyIsAllOrNothing) {
    const std::string sql = "INSERT INTO settings(key, value) VALUES(?, ?)";
    EXPECT_THROW(many(sql, {{"a", "1"}, {"b", "2"}, {"c", nullptr}}), SqliteError);
    EXPECT_FALSE(one("SELECT key FROM settings"));
    many(sql, {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(q("SELECT key FROM settings").size(), 2u);
    // The connection is usable after a rolled-back batch.
    EXPECT_THROW(many(sql, {{"a", "dup"}}), SqliteError);
    EXPECT_EQ(one("SELECT value FROM settings WHERE key='a'")->text("value"), "1");
}

TEST_F(Store, UpdateStampsOnlyTasksAndOnlyWithFields) {
    const std::string project = add_project("P");
    add_task(project, 1);
    const std::string id = one("SELECT id FROM tasks")->text("id");

    update("tasks", id, {});
    EXPECT_EQ(one("SELECT updated_at FROM tasks")->real("updated_at"), 1.0);

    update("tasks", id, {{"status", "queued"}, {"progress", 5}});
    auto row = one("SELECT status, progress, updated_at FROM tasks");
    EXPECT_EQ(row->text("status"), "queued");
    EXPECT_EQ(row->integer("progress"), 5);
    EXPECT_GT(row->real("updated_at"), 1000.0);

    // A caller's own updated_at is replaced by the current time.
    update("tasks", id, {{"updated_at", 7.0}, {"message", "m"}});
    EXPECT_GT(one("SELECT updated_at FROM tasks")->real("updated_at"), 1000.0);

    x("INSERT INTO accounts(id, seq, name, created_at) VALUES('acc', 1, 'A', 1.0)");
    update("accounts", "acc", {{"status", "ok"}});
    EXPECT_EQ(one("SELECT status FROM accounts")->text("status"), "ok");

    update("tasks", "no-such-id", {{"status", "done"}});  // no row, no error
}

TEST_F(Store, UpdateAcceptsOnlySchemaNames) {
    const std::string project = add_project("P");
    const struct {
        const char* table;
        const char* column;
    } refused[] = {
        {"tasks", "status=1; DROP TABLE tasks; --"},
        {"tasks", "nonexistent"},
        {"tasks; DROP TABLE tasks", "status"},
        {"sqlite_master", "name"},
        {"accounts", "updated_at"},
    };
    for (const auto& r : refused) {
        EXPECT_THROW(update(r.table, project, {{r.column, "x"}}), std::invalid_argument)
            << r.table << "." << r.column;
    }
    // Values stay parameters, whatever they hold.
    update("projects", project, {{"name", "x'); DROP TABLE tasks; --"}});
    EXPECT_EQ(one("SELECT name FROM projects WHERE id=?", {project})->text("name"),
              "x'); DROP TABLE tasks; --");
    EXPECT_TRUE(one("SELECT name FROM sqlite_master WHERE name='tasks'"));
}

TEST_F(Store, NewIdIsTwelveLowerHexDigits) {
    const boost::regex hex("[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_id();
        EXPECT_TRUE(boost::regex_match(id, hex)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(Store, UseAfterCloseIsAnError) {
    detach();
    EXPECT_THROW(q("SELECT 1"), std::logic_error);
}

}  // namespace
}  // namespace corvane::db
